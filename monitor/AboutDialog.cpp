// The About box, built from the version file and the icon in the install folder.
#include "AboutDialog.h"

#include <QDebug>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QStyle>

#include "MonitorControl.h"
#include "MonitorFiles.h"
#include "ui_AboutDialog.h"

// Fills the About box once, in the constructor, from what the install folder holds. The list of
// text files there yields both the product name and the version, StringAppend joins the lines, and
// the box then only waits for its button.
QString StringAppend(const QString& first, const QString& second) {
    return first.isEmpty() ? second : first + "\n" + second;
}

AboutDialog::AboutDialog(QWidget* parent, const char* titleText, const char* buttonText,
                         const char* versionLabel)
    : QDialog(parent), ui(std::make_unique<Ui::AboutDialog>()) {
    ui->setupUi(this);
    setWindowTitle(QString::fromLocal8Bit("BankRendwick") + "Kalmora " + QString::fromUtf8(titleText));
    if (QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(
            QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));

    QString folder = installFolder();
    ui->IconLabel->setPixmap(QPixmap(folder + "/Monitor.png"));
    ui->IconLabel->setScaledContents(true);
    qDebug() << QString::fromUtf8(buttonText);

    // The version file is the folder's one text file, named after the product: XVersion.txt.
    const QStringList listed = QDir(folder).entryList({"*.txt"}, QDir::Files, QDir::Name);
    qDebug() << listed;
    QString version;
    // Read only when the choice is unambiguous; with no text file or several, the version stays
    // empty.
    if (listed.size() == 1) version = readFile(folder + "/" + listed.first()).remove('\n');
    qDebug() << version;
    QString name = listed.isEmpty() ? QString() : listed.last();
    // KalmoraVersion.txt leaves "Kalmora", which opens the product line, followed by the version
    // label and number.
    name.remove("Version.txt");
    qDebug() << name;

    // The empty first text makes StringAppend return the line alone, without a leading line feed.
    QString product = StringAppend(QString(), name + " " + QString::fromUtf8(versionLabel) + version);
    product = StringAppend(product, QString::fromUtf8("Copyright © BankRendwick. All rights reserved."));
    ui->OKButton->setText(QString::fromUtf8(buttonText));
    ui->textBrowser->setText(product);
}

// Defined here, where ui_AboutDialog.h makes the Ui class complete, because unique_ptr needs the
// full type to delete it.
AboutDialog::~AboutDialog() = default;

void AboutDialog::on_OKButton_clicked() {
    close();
}
