// The tray monitor BankRendwickKalmoraMonitor: keeps the daemon running and offers its menu.
#include <QApplication>

#include "Monitor.h"
#include "QuitSignals.h"

int main(int argc, char** argv) {
    QuitSignals::block();
    QApplication application(argc, argv);
    // Closing the About box, the only window, is no quit; and an ended event loop would take
    // the tray icon away even if it were run again.
    application.setQuitOnLastWindowClosed(false);
    QuitSignals quitSignals;
    auto* monitor = new Monitor(nullptr);
    application.exec();
    delete monitor;
    return 0;
}
