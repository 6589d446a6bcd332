// The About box: the monitor's icon, the installed product's name and version, a copyright
// line; the only window the monitor shows.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class AboutDialog;
}

class AboutDialog : public QDialog {
    Q_OBJECT

  public:
    AboutDialog(QWidget* parent, const char* titleText, const char* buttonText, const char* versionLabel);
    ~AboutDialog() override;

  private slots:
    void on_OKButton_clicked();

  private:
    std::unique_ptr<Ui::AboutDialog> ui;
};

// The second text when the first is empty, else both joined by a line feed.
QString StringAppend(const QString& first, const QString& second);
