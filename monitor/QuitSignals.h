// SIGTERM, SIGINT and SIGHUP end the monitor through its event loop, the way the Dock's Quit
// did: the daemon is then stopped by the monitor's normal shutdown.
#pragma once

#include <QObject>

class QSocketNotifier;

class QuitSignals : public QObject {
    Q_OBJECT

  public:
    // Blocks the three signals; call before any thread starts, so that none takes them.
    static void block();
    // Reads them through a descriptor watched by the event loop, and quits the application.
    QuitSignals();
    ~QuitSignals() override;

  private:
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};
