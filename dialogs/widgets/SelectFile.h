// File and folder choosers: a path field, a browse button opening the system dialog, OK
// and Cancel; the path is read back after the window closes.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QWidget>

class Ui_SelectFile;
class Ui_selectpath;

// The platform's open-file dialog of the command's direct mode, in front of the user; the
// chosen path, empty when none was chosen.
QString askPfxFile();

// The command's mode and title arguments, kept without effect.
void setFlag(int flag);
void setTitle(char* title);

class SelectFile : public QMainWindow {
    Q_OBJECT
  public:
    explicit SelectFile(QWidget* parent = nullptr);
    ~SelectFile() override;
    int getQErrorCode() const { return QErrorCode; }
    QString getPath();

  public slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();

  private:
    Ui_SelectFile* ui;
    QString path;
    int QErrorCode;
};

class selectpath : public QWidget {
    Q_OBJECT
  public:
    explicit selectpath(QWidget* parent = nullptr);
    ~selectpath() override;
    int getQErrorCode() const { return QErrorCode; }
    QString getPath();

  public slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();

  private:
    Ui_selectpath* ui;
    int QErrorCode;
    QString path;
};
