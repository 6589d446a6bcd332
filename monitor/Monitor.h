// The monitor object: owns the slots behind the tray menu's entries, the tray icon that shows
// the menu in place of a Dock menu, and the watchdog.
#pragma once

#include <QDialog>
#include <QPointer>

#include <memory>

class QMenu;
class QSystemTrayIcon;
class check;

class Monitor : public QDialog {
    Q_OBJECT

  public:
    explicit Monitor(QWidget* parent = nullptr);
    ~Monitor() override;
    // Puts the menu on the tray icon in place of the previous one, which is released.
    void installMenu(QMenu* menu, QMenu* languageMenu);

  public slots:
    void startKalmora();
    void stopKalmora();
    void restartKalmora();
    void switchKalmoraLog();
    void switchToTranChinese();
    void switchToEnglish();
    void switchToJP();
    void switchToSimpChinese();
    void showAbout();

  private:
    void switchLanguage(const char* debugLine, int code);

    QSystemTrayIcon* tray = nullptr;
    QPointer<QMenu> menu;
    QPointer<QMenu> languageMenu;
    std::unique_ptr<check> watchdog;
};

// Builds the menu from the daemon's state and the current texts and installs it.
void setMonitorMenu(Monitor* monitor);

// Menu state as of the last build.
extern bool isKalmoraRunning;
extern bool isKalmoraLogEnable;
extern bool isKalmoraFirstRound;
