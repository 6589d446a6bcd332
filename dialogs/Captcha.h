// The two captcha windows: the picture captcha (six drawn characters to copy) and the
// captcha-and-password window, each one attempt per run. Both dialog programs show them.
#pragma once

#include <QDialog>
#include <QFont>
#include <QImage>
#include <QPen>
#include <QPoint>
#include <QString>

class QLineEdit;
class QPainter;
class QPushButton;
class QTimer;
class QWidget;
class Ui_Captcha;
class Ui_CaptchaPass;

// Case rule of the last setParameters: true when the check ignores letter case.
extern bool A_to_a2;

class Captcha : public QDialog {
    Q_OBJECT
  public:
    explicit Captcha(QWidget* parent = nullptr);
    ~Captcha() override;
    int setParameters(const char* charList, bool shuffle, bool ignoreCase);
    int getQErrorCode() const { return QErrorCode; }
    void renew();

  public slots:
    void pressOKButton();
    void pressCancelButton();
    void pressRenewButton();
    void pressEnter();

  private:
    void deleteControls();
    // The background and the code, into the code's area.
    void drawCode(QPainter& painter) const;

    Ui_Captcha* ui;
    int QErrorCode;
    QString charList_;
    QWidget* slots_[4] = {};
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* renew_ = nullptr;
    QLineEdit* input_ = nullptr;
    QString answer_;
    QFont fonts_[6];
    QPen pens_[6];
    QPoint positions_[6];
    int inputSlot_ = 3;
    QImage background_;
};

class CaptchaPass : public QDialog {
    Q_OBJECT
  public:
    explicit CaptchaPass(QWidget* parent = nullptr);
    ~CaptchaPass() override;
    int setParameters(const char* charList, bool shuffle, bool ignoreCase);
    int getQErrorCode() const { return QErrorCode; }
    QString getPassWord();
    void renew();

  public slots:
    void onTimeOut();
    void on_pushButton_cancel_clicked();
    void on_pushButton_ok_clicked();
    void on_pushButton_renew_clicked();
    void on_pushButton_clearpass_clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Ui_CaptchaPass* ui;
    QTimer* timer_ = nullptr;
    int QErrorCode;
    QString charList_;
    QString answer_;
    QString password_;
};
