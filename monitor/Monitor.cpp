// The monitor: start-up, the tray menu rebuilt after every action, the daemon slots, the
// debug-log switch, the language slots and the About box.
#include "Monitor.h"

#include <QAction>
#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

#include "AboutDialog.h"
#include "MonitorControl.h"
#include "MonitorFiles.h"
#include "MonitorTexts.h"

// Runs a tray icon whose menu is rebuilt from the daemon's state, the language texts and the log
// INI listing. Slots that act on the daemon do so under controlLock, release it, and call
// setMonitorMenu, which locks it again for its own look and passes the new menu to installMenu.
// The flags isPause, isStop and isLock tell the watchdog thread when to keep away.
bool isKalmoraRunning = false;
bool isKalmoraLogEnable = false;
// True until the first menu build, the one build that may start a missing daemon by itself.
bool isKalmoraFirstRound = true;

namespace {

QString text(const char* buffer) {
    return QString::fromUtf8(buffer);
}

QIcon monitorIcon() {
    QString path = installFolder() + "/Monitor.png";
    if (QFile::exists(path)) return QIcon(path);
    return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
}

// One debug line with the entries as built, so a run can be read without looking at it.
void describeMenu(QMenu* menu) {
    QStringList entries;
    for (QAction* action : menu->actions()) {
        QString entry = action->text();
        if (action->isCheckable()) entry += action->isChecked() ? " [x]" : " [ ]";
        if (action->menu()) {
            QStringList sub;
            for (QAction* item : action->menu()->actions()) sub << item->text();
            entry += " (" + sub.join(", ") + ")";
        }
        entries << entry;
    }
    qDebug().noquote() << "Menu:" << entries.join(" | ");
}

}  // namespace

Monitor::Monitor(QWidget* parent) : QDialog(parent) {
    qDebug() << "BankRendwickKalmora Monitor";
    LoadString(Q_getLanuage());
    loadSettings();
    tray = new QSystemTrayIcon(monitorIcon(), this);
    tray->setToolTip("BankRendwickKalmora");
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qDebug() << "No system tray yet: the menu shows once one starts";
    // Needs the tray, where installMenu puts the menu. It may also start the daemon, which is done
    // before the watchdog exists to try the same.
    setMonitorMenu(this);
    tray->show();
    watchdog = std::make_unique<check>();
    watchdog->start(QThread::InheritPriority);
}

Monitor::~Monitor() {
    // Comes before isStop is set, because stopKalmora itself sets that flag to false.
    stopKalmora();
    // Set before the pause is cleared: the watchdog restarts a missing daemon when both flags are
    // false, so the other order would leave a moment in which it could bring the daemon back.
    isStop = true;
    isPause = false;
    // Woken and awaited, so no thread outlives the objects it reads.
    watchdog->wake();
    watchdog->wait();
    qDebug() << "BankRendwickKalmora Monitor closed";
}

void Monitor::installMenu(QMenu* newMenu, QMenu* newLanguageMenu) {
    // Released later: the old menu may be the sender of the action being handled now.
    if (menu) menu->deleteLater();
    // Released on its own, since its parent is the monitor and deleting the main menu would leave
    // it behind.
    if (languageMenu) languageMenu->deleteLater();
    menu = newMenu;
    languageMenu = newLanguageMenu;
    tray->setContextMenu(newMenu);
    describeMenu(newMenu);
}

// Callers must not hold controlLock: it is a plain mutex, and locking it twice in one thread would
// hang. The lock is dropped again right after the look, because restartKalmora takes it too.
void setMonitorMenu(Monitor* monitor) {
    auto* menu = new QMenu();
    bool running;
    {
        std::lock_guard<std::mutex> guard(controlLock());
        running = daemonRunning();
    }
    bool firstRestart = !running && isKalmoraFirstRound;
    if (firstRestart) {
        // Cleared before the call because restartKalmora comes back into this function; left true,
        // a daemon that fails to start would make the two call each other without end. The inner
        // call installs a menu of its own, which the one built here then replaces.
        isKalmoraFirstRound = false;
        monitor->restartKalmora();
    }
    // The look at the daemon was taken before the restart, so a first start counts as running
    // without a second look.
    if (running || firstRestart) {
        isKalmoraRunning = true;
        qDebug() << "Detect BankRendwickKalmora is running";
        QObject::connect(menu->addAction(text(StopBuffer)), &QAction::triggered, monitor,
                         &Monitor::stopKalmora);
        QObject::connect(menu->addAction(text(RestartBuffer)), &QAction::triggered, monitor,
                         &Monitor::restartKalmora);
    } else {
        isKalmoraRunning = false;
        qDebug() << "Detect BankRendwickKalmora is NOT running";
        QObject::connect(menu->addAction(text(StartBuffer)), &QAction::triggered, monitor,
                         &Monitor::startKalmora);
    }
    isKalmoraFirstRound = false;

    auto* languages = new QMenu(text(LangBuffer), monitor);
    QObject::connect(languages->addAction(text(TradChineseBuffer)), &QAction::triggered, monitor,
                     &Monitor::switchToTranChinese);
    QObject::connect(languages->addAction(text(EnglishBuffer)), &QAction::triggered, monitor,
                     &Monitor::switchToEnglish);
    QObject::connect(languages->addAction(text(JapaneseBuffer)), &QAction::triggered, monitor,
                     &Monitor::switchToJP);
    QObject::connect(languages->addAction(text(SimpChineseBuffer)), &QAction::triggered, monitor,
                     &Monitor::switchToSimpChinese);
    menu->addMenu(languages);

    QAction* debugMode = menu->addAction(text(DebugModeBuffer));
    debugMode->setCheckable(true);
    // Read from the folder on each build, so the tick follows the file itself and not the last
    // click.
    isKalmoraLogEnable = logIniListed();
    debugMode->setChecked(isKalmoraLogEnable);
    // A click emits triggered but setChecked does not, so showing the tick never switches the log.
    QObject::connect(debugMode, &QAction::triggered, monitor, &Monitor::switchKalmoraLog);

    QObject::connect(menu->addAction(text(AboutBuffer)), &QAction::triggered, monitor, &Monitor::showAbout);
    // Ends the event loop; main then destroys the monitor, which stops the daemon.
    QObject::connect(menu->addAction(text(QuitBuffer)), &QAction::triggered, qApp, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    monitor->installMenu(menu, languages);
}

// Stop and start share one hold of the lock, so the watchdog cannot step in between them. The
// pause and isLock stay set after the lock is released, which keeps it away until the menu is
// rebuilt.
void Monitor::restartKalmora() {
    qDebug() << "Restart BankRendwickKalmora";
    {
        std::lock_guard<std::mutex> guard(controlLock());
        isStop = false;
        isPause = true;
        isLock = true;
        stopDaemon();
        startDaemon();
    }
    setMonitorMenu(this);
    isStop = false;
    isPause = false;
    isLock = false;
    qDebug() << "Restart BankRendwickKalmora end";
}

void Monitor::startKalmora() {
    qDebug() << "Start BankRendwickKalmora";
    {
        std::lock_guard<std::mutex> guard(controlLock());
        isStop = false;
        // Lifts the pause a Stop left behind, so the watchdog guards the daemon again once isLock
        // is cleared below.
        isPause = false;
        isLock = true;
        // The menu may be out of date and a daemon already running, so that one is ended first.
        stopDaemon();
        startDaemon();
    }
    setMonitorMenu(this);
    isLock = false;
    qDebug() << "Start BankRendwickKalmora end";
}

void Monitor::stopKalmora() {
    qDebug() << "stop BankRendwickKalmora";
    {
        std::lock_guard<std::mutex> guard(controlLock());
        isStop = false;
        // Stays set on return; without it the watchdog would find the daemon missing and start it
        // again.
        isPause = true;
        isLock = false;
        stopDaemon();
    }
    setMonitorMenu(this);
    qDebug() << "stop BankRendwickKalmora end";
}

void Monitor::switchKalmoraLog() {
    qDebug() << "switchKalmoraLog";
    // Goes by the tick as last built, which is what the user saw when clicking.
    if (isKalmoraLogEnable) {
        qDebug() << "Del log file";
        removeLogIni();
    } else {
        qDebug() << "Add log file";
        addLogIni();
    }
    if (isKalmoraRunning) restartKalmora();
    // Needed when the daemon is stopped and no restart has rebuilt the menu; it also refreshes
    // isKalmoraLogEnable for the next click.
    setMonitorMenu(this);
    qDebug() << "switchKalmoraLog end";
}

void Monitor::switchLanguage(const char* debugLine, int code) {
    qDebug() << debugLine;
    LoadString(code);
    // Entries hold copies of the texts, so a new language shows only in a new menu.
    setMonitorMenu(this);
}

void Monitor::switchToTranChinese() {
    switchLanguage("Switch to TradChinese", TradChinese);
}

void Monitor::switchToEnglish() {
    switchLanguage("Switch to English", English);
}

void Monitor::switchToJP() {
    switchLanguage("Switch to Japan", Japanese);
}

void Monitor::switchToSimpChinese() {
    switchLanguage("Switch to SimpChinese", SimpChinese);
}

void Monitor::showAbout() {
    qDebug() << "Show About";
    qDebug() << LastLanguage;
    AboutDialog about(this, AboutBuffer, OKBuffer, VersionBuffer);
    // Returns only once the box is closed, so the dialog can live on the stack.
    about.exec();
    qDebug() << "Show About finish";
}
