// Plain password window; the password leaves only through getPassWord.
#include "password_nokb.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include "DialogResult.h"
#include "SecretText.h"

// Shows a small window with one masked field and reports how it was closed. The constructor builds
// the widgets and sets a default title and label, which the caller may replace through
// setPassTitle and setContent before showing it. OK, Return and Enter all end in the same slot,
// Cancel in another; each stores a result code and closes. The typed text stays in the field until
// the destructor wipes it, so the caller fetches code and password while the object still exists.
class Ui_password_nokb {
  public:
    QWidget* centralwidget;
    QLabel* label;
    QLineEdit* lineEdit;
    QPushButton* pushButton_ok;
    QPushButton* pushButton_cancel;

    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("password_nokb"));
        w->resize(350, 147);
        // Limits growth only: the window opens 147 high and can be stretched to 186, but gets no
        // wider than 350.
        w->setMaximumSize(QSize(350, 186));
        w->setStyleSheet(QString());
        centralwidget = new QWidget(w);
        centralwidget->setObjectName(QStringLiteral("centralwidget"));
        label = new QLabel(centralwidget);
        label->setObjectName(QStringLiteral("label"));
        label->setGeometry(QRect(20, 30, 211, 31));
        lineEdit = new QLineEdit(centralwidget);
        lineEdit->setObjectName(QStringLiteral("lineEdit"));
        lineEdit->setGeometry(QRect(20, 70, 211, 31));
        lineEdit->setStyleSheet(QStringLiteral("\nbackground-image: url(:/white.PNG);"));
        lineEdit->setEchoMode(QLineEdit::Password);
        pushButton_ok = new QPushButton(centralwidget);
        pushButton_ok->setObjectName(QStringLiteral("pushButton_ok"));
        pushButton_ok->setGeometry(QRect(260, 30, 87, 27));
        pushButton_ok->setStyleSheet(
            QStringLiteral("background-image: url(:/pwd_ok.bmp);\ncolor: rgb(255, 255, 255);\n"));
        pushButton_cancel = new QPushButton(centralwidget);
        pushButton_cancel->setObjectName(QStringLiteral("pushButton_cancel"));
        pushButton_cancel->setGeometry(QRect(260, 80, 87, 27));
        pushButton_cancel->setStyleSheet(
            QStringLiteral("border-image: url(:/m_button_2.bmp);\ncolor: rgb(255, 255, 255);"));
        w->setCentralWidget(centralwidget);
        retranslateUi(w);
        // Needs the buttons made and named above; it ties pushButton_ok to
        // on_pushButton_ok_clicked by the name alone.
        QMetaObject::connectSlotsByName(w);
    }

    void retranslateUi(QMainWindow* w) {
        auto tr = [](const char* text) { return QCoreApplication::translate("password_nokb", text); };
        w->setWindowTitle(tr("MainWindow"));
        label->setText(QString());
        pushButton_ok->setText(tr("確定"));
        pushButton_cancel->setText(tr("取消"));
    }
};

// Starting as cancelled makes a close from the title bar count as Cancel.
password_nokb::password_nokb(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_password_nokb), QErrorCode(QCode::kCancelled) {
    ui->setupUi(this);
    ui->label->setStyleSheet(QStringLiteral("background:transparent; color:black"));
    ui->label->setText(QStringLiteral("卡片密碼(Password)"));
    setWindowTitle(QStringLiteral("請輸入密碼"));
}

password_nokb::~password_nokb() {
    // The last copy handed out of the typed secret, and the edit that held it.
    wipe(password_);
    // Reads the edit through ui, so it has to run before delete ui; the edit is a child of the
    // window and is still alive here.
    wipe(*ui->lineEdit);
    delete ui;
}

void password_nokb::setPassTitle(const char* text) {
    setWindowTitle(QString::fromUtf8(text));
}

void password_nokb::setContent(const char* text) {
    ui->label->setText(QString::fromUtf8(text));
}

QString password_nokb::getPassWord() {
    // Copied into the member so that the destructor has this copy to wipe; a later call replaces
    // it with the field's current text.
    password_ = ui->lineEdit->text();
    return password_;
}

// Going through the OK slot gives the keys and the button the same result code. Other keys stop
// here, since the base class handler is not called.
void password_nokb::keyPressEvent(QKeyEvent* event) {
    // The line edit leaves Return and Enter to its window; nothing else closes it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) on_pushButton_ok_clicked();
}

void password_nokb::on_pushButton_ok_clicked() {
    QErrorCode = QCode::kOk;
    close();
}

void password_nokb::on_pushButton_cancel_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}

void password_nokb::paintEvent(QPaintEvent*) {
    background_.load(QStringLiteral(":/pwd_bg_1.bmp"));
    QPainter painter(this);
    // Scales the picture to the current size, as the window's height can change.
    painter.drawImage(QRect(0, 0, width(), height()), background_);
}
