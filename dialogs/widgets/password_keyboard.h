// Full-keyboard password window: one password field, the shuffled on-screen keyboard whose
// letter keys follow the Caps Lock state, OK and Cancel.
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QString>

// Declares a main window that takes a password from on-screen keys or the physical keyboard and
// hands back a result code and the text. The caller shows it, waits until it has closed, then
// reads getQErrorCode and, for OK, getPassWord, both before destroying the object.
class QTimer;
class Ui_password_keyboard;

// Caps Lock state last seen by the window: 0 off, 1 on.
extern int old_state;

class password_keyboard : public QMainWindow {
    Q_OBJECT
  public:
    explicit password_keyboard(QWidget* parent = nullptr);
    ~password_keyboard() override;
    int getQErrorCode() const { return QErrorCode; }
    QString getPassWord();

  public slots:
    // These names are looked up at run time: "on_", the button's object name, then "_clicked". A
    // slot whose button is renamed is no longer called. The character key slots get their bodies
    // from one macro in the source file.
    void on_pushButton_2_clicked();
    void on_pushButton_clicked();
    void on_pushButton1_clicked();
    void on_pushButton2_clicked();
    void on_pushButton3_clicked();
    void on_pushButton4_clicked();
    void on_pushButton5_clicked();
    void on_pushButton6_clicked();
    void on_pushButton7_clicked();
    void on_pushButton8_clicked();
    void on_pushButton9_clicked();
    void on_pushButtona_clicked();
    void on_pushButtonb_clicked();
    void on_pushButtonc_clicked();
    void on_pushButtond_clicked();
    void on_pushButtone_clicked();
    void on_pushButtonf_clicked();
    void on_pushButtong_clicked();
    void on_pushButtonh_clicked();
    void on_pushButtoni_clicked();
    void on_pushButtonj_clicked();
    void on_pushButtonk_clicked();
    void on_pushButtonl_clicked();
    void on_pushButtonm_clicked();
    void on_pushButtonn_clicked();
    void on_pushButtono_clicked();
    void on_pushButtonp_clicked();
    void on_pushButtonq_clicked();
    void on_pushButtonr_clicked();
    void on_pushButtons_clicked();
    void on_pushButtont_clicked();
    void on_pushButtonu_clicked();
    void on_pushButtonv_clicked();
    void on_pushButtonw_clicked();
    void on_pushButtonx_clicked();
    void on_pushButtony_clicked();
    void on_pushButtonz_clicked();
    void on_pushButton_5_clicked();
    void on_pushButton8_5_clicked();
    void on_pushButton9_5_clicked();
    void on_pushButton_3_clicked();
    void onTimeOut();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Ui_password_keyboard* ui;
    // Stays cancelled until the OK slot runs.
    int QErrorCode;
    // Last text returned by getPassWord, empty before the first call; held so that the destructor
    // can wipe it.
    QString password_;
    QImage background_;
    QTimer* timer_;
};
