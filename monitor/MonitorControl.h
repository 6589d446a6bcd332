// Daemon control of the monitor: the install folder, starting, testing and stopping the daemon
// by path and pid, the flags shared with the watchdog, and the watchdog thread itself.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

// The watchdog sleeps without testing / ends / must not start a daemon now.
extern std::atomic<bool> isPause;
extern std::atomic<bool> isStop;
extern std::atomic<bool> isLock;

// The folder that holds the daemon, its data files and the dialog programs: the setting
// KALMORA_INSTALL_DIR, else the monitor's own folder.
QString installFolder();
// The folder of the running executable with a final "/", or a null string.
QString getExePath();

// Held by the slots across their flag changes and their stop and start, and by the watchdog
// across its test and restart, so that a Stop can never be undone by a restart the watchdog
// had already decided on. The three functions below expect it held.
std::mutex& controlLock();
// The process test: the tracked daemon still runs, or a daemon of the install folder started
// elsewhere is found (and tracked from then on).
bool daemonRunning();
// Ends every process running the install folder's daemon, by pid.
void stopDaemon();
// Starts the daemon by path, its folder as working directory.
void startDaemon();

// The watchdog: restarts a missing daemon about once a second unless the user stopped it.
class check : public QThread {
  public:
    check();
    // Wakes the watchdog from its sleep so that it sees isStop at once.
    void wake();

  protected:
    void run() override;

  private:
    // Sleeps the given seconds, or less when woken.
    void sleepSeconds(int seconds);
    std::mutex sleepLock_;
    std::condition_variable woken_;
};
