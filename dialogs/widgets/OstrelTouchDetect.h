// Touch-sensor window: asks the user to touch the token's sensor and polls it once a second
// while the seconds count down.
#pragma once

#include <QMainWindow>
#include <QString>

#include <cstdint>

class QTimer;
class Ui_OstrelTouchDetect;

// The connection handle the window got from the token layer, and the last layer result.
extern int hDevice;
extern uint64_t ulRet;

// Seconds to wait; 0 or less gives 60.
void set_counttime(int seconds);

class OstrelTouchDetect : public QMainWindow {
    Q_OBJECT
  public:
    explicit OstrelTouchDetect(QWidget* parent = nullptr);
    ~OstrelTouchDetect() override;
    void printLangSetting(const QString& language);

    int QErrorCode;

  public slots:
    void onTimeOut();
    void on_pushButton_clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Ui_OstrelTouchDetect* ui;
    QTimer* timer;
};
