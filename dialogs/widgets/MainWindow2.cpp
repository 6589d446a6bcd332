// Change-PIN window; the PINs leave only through the getters, never to a log or a line.
#include "MainWindow2.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdio>

#include "DialogResult.h"
#include "OnScreenKeyboard.h"
#include "SecretText.h"

// Runs the change-PIN form from the first key press to a result code. The constructor builds the
// widgets, gives the digit keys a shuffled order and puts the focus in the old-PIN field; from
// then on every character key types its own label into whichever of the three fields has the
// focus. OK tests length, then characters, then equality, stores the matching code in QErrorCode
// and closes the window whatever the outcome. The caller reads the code and the PINs after the
// close but before destroying the window, because the destructor wipes the fields.
class Ui_MainWindow2 {
  public:
    QWidget* centralwidget;
    QLabel* label;
    QLineEdit* originPin;
    QLabel* label_2;
    QPushButton* pushButton_2;
    QLineEdit* newPin;
    QLabel* label_3;
    QPushButton* pushButton_3;
    QLineEdit* checkPin;
    QPushButton* pushButton_4;
    QPushButton* pushButton8_4;
    QPushButton* pushButton9_4;

    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("MainWindow2"));
        w->resize(305, 420);
        // Minimum and maximum are equal, so the window cannot be resized; the children sit at
        // fixed coordinates and no layout would move them.
        w->setMinimumSize(QSize(305, 420));
        w->setMaximumSize(QSize(305, 420));
        w->setStyleSheet(
            QStringLiteral("background-image: url(:/pwd_bg_ch2.bmp);\nQPushButton{\nborder-image: "
                           "url(:/pwd_number.bmp);\n}\n"));
        centralwidget = new QWidget(w);
        centralwidget->setObjectName(QStringLiteral("centralwidget"));
        const QString fieldStyle = QStringLiteral("\nbackground-image: url(:/white.PNG);");
        const QString buttonStyle = QStringLiteral(
            "background-image: url(:/pwd_ok.bmp);\nborder-image: url(:/pwd_ok.bmp);\ncolor: rgb(255, 255, "
            "255);");
        auto labelAt = [this](const char* name, QRect geometry) {
            auto* l = new QLabel(centralwidget);
            l->setObjectName(QLatin1String(name));
            l->setGeometry(geometry);
            return l;
        };
        auto field = [this, &fieldStyle](const char* name, QRect geometry) {
            auto* e = new QLineEdit(centralwidget);
            e->setObjectName(QLatin1String(name));
            e->setGeometry(geometry);
            e->setStyleSheet(fieldStyle);
            e->setEchoMode(QLineEdit::Password);
            return e;
        };
        auto button = [this](const char* name, QRect geometry, const QString& style) {
            auto* b = new QPushButton(centralwidget);
            b->setObjectName(QLatin1String(name));
            b->setGeometry(geometry);
            b->setStyleSheet(style);
            return b;
        };
        label = labelAt("label", QRect(10, 10, 41, 16));
        originPin = field("originPin", QRect(10, 40, 141, 25));
        label_2 = labelAt("label_2", QRect(10, 70, 41, 16));
        pushButton_2 = button("pushButton_2", QRect(200, 70, 64, 21), buttonStyle + QStringLiteral("\n"));
        newPin = field("newPin", QRect(10, 100, 141, 25));
        label_3 = labelAt("label_3", QRect(10, 140, 71, 16));
        pushButton_3 = button("pushButton_3", QRect(200, 140, 64, 21), buttonStyle);
        checkPin = field("checkPin", QRect(10, 160, 141, 25));
        const QString keyStyle = QStringLiteral(
            "background-image: url(:/pwd_number.bmp);\nborder-image: url(:/pwd_number.bmp);\ncolor: rgb(255, "
            "255, 255);");
        // Columns are 30 apart and keys 26 wide, which leaves a gap of 4. The last letter row
        // fills only x 64 to 240, so the three special keys below fit to its left and right.
        addCharacterKeys(
            centralwidget,
            {{4, 34, 64, 94, 124, 154, 184, 214, 244, 274}, {250, 280, 310, 340}, 26, keyStyle, keyStyle});
        pushButton_4 =
            button("pushButton_4", QRect(5, 342, 54, 24),
                   QStringLiteral("color : rgb(255, 255, 255);\nborder-image: url(:/pwd_renew.bmp);\n\n\n"));
        pushButton8_4 =
            button("pushButton8_4", QRect(244, 341, 26, 26),
                   QStringLiteral("image: url(:/pwd_UC.bmp);\nborder-image: url(:/pwd_UC.bmp);\ncolor: "
                                  "rgb(255, 255, 255);"));
        pushButton9_4 =
            button("pushButton9_4", QRect(274, 341, 26, 26),
                   QStringLiteral("image: url(:/pwd_back.bmp);\nborder-image: url(:/pwd_back.bmp);\ncolor: "
                                  "rgb(255, 255, 255);"));
        // Focus by Tab only: a mouse click on these keys leaves the focus in the PIN field, which
        // backspace needs because targetField() looks for the focused field.
        for (QPushButton* b : {pushButton_4, pushButton8_4, pushButton9_4}) b->setFocusPolicy(Qt::TabFocus);
        w->setCentralWidget(centralwidget);
        QWidget::setTabOrder(originPin, newPin);
        QWidget::setTabOrder(newPin, checkPin);
        retranslateUi(w);
        // Binds each slot named on_<objectName>_clicked to the child with that object name. It has
        // to come last, since a button created or named after this call would stay unconnected.
        QMetaObject::connectSlotsByName(w);
    }

    // Sets only the fixed texts. The digit keys get their labels from labelDigitKeys() and the
    // letter keys from addCharacterKeys(), and the constructor replaces the title set here.
    void retranslateUi(QMainWindow* w) {
        auto tr = [](const char* text) { return QCoreApplication::translate("MainWindow2", text); };
        w->setWindowTitle(tr("MainWindow"));
        label->setText(tr("原密碼"));
        label_2->setText(tr("新密碼"));
        pushButton_2->setText(tr("確定"));
        label_3->setText(tr("確認新密碼"));
        pushButton_3->setText(tr("取消"));
    }
};

namespace {

// One or more characters, each an ASCII letter or digit.
bool pinCharactersPass(const QString& pin) {
    if (pin.isEmpty()) return false;
    for (QChar c : pin) {
        // Compares the raw UTF-16 unit with ASCII ranges, so a full-width digit such as U+FF11 is
        // refused although QChar::isDigit() would accept it.
        const ushort u = c.unicode();
        const bool ok = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
        if (!ok) return false;
    }
    return true;
}

// Both ends are included: 5 characters fail, 6 and 12 pass, 13 fail. An empty field therefore
// fails here, before its characters are looked at.
bool pinLengthPasses(const QString& pin) {
    return pin.size() >= 6 && pin.size() <= 12;
}

// Flushes at once, because stdout is usually block buffered when it goes to a pipe and the line
// would otherwise arrive late. Pass fixed messages only, never field contents.
void writeLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

}  // namespace

// The code starts as cancelled, so closing the window by its title bar without pressing OK reports
// a cancel.
MainWindow2::MainWindow2(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow2), QErrorCode(QCode::kCancelled) {
    ui->setupUi(this);
    // Needs the keys to exist already, because labelDigitKeys() finds them by object name; hence
    // after setupUi().
    labelDigitKeys(this, shuffledDigits());
    setWindowTitle(QStringLiteral("請輸入晶片金融卡密碼"));
    ui->originPin->setFocus();
}

MainWindow2::~MainWindow2() {
    // The last copies handed out of the typed PINs, and the edits that held them.
    wipe(oldPin_);
    wipe(newPin_);
    for (QLineEdit* field : {ui->originPin, ui->newPin, ui->checkPin}) wipe(*field);
    // Frees only the struct of pointers. The widgets are children of the window and are deleted
    // later by the base class destructor, which is why the edits above can still be wiped here.
    delete ui;
}

// Keeps the text in oldPin_ before returning it, so that the destructor has that string to wipe.
// Each call reads the field afresh.
QString MainWindow2::getOriPassWord() {
    oldPin_ = ui->originPin->text();
    return oldPin_;
}

QString MainWindow2::getNewPassWord() {
    newPin_ = ui->newPin->text();
    return newPin_;
}

// Returns null when none of the three has the focus, for instance after Tab has moved it to a key.
// typeKey() and backspaceKey() both accept null and then do nothing.
QLineEdit* MainWindow2::targetField() const {
    for (QLineEdit* field : {ui->originPin, ui->newPin, ui->checkPin})
        if (field->hasFocus()) return field;
    return nullptr;
}

// The 36 character keys share one body: type the key's own label.
#define X(name)                                           \
    void MainWindow2::on_##name##_clicked() {             \
        typeKey(targetField(), key(this, #name)->text()); \
    }
// clang-format off
X(pushButton)
X(pushButton1)
X(pushButton2)
X(pushButton3)
X(pushButton4)
X(pushButton5)
X(pushButton6)
X(pushButton7)
X(pushButton8)
X(pushButton9)
X(pushButtona)
X(pushButtonb)
X(pushButtonc)
X(pushButtond)
X(pushButtone)
X(pushButtonf)
X(pushButtong)
X(pushButtonh)
X(pushButtoni)
X(pushButtonj)
X(pushButtonk)
X(pushButtonl)
X(pushButtonm)
X(pushButtonn)
X(pushButtono)
X(pushButtonp)
X(pushButtonq)
X(pushButtonr)
X(pushButtons)
X(pushButtont)
X(pushButtonu)
X(pushButtonv)
X(pushButtonw)
X(pushButtonx)
X(pushButtony)
X(pushButtonz)
// clang-format on
#undef X

void MainWindow2::on_pushButton_4_clicked() {
    // Changes labels only; what is already typed stays, since the fields hold characters and not
    // key positions. A second click within the same second draws the same order again.
    labelDigitKeys(this, shuffledDigits());
}

void MainWindow2::on_pushButton8_4_clicked() {
    flipLetterCase(this);
}

void MainWindow2::on_pushButton9_4_clicked() {
    backspaceKey(targetField());
}

// The tests run in a fixed order and the first failure decides the code. Each failure also closes
// the window, so there is no second try in place: the caller has to open the form again.
void MainWindow2::on_pushButton_2_clicked() {
    const QString oldPin = ui->originPin->text();
    const QString newPin = ui->newPin->text();
    const QString check = ui->checkPin->text();
    if (!pinLengthPasses(oldPin) || !pinLengthPasses(newPin) || !pinLengthPasses(check)) {
        QErrorCode = QCode::kPinLength;
        writeLine("密碼長度錯誤");
        close();
        return;
    }
    // The confirmation is not tested for characters: it must equal the new PIN further down, and
    // that one has passed by then.
    const bool oldPasses = pinCharactersPass(oldPin);
    const bool newPasses = pinCharactersPass(newPin);
    // Prints the two verdicts and not the PINs. With old PIN "abc123" and new PIN "abc-12" both
    // lengths pass, the hyphen fails the second test, the line reads 1,0 and the code becomes
    // kPinCharacters.
    std::printf("%d,%d\n", oldPasses ? 1 : 0, newPasses ? 1 : 0);
    std::fflush(stdout);
    if (!oldPasses || !newPasses) {
        QErrorCode = QCode::kPinCharacters;
        writeLine("密碼不能包含符號 -> rtn=33 and close window!");
        close();
        return;
    }
    // The comparison is case sensitive, so "Abc123" and "abc123" count as different.
    if (newPin != check) {
        QErrorCode = QCode::kPinMismatch;
        writeLine("Error!新密碼與確認新密碼不同!");
        close();
        return;
    }
    QErrorCode = QCode::kOk;
    close();
}

// The Cancel button closes like the close box does: a Cancel that did nothing would leave
// the user no way out but the title bar.
void MainWindow2::on_pushButton_3_clicked() {
    // Set again although the constructor starts with it, because a window shown a second time
    // could still carry the code of an earlier OK.
    QErrorCode = QCode::kCancelled;
    close();
}
