// Numeric-pad password window; the password leaves only through getPassWord.
#include "Password_NumKeyboard.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "DialogLook.h"
#include "DialogResult.h"
#include "Language.h"
#include "OnScreenKeyboard.h"
#include "SecretText.h"

// Asks for a password on a pad of ten shuffled digit keys and shows the serial number of the token
// it belongs to. The constructor builds the form, applies the language and labels the keys; each
// key slot passes its position to typeDigit(), which inserts that key's label. OK and Cancel set
// the result code and close the window, after which the caller fetches the password before
// destroying it. The serial number is read from this global during construction, so it must be set
// before the window is created.
char* SerialNumber_pass = nullptr;

namespace {
// Gives the object names that the on_NumpushButton..._clicked slots are bound by; position 0 has
// no number. A change here must be matched in the slot names.
QString padKeyName(int position) {
    return position == 0 ? QStringLiteral("NumpushButton") : QStringLiteral("NumpushButton%1").arg(position);
}
}  // namespace

// Holds pointers to the form's widgets, all of them children of the window, which deletes them.
// setupUi() must run before any other use, since the pointers are not initialised until then.
class Ui_Password_NumKeyboard {
  public:
    QWidget* centralWidget;
    QLabel* label_tokeninfo;
    QLabel* label_showtokeninfo;
    QLineEdit* lineEdit;
    QPushButton* pushButtonOK;
    QPushButton* pushButtonCancel;
    QPushButton* keys[10];
    QPushButton* BackpushButton;

    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("Password_NumKeyboard"));
        // The form's 350 x 109 ends above the pad keys (y 120 to 145): open tall enough to show them.
        w->resize(350, 150);
        // Sets upper limits only: the window can grow in height to 186 but not in width beyond
        // 350.
        w->setMaximumSize(QSize(350, 186));
        w->setStyleSheet(QStringLiteral("background-image: url(:/pwd_bg_s.bmp);"));
        centralWidget = new QWidget(w);
        centralWidget->setObjectName(QStringLiteral("centralWidget"));
        auto labelAt = [this](const char* name, QRect geometry) {
            auto* l = new QLabel(centralWidget);
            l->setObjectName(QLatin1String(name));
            l->setGeometry(geometry);
            l->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);"));
            return l;
        };
        label_tokeninfo = labelAt("label_tokeninfo", QRect(20, 20, 101, 21));
        label_showtokeninfo = labelAt("label_showtokeninfo", QRect(140, 20, 151, 21));
        lineEdit = new QLineEdit(centralWidget);
        lineEdit->setObjectName(QStringLiteral("lineEdit"));
        lineEdit->setGeometry(QRect(20, 70, 211, 31));
        lineEdit->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);\nbackground-image: url(:/white.PNG);"));
        lineEdit->setEchoMode(QLineEdit::Password);
        pushButtonOK = new QPushButton(centralWidget);
        pushButtonOK->setObjectName(QStringLiteral("pushButtonOK"));
        pushButtonOK->setGeometry(QRect(270, 50, 64, 21));
        pushButtonOK->setStyleSheet(
            QStringLiteral("background-image: url(:/pwd_ok.bmp);\ncolor: rgb(255, 255, 255);\n"));
        pushButtonCancel = new QPushButton(centralWidget);
        pushButtonCancel->setObjectName(QStringLiteral("pushButtonCancel"));
        pushButtonCancel->setGeometry(QRect(270, 80, 64, 21));
        pushButtonCancel->setStyleSheet(
            QStringLiteral("background-image: url(:/pwd_ok.bmp);\ncolor: rgb(255, 255, 255);"));
        for (int k = 0; k < 10; ++k) {
            keys[k] = new QPushButton(centralWidget);
            keys[k]->setObjectName(padKeyName(k));
            // Ten keys at a step of 30: key 0 starts at x 10, key 9 at 280 and ends at 306, just
            // before the backspace key at 310.
            keys[k]->setGeometry(QRect(10 + 30 * k, 120, 26, 26));
            // A click on a key leaves the focus, and any selection, in the field.
            keys[k]->setFocusPolicy(Qt::TabFocus);
            keys[k]->setStyleSheet(
                QStringLiteral("background-image: url(:/pwd_number.bmp);\ncolor: rgb(255, 255, 255);\n"
                               "border-image: url(:/pwd_number.bmp);"));
        }
        BackpushButton = new QPushButton(centralWidget);
        BackpushButton->setObjectName(QStringLiteral("BackpushButton"));
        BackpushButton->setGeometry(QRect(310, 120, 26, 26));
        BackpushButton->setStyleSheet(QStringLiteral("image: url(:/pwd_back.bmp);"));
        // Keeps the focus in the field as for the digit keys, so a click on backspace does not
        // interrupt typing on the physical keyboard.
        BackpushButton->setFocusPolicy(Qt::TabFocus);
        w->setCentralWidget(centralWidget);
        retranslateUi(w);
        // Connects the slots to the widgets by object name, so it has to follow the creation and
        // naming of all the buttons.
        QMetaObject::connectSlotsByName(w);
    }

    // These texts are defaults: printLangSetting() replaces them as soon as the language word is
    // found in its table.
    void retranslateUi(QMainWindow* w) {
        auto tr = [](const char* text) { return QCoreApplication::translate("Password_NumKeyboard", text); };
        w->setWindowTitle(tr("MainWindow"));
        label_tokeninfo->setText(tr("憑證載具序號"));
        label_showtokeninfo->setText(tr("XXXXXX"));
        pushButtonOK->setText(tr("確定"));
        pushButtonCancel->setText(tr("取消"));
    }
};

namespace {
struct NumPadTexts {
    const char* word;
    const char* title;
    const char* ok;
    const char* cancel;
    const char* caption;
};
// One row for each language word. The texts are UTF-8 and are converted when applied, whereas the
// word is compared as Latin-1 and so must stay plain ASCII.
const NumPadTexts kNumPadTexts[] = {
    {"big5", "請輸入密碼", "確定", "取消", "憑證載具序號:"},
    {"gb", "请输入密码", "确定", "取消", "凭证载具序号:"},
    {"english", "Please input password", "OK", "Cancel", "Serial Number:"},
    {"japanese", "パスワードを入力してください", "決定する", "キャンセル",
     "ドキュメントキャリアのシリアル番号:"},
};
}  // namespace

// The code starts as cancelled, so closing the window by its title bar is reported like the Cancel
// button.
Password_NumKeyboard::Password_NumKeyboard(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_Password_NumKeyboard), QErrorCode(QCode::kCancelled) {
    ui->setupUi(this);
    // The window's style sheet has no selector and so reaches its children too; a transparent
    // background keeps these labels from drawing the window picture again. Setting a new sheet
    // also drops the text colour given in labelAt().
    ui->label_tokeninfo->setStyleSheet(QStringLiteral("background:transparent;"));
    ui->label_showtokeninfo->setStyleSheet(QStringLiteral("background:transparent;"));
    printLangSetting(getlanguage2());
    cancelOnEscape(this, [this] { on_pushButtonCancel_clicked(); });
    const std::array<int, 10> digits = shuffledDigits();
    for (int k = 0; k < 10; ++k) {
        // The label is the only record of the shuffled order. If digits[0] is 7, the first key
        // shows 7 and typeDigit(0) inserts "7".
        ui->keys[k]->setText(QString::number(digits[k]));
        ui->keys[k]->show();
    }
}

Password_NumKeyboard::~Password_NumKeyboard() {
    // The last copy handed out of the typed secret, and the edit that held it.
    wipe(password_);
    wipe(*ui->lineEdit);
    // Releases the struct of pointers only. The line edit lives on until the base class destructor
    // deletes the children, so wiping it above still reaches a live widget.
    delete ui;
}

// Applies the first row whose word equals the language. For an unknown word nothing is changed, so
// the default texts stay, the serial number placeholder among them.
void Password_NumKeyboard::printLangSetting(const QString& language) {
    for (const NumPadTexts& t : kNumPadTexts) {
        if (language != QLatin1String(t.word)) continue;
        setWindowTitle(QString::fromUtf8(t.title));
        ui->pushButtonOK->setText(QString::fromUtf8(t.ok));
        ui->pushButtonCancel->setText(QString::fromUtf8(t.cancel));
        ui->label_tokeninfo->setText(QString::fromUtf8(t.caption));
        // A null pointer is accepted by fromUtf8() and gives an empty label.
        ui->label_showtokeninfo->setText(QString::fromUtf8(SerialNumber_pass));
        return;
    }
}

// Stores the text in password_ before returning it, so the destructor has that string to wipe. It
// must be called while the window still exists.
QString Password_NumKeyboard::getPassWord() {
    password_ = ui->lineEdit->text();
    return password_;
}

// Takes the position of the key, 0 to 9, not the digit: the digit comes from the label, which the
// shuffle decides.
void Password_NumKeyboard::typeDigit(int position) {
    // The line edit's own insert: a selection is replaced by the digit.
    ui->lineEdit->insert(ui->keys[position]->text());
}

void Password_NumKeyboard::on_NumpushButton_clicked() {
    typeDigit(0);
}
void Password_NumKeyboard::on_NumpushButton1_clicked() {
    typeDigit(1);
}
void Password_NumKeyboard::on_NumpushButton2_clicked() {
    typeDigit(2);
}
void Password_NumKeyboard::on_NumpushButton3_clicked() {
    typeDigit(3);
}
void Password_NumKeyboard::on_NumpushButton4_clicked() {
    typeDigit(4);
}
void Password_NumKeyboard::on_NumpushButton5_clicked() {
    typeDigit(5);
}
void Password_NumKeyboard::on_NumpushButton6_clicked() {
    typeDigit(6);
}
void Password_NumKeyboard::on_NumpushButton7_clicked() {
    typeDigit(7);
}
void Password_NumKeyboard::on_NumpushButton8_clicked() {
    typeDigit(8);
}
void Password_NumKeyboard::on_NumpushButton9_clicked() {
    typeDigit(9);
}

void Password_NumKeyboard::on_BackpushButton_clicked() {
    // Removes the selected text if there is a selection, otherwise the character left of the
    // cursor; on an empty field it does nothing.
    ui->lineEdit->backspace();
}

// Accepts whatever is in the field, even nothing: neither length nor characters are tested here,
// so kOk says only that OK was pressed and the caller must judge the password.
void Password_NumKeyboard::on_pushButtonOK_clicked() {
    QErrorCode = QCode::kOk;
    close();
}

// Also runs on Escape through the handler installed in the constructor. The typed text stays in
// the field until the destructor wipes it, so the caller should look at the code before using
// getPassWord().
void Password_NumKeyboard::on_pushButtonCancel_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}
