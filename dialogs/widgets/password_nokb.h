// Plain password window: one password field typed with the physical keyboard, the caller's
// title and content text, OK (also Return and Enter) and Cancel.
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QString>

class Ui_password_nokb;

class password_nokb : public QMainWindow {
    Q_OBJECT
  public:
    explicit password_nokb(QWidget* parent = nullptr);
    ~password_nokb() override;
    void setPassTitle(const char* text);
    void setContent(const char* text);
    int getQErrorCode() const { return QErrorCode; }
    QString getPassWord();

  public slots:
    void keyPressEvent(QKeyEvent* event) override;
    void on_pushButton_ok_clicked();
    void on_pushButton_cancel_clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Ui_password_nokb* ui;
    QImage background_;
    int QErrorCode;
    QString password_;
};
