// Transaction confirmation window: the transaction text, fixed instructions and a
// count-down of seconds; OK, Cancel or the end of the count closes it.
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QTextEdit>

class QTimer;
class Ui_GenerateTac;

// The decoded transaction text the window shows (UTF-8); owned by the command.
void getcontent(char* text);

// The transaction text: read-only, wrapped to its box, scrolled when longer.
class TransactionText : public QTextEdit {
  public:
    explicit TransactionText(QWidget* parent = nullptr);
    void setText(const QString& text);
};

class GenerateTac : public QMainWindow {
    Q_OBJECT
  public:
    explicit GenerateTac(QWidget* parent = nullptr);
    ~GenerateTac() override;
    int getQErrorCode() const { return QErrorCode; }

    int countdown = 0;  // seconds left, set by the command before the window shows

  public slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void onTimeOut();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Ui_GenerateTac* ui;
    QTimer* timer;
    QImage images_[12];
    int QErrorCode;
};
