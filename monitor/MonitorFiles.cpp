// The log INI switch and the settings file, written directly: no shell line whose text the
// home folder's path could change, no write through a link planted in the shared /tmp, and
// nothing read from a folder there that is not privately ours.
#include "MonitorFiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "PrivateFolder.h"

const char* const ConfigFile = "/tmp/BankRendwickKalmora/BankRendwickKalmoraConfig";
const char* const LogIniFile = "/tmp/BankRendwickKalmora/BankRendwickKalmora.ini";
bool AutoCheckUpdate = true;

namespace {

constexpr char KalmoraFolder[] = "/tmp/BankRendwickKalmora";
constexpr char LogIniName[] = "BankRendwickKalmora.ini";

bool folderIsOurs(const QString& path) {
    std::string why;
    QString folder = path.left(path.lastIndexOf('/'));
    if (folder.isEmpty()) folder = "/";
    if (isPrivateFolder(QFile::encodeName(folder).constData(), why)) return true;
    qDebug() << "err =" << folder << QString::fromStdString(why);
    return false;
}

// Writes bytes to the file opened with the given flags, never through a link.
bool writeBytes(const QString& path, const QByteArray& bytes, int flags) {
    int fd =
        open(QFile::encodeName(path).constData(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        qDebug() << "err =" << path << strerror(errno);
        return false;
    }
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= n;
    }
    close(fd);
    return ok;
}

}  // namespace

QString ConfigToStr(bool value) {
    return QString("autocheckupdate=") + (value ? "true" : "false") + "\r\n";
}

QString readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    QString text = stream.readAll();
    qDebug() << file.size() << text;
    return text;
}

bool writeFile(const QString& path, const QString& content) {
    if (!folderIsOurs(path)) return false;
    if (!writeBytes(path, content.toUtf8(), O_TRUNC)) return false;
    qDebug() << "Writing " + path + " finished";
    return true;
}

bool logIniListed() {
    // What others could have put into a shared folder says nothing: the daemon ignores it too.
    if (!folderIsOurs(LogIniFile)) return false;
    // A name that merely contains the INI name counts too, as the check has always read it.
    const QStringList names = QDir(KalmoraFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        if (name.contains(LogIniName)) return true;
    return false;
}

bool addLogIni() {
    QString desktop = QDir::homePath() + "/Desktop/";
    qDebug() << desktop;
    if (!folderIsOurs(LogIniFile)) return false;
    QString text = "[BankRendwickKalmora]\nLog File=" + desktop + "BankRendwickKalmora.txt\nLog Level=5\n";
    return writeBytes(LogIniFile, text.toUtf8(), O_APPEND);
}

bool removeLogIni() {
    return unlink(LogIniFile) == 0;
}

void loadSettings() {
    QString fallback = ConfigToStr(AutoCheckUpdate);
    // Read, like written, only from a folder of ours: another user could have prepared it.
    QString text = folderIsOurs(ConfigFile) ? readFile(ConfigFile) : QString();
    if (text.isEmpty()) {
        qDebug() << "ConfigResult(empty) = ";
        writeFile(ConfigFile, fallback);
    } else if (text.contains("autocheckupdate=true")) {
        AutoCheckUpdate = true;
        qDebug() << "ConfigResult(true) = " << text;
    } else if (text.contains("autocheckupdate=false")) {
        AutoCheckUpdate = false;
        qDebug() << "ConfigResult(false) = " << text;
    } else {
        qDebug() << "ConfigResult(else) = " << text;
        writeFile(ConfigFile, ConfigToStr(AutoCheckUpdate));
    }
}
