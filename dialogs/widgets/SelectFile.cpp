// File and folder choosers with fixed traditional Chinese texts.
#include "SelectFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "DialogLook.h"
#include "DialogResult.h"

namespace {
// Set through setFlag and setTitle before a chooser opens. The title is a borrowed pointer, so its
// text has to outlive any use of it; qtSelectFile passes a command-line argument, which lasts as
// long as the process.
int g_flag = 0;
char* g_title = nullptr;

// The path widgets both forms share, at their own places.
struct PathForm {
    // pushButton browses, pushButton_2 confirms and pushButton_3 cancels, in both forms; the slots
    // of both windows depend on this numbering.
    QPushButton* pushButton;
    QLineEdit* lineEdit;
    QLabel* label;
    QPushButton* pushButton_2;
    QPushButton* pushButton_3;
};

// Creates the five widgets as children of the given parent, which will delete them; the returned
// struct only points to them. The object names set here are what connectSlotsByName later looks
// for, so the caller has to run it after this function.
PathForm buildPathForm(QWidget* parent, const char* context, const char* labelText, QRect browse, QRect label,
                       QRect ok, QRect cancel) {
    auto tr = [context](const char* text) { return QCoreApplication::translate(context, text); };
    PathForm f;
    f.pushButton = new QPushButton(parent);
    f.pushButton->setObjectName(QStringLiteral("pushButton"));
    f.pushButton->setGeometry(browse);
    f.pushButton->setText(tr("瀏覽"));
    f.lineEdit = new QLineEdit(parent);
    f.lineEdit->setObjectName(QStringLiteral("lineEdit"));
    // The path field has the same place in both forms, while the other four rectangles come from
    // the caller.
    f.lineEdit->setGeometry(QRect(90, 40, 200, 26));
    f.label = new QLabel(parent);
    f.label->setObjectName(QStringLiteral("label"));
    f.label->setGeometry(label);
    f.label->setText(tr(labelText));
    f.pushButton_2 = new QPushButton(parent);
    f.pushButton_2->setObjectName(QStringLiteral("pushButton_2"));
    f.pushButton_2->setGeometry(ok);
    f.pushButton_2->setText(tr("確認"));
    f.pushButton_3 = new QPushButton(parent);
    f.pushButton_3->setObjectName(QStringLiteral("pushButton_3"));
    f.pushButton_3->setGeometry(cancel);
    f.pushButton_3->setText(tr("取消"));
    return f;
}

QString startFolder() {
    return QDir::homePath() + QStringLiteral("/Desktop");
}

}  // namespace

// Runs the dialog in its own event loop through exec, so it needs an application object but no
// app.exec afterwards. The filter lets files of any type be chosen.
QString askPfxFile() {
    QFileDialog dialog(nullptr, QStringLiteral("請選擇pfx檔案"),
                       QDir::homePath() + QStringLiteral("/Desktop/"), QStringLiteral("All files(*.*)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setWindowModality(Qt::ApplicationModal);
    presentWindow(&dialog);
    // Tests the list as well as the answer, because first() must not be called on an empty list.
    // The empty string returned here is what qtSelectFile reports as cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().first();
}

void setFlag(int flag) {
    g_flag = flag;
}

void setTitle(char* title) {
    g_title = title;
}

// Inherits the path widgets, so the window reaches them directly as ui->lineEdit and so on.
class Ui_SelectFile : public PathForm {
  public:
    QWidget* centralwidget;
    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("SelectFile"));
        w->resize(400, 140);
        centralwidget = new QWidget(w);
        centralwidget->setObjectName(QStringLiteral("centralwidget"));
        // Assigns only the inherited PathForm part and leaves centralwidget as set above.
        static_cast<PathForm&>(*this) =
            buildPathForm(centralwidget, "SelectFile", "憑證檔案路徑", QRect(300, 34, 91, 41),
                          QRect(5, 50, 91, 16), QRect(80, 91, 101, 41), QRect(200, 91, 101, 41));
        w->setCentralWidget(centralwidget);
        w->setWindowTitle(QCoreApplication::translate("SelectFile", "MainWindow"));
        QMetaObject::connectSlotsByName(w);
    }
};

// The form for a plain QWidget: it has no central widget, so the controls are direct children of
// the window itself.
class Ui_selectpath : public PathForm {
  public:
    void setupUi(QWidget* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("selectpath"));
        w->resize(400, 140);
        static_cast<PathForm&>(*this) =
            buildPathForm(w, "selectpath", "憑證存放路徑", QRect(300, 33, 91, 41), QRect(5, 44, 81, 16),
                          QRect(80, 90, 101, 41), QRect(200, 90, 101, 41));
        w->setWindowTitle(QCoreApplication::translate("selectpath", "Form"));
        QMetaObject::connectSlotsByName(w);
    }
};

// Starts as cancelled, so a window closed by its frame counts as cancelled; only the OK slot can
// change that. The title set here replaces the one from setupUi.
SelectFile::SelectFile(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_SelectFile), QErrorCode(QCode::kCancelled) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("請選擇存擋路徑"));
    cancelOnEscape(this, [this] { on_pushButton_3_clicked(); });
}

SelectFile::~SelectFile() {
    // Frees only the struct of pointers; the widgets go with their Qt parent.
    delete ui;
}

// The answer replaces the field's text in any case: leaving the system dialog without a choice
// returns an empty string and so clears a path entered earlier.
void SelectFile::on_pushButton_clicked() {
    ui->lineEdit->setText(QFileDialog::getOpenFileName(this, QStringLiteral("Open File"), startFolder(),
                                                       QStringLiteral("All files(*.*)")));
}

void SelectFile::on_pushButton_2_clicked() {
    // An empty field closes the window as well, but with the bad-argument code. Text typed by hand
    // is accepted as it is, without a look at the disk.
    QErrorCode = ui->lineEdit->text().isEmpty() ? QCode::kBadArgument : QCode::kOk;
    close();
}

// Does not clear the field, so getPath still returns its text after a cancel; the caller has to go
// by the code.
void SelectFile::on_pushButton_3_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}

// Reads the field at the time of the call, so it works after close() but only while the window
// object exists.
QString SelectFile::getPath() {
    path = ui->lineEdit->text();
    return path;
}

// Follows the same course as SelectFile, but as a plain widget and for a folder: cancelled until
// OK is pressed, with Escape sent to the cancel slot.
selectpath::selectpath(QWidget* parent)
    : QWidget(parent), ui(new Ui_selectpath), QErrorCode(QCode::kCancelled) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("請選擇存擋路徑"));
    cancelOnEscape(this, [this] { on_pushButton_3_clicked(); });
}

selectpath::~selectpath() {
    delete ui;
}

void selectpath::on_pushButton_clicked() {
    // Offers directories only. As in SelectFile, no choice means an empty string, and OK then
    // reports a bad argument.
    ui->lineEdit->setText(QFileDialog::getExistingDirectory(this, QStringLiteral("Open File"), startFolder(),
                                                            QFileDialog::ShowDirsOnly));
}

// Only emptiness is tested, so a typed folder need not exist.
void selectpath::on_pushButton_2_clicked() {
    QErrorCode = ui->lineEdit->text().isEmpty() ? QCode::kBadArgument : QCode::kOk;
    close();
}

void selectpath::on_pushButton_3_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}

QString selectpath::getPath() {
    path = ui->lineEdit->text();
    return path;
}
