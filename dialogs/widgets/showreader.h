// Reader chooser: a combo box of the reader names given on the command line, OK and Cancel.
#pragma once

#include <QMainWindow>
#include <QString>

class Ui_showreader;

// The decoded reader list, names separated by ";"; cut up in place by the window.
void getshowreader(char* list);

class showreader : public QMainWindow {
    Q_OBJECT
  public:
    explicit showreader(QWidget* parent = nullptr);
    ~showreader() override;
    void printLangSetting(const QString& language);
    int getQErrorCode() const { return QErrorCode; }
    QString getSelectReaderName() const { return readerName; }

  public slots:
    void on_pushButtonCancel_clicked();
    void on_pushButtonOK_clicked();

  private:
    Ui_showreader* ui;
    QString readerName;
    int QErrorCode;
};
