// Certificate choosers: a four-column table of the certificates given on the command line;
// the command reads the result code and the chosen row after the window closes.
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QString>

#include <initializer_list>

class QStandardItemModel;
class Ui_SelectCert;
class Ui_SelectCert_Yarl;

// The decoded list ("[" between records, "]" between fields) and how many records to show.
void getcertdata(char* list, int count, QString text);
void getcertdata2(char* list, int count);

class SelectCert : public QMainWindow {
    Q_OBJECT
  public:
    explicit SelectCert(QWidget* parent = nullptr);
    ~SelectCert() override;

    int QErrorCode;
    int selectedRow;

  public slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Ui_SelectCert* ui;
    QStandardItemModel* model;
    QImage images_[12];
};

class SelectCert_Yarl : public QMainWindow {
    Q_OBJECT
  public:
    explicit SelectCert_Yarl(QWidget* parent = nullptr);
    ~SelectCert_Yarl() override;

    int QErrorCode;
    int selectedRow;

  public slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Ui_SelectCert_Yarl* ui;
    QStandardItemModel* model;
    QImage images_[12];
};

// The records the table shows: the first count pieces of the list, and never more pieces
// than the list holds nor more than ten rows.
QStringList certificateRecords(const char* list, int count);

class QTableView;
// The table's columns share its width: the dates and numbers as wide as their texts, the rest
// for the names in the given columns, which are cut with an ellipsis where they must be and
// show whole as a tool tip.
void fitCertificateColumns(QTableView* table, std::initializer_list<int> nameColumns);
