// Daemon control and watchdog. In place of "ps | grep", "pkill -9" and a shell start line the
// daemon is tracked by pid and its executable's path: process names are cut at 15
// characters on Linux, and a text search of the process table took the monitor's own
// "./BankRendwickKalmoraMonitor" for the daemon.
#include "MonitorControl.h"

#include <QDebug>
#include <QFileInfo>

#include <climits>

#include "ExecutablePath.h"
#include "ProcessLookup.h"
#include "ProgramControl.h"

std::atomic<bool> isPause{false};
std::atomic<bool> isStop{false};
std::atomic<bool> isLock{false};

namespace {

constexpr char DaemonName[] = "BankRendwickKalmora";
// How long a killed daemon may take to be gone before the next one starts on its ports.
constexpr int KillWaitMilliseconds = 3000;

pid_t trackedDaemon = 0;

// The daemon's path as /proc shows executables: canonical, so links in the setting match.
QByteArray daemonPath() {
    QString path = installFolder() + "/" + DaemonName;
    QString canonical = QFileInfo(path).canonicalFilePath();
    return (canonical.isEmpty() ? path : canonical).toLocal8Bit();
}

}  // namespace

QString getExePath() {
    char path[PATH_MAX];
    size_t length = 0;
    if (kalmoraExecutablePath(path, sizeof path, &length) != 0) return QString();
    QString text = QString::fromLocal8Bit(path, static_cast<int>(length));
    int cut = text.lastIndexOf('/');
    if (cut > 0) text.truncate(cut);
    return text + "/";
}

QString installFolder() {
    QByteArray setting = qgetenv("KALMORA_INSTALL_DIR");
    QString folder = setting.isEmpty() ? getExePath() : QString::fromLocal8Bit(setting);
    while (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
    return folder;
}

std::mutex& controlLock() {
    static std::mutex lock;
    return lock;
}

bool daemonRunning() {
    QByteArray path = daemonPath();
    if (kalmoraProgramRunning(trackedDaemon, path.constData())) return true;
    trackedDaemon = kalmoraFindProgram(path.constData());
    return trackedDaemon > 0;
}

void stopDaemon() {
    QByteArray path = daemonPath();
    if (trackedDaemon > 0) kalmoraKillProgram(trackedDaemon, KillWaitMilliseconds);
    trackedDaemon = 0;
    // Also daemons of this folder that someone else started; each is ended by its own pid.
    for (int round = 0; round < 8; ++round) {
        pid_t other = kalmoraFindProgram(path.constData());
        if (other <= 0) break;
        kalmoraKillProgram(other, KillWaitMilliseconds);
    }
}

void startDaemon() {
    QByteArray path = daemonPath();
    trackedDaemon = kalmoraStartProgram(path.constData());
    if (trackedDaemon <= 0) {
        qDebug() << "Cannot start" << path;
        trackedDaemon = 0;
    } else {
        qDebug() << "Started" << path << "pid" << trackedDaemon;
    }
}

check::check() {
    isStop = false;
    isPause = false;
}

void check::wake() {
    std::lock_guard<std::mutex> guard(sleepLock_);
    woken_.notify_all();
}

void check::sleepSeconds(int seconds) {
    std::unique_lock<std::mutex> guard(sleepLock_);
    woken_.wait_for(guard, std::chrono::seconds(seconds), [] { return isStop.load(); });
}

void check::run() {
    if (isStop) return;
    sleepSeconds(3);
    for (;;) {
        sleepSeconds(1);
        while (isPause && !isStop) sleepSeconds(1);
        if (isStop) return;
        {
            std::lock_guard<std::mutex> guard(controlLock());
            // Looked at again under the lock: a Stop that came after the look above wins.
            if (!isPause && !isStop && !daemonRunning() && !isLock) {
                isLock = true;
                qDebug() << "Check thread restart BankRendwickKalmora";
                stopDaemon();
                startDaemon();
                qDebug() << "Check thread restart BankRendwickKalmora end";
                isLock = false;
            }
        }
        if (isStop) return;
    }
}
