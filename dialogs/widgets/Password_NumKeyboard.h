// Numeric-pad password window: one password field, ten shuffled digit keys, backspace, OK
// and Cancel, with texts by the language word.
#pragma once

#include <QMainWindow>
#include <QString>

class QPushButton;
class Ui_Password_NumKeyboard;

// The certificate carrier's serial number that the window shows; no command sets it.
extern char* SerialNumber_pass;

class Password_NumKeyboard : public QMainWindow {
    Q_OBJECT
  public:
    explicit Password_NumKeyboard(QWidget* parent = nullptr);
    ~Password_NumKeyboard() override;
    int getQErrorCode() const { return QErrorCode; }
    QString getPassWord();
    void printLangSetting(const QString& language);

  public slots:
    void on_NumpushButton_clicked();
    void on_pushButtonOK_clicked();
    void on_NumpushButton1_clicked();
    void on_NumpushButton2_clicked();
    void on_NumpushButton3_clicked();
    void on_NumpushButton4_clicked();
    void on_NumpushButton5_clicked();
    void on_NumpushButton6_clicked();
    void on_NumpushButton7_clicked();
    void on_NumpushButton8_clicked();
    void on_NumpushButton9_clicked();
    void on_BackpushButton_clicked();
    void on_pushButtonCancel_clicked();

  private:
    void typeDigit(int position);

    Ui_Password_NumKeyboard* ui;
    int QErrorCode;
    QString password_;
};
