// Change-PIN window: old PIN, new PIN and its confirmation, typed on the shuffled on-screen
// keyboard or the physical one; OK checks the three and closes the window.
#pragma once

#include <QMainWindow>
#include <QString>

// Declares the change-PIN window as a set of slots that Qt binds by name to the buttons of a form
// defined in the source file. A caller shows the window, waits for it to close, reads the result
// code and then fetches the PINs through the getters while the object still exists.
class QLineEdit;
class Ui_MainWindow2;

class MainWindow2 : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainWindow2(QWidget* parent = nullptr);
    ~MainWindow2() override;
    // Means something only once the window has closed; until then it normally still holds the
    // cancelled code set by the constructor.
    int getQErrorCode() const { return QErrorCode; }
    QString getOriPassWord();
    QString getNewPassWord();

  public slots:
    // Each slot name must match a button's object name exactly, as the binding happens at run
    // time: a misspelt one still compiles but its key does nothing.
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
    // The underscore matters: pushButton_4 redraws the digit order, while pushButton4 is a digit
    // key.
    void on_pushButton_4_clicked();
    void on_pushButton8_4_clicked();
    void on_pushButton9_4_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();

  private:
    QLineEdit* targetField() const;

    Ui_MainWindow2* ui;
    int QErrorCode;
    // Last values returned by the getters, kept so that the destructor can wipe them.
    QString oldPin_;
    QString newPin_;
};
