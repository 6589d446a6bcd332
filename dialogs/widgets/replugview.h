// Card and token re-plug window: asks the user to pull the card or token out and put it
// back, polling presence once a second, within a time limit.
#pragma once

#include <QImage>
#include <QMainWindow>

class QTimer;
class Ui_replugview;

// The count of the command line: low byte the seconds (0 no limit), upper bytes the extra
// ticks the window stays after the sequence completed.
void getcounttime(int count);
// Presence codes: 0 present, 14 absent; from the PC/SC readers, else the USB token table.
int get_InitialCardStatus();
int get_CardStatus();
// Restricts USB detection to the program's own table of known devices.
void useDialogUsbTable();

class replugview : public QMainWindow {
    Q_OBJECT
  public:
    explicit replugview(QWidget* parent = nullptr);
    ~replugview() override;

    int QErrorCode;

  public slots:
    void onTimeOut();
    void on_pushButton_clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Ui_replugview* ui;
    QTimer* timer;
    QImage images_[12];
};
