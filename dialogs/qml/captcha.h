// The picture captcha run for "qtTestCaptcha": six drawn characters to copy, one attempt, the
// code answered to the dispatcher, which writes both result lines.
#pragma once

#include <QDialog>
#include <QFont>
#include <QOpenGLWidget>
#include <QPen>
#include <QPoint>
#include <QString>

#include <random>

class QLineEdit;
class QPushButton;
class Ui_Dialog;

// Case rule of the last setParameters: true when the check ignores letter case.
extern bool A_to_a2;

// What the captcha area shows: the background and the answer's characters, each with its own
// font, pen and base-line origin.
struct CaptchaDrawing {
    QString answer;
    QFont fonts[6];
    QPen pens[6];
    QPoint positions[6];
};

// The captcha area draws the code in its own paint path, so a repaint of the area for any
// reason (focus, hovering, the first expose under a window manager) shows it again.
class CaptchaArea : public QOpenGLWidget {
  public:
    CaptchaArea(const CaptchaDrawing& drawing, QWidget* parent);

  protected:
    void paintGL() override;

  private:
    const CaptchaDrawing& drawing_;
};

class Dialog : public QDialog {
    Q_OBJECT
  public:
    explicit Dialog(QWidget* parent = nullptr);
    ~Dialog() override;
    int setParameters(const char* charList, bool shuffle, bool ignoreCase);
    int getQErrorCode() const { return QErrorCode; }
    void renew();

  public slots:
    void pressOKButton();
    void pressCancelButton();
    void pressRenewButton();
    void pressEnter();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void deleteControls();
    unsigned draw() { return random_() & 0x7fffffffu; }

    Ui_Dialog* ui;
    int QErrorCode;
    QString charList_;
    QWidget* slots_[4] = {};
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* renew_ = nullptr;
    QLineEdit* input_ = nullptr;
    CaptchaDrawing drawing_;
    int inputSlot_ = 3;
    std::mt19937 random_;
};

int KvQCaptcha(const char* charList, bool shuffle, bool ignoreCase);
