// Full-keyboard password window; the password leaves only through getPassWord.
#include "password_keyboard.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "CapsLock.h"
#include "DialogResult.h"
#include "OnScreenKeyboard.h"
#include "SecretText.h"

// Builds a fixed-size password window whose on-screen keys write into one masked field.
// Construction lays out the widgets, takes the Caps Lock state as the starting letter case and
// deals out the digit labels. After that a character key types whatever label it carries at the
// moment of the click, so reshuffling digits or flipping letters needs no change in the key slots.
// A one-second timer compares Caps Lock with old_state, which the case button reads too. OK and
// Cancel record a result code and close; the caller reads the code and the password before
// destroying the window, because the destructor wipes the text.
int old_state = 0;

// Holds plain pointers; the widgets are children of the window, which deletes them, so deleting
// this object frees no widget.
class Ui_password_keyboard {
  public:
    QWidget* centralwidget;
    QLineEdit* lineEdit;
    QPushButton* pushButton_2;
    QPushButton* pushButton_3;
    QLabel* label;
    QLabel* label_2;
    QPushButton* pushButton_5;
    QPushButton* pushButton8_5;
    QPushButton* pushButton9_5;

    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("password_keyboard"));
        w->resize(305, 225);
        w->setMinimumSize(QSize(305, 225));
        w->setMaximumSize(QSize(305, 225));
        w->setStyleSheet(QString());
        centralwidget = new QWidget(w);
        centralwidget->setObjectName(QStringLiteral("centralwidget"));
        auto button = [this](const char* name, QRect geometry, const char* style) {
            auto* b = new QPushButton(centralwidget);
            b->setObjectName(QLatin1String(name));
            b->setGeometry(geometry);
            b->setStyleSheet(QString::fromUtf8(style));
            return b;
        };
        lineEdit = new QLineEdit(centralwidget);
        lineEdit->setObjectName(QStringLiteral("lineEdit"));
        lineEdit->setGeometry(QRect(10, 15, 190, 21));
        lineEdit->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);\nbackground-image: url(:/white.PNG);"));
        lineEdit->setEchoMode(QLineEdit::Password);
        pushButton_2 = button("pushButton_2", QRect(211, 10, 87, 27),
                              "background-image: url(:/pwd_ok.bmp);\ncolor: rgb(255, 255, 255);\n");
        pushButton_3 = button("pushButton_3", QRect(211, 47, 87, 27),
                              "background-image: url(:/m_button_2.bmp);\ncolor: rgb(255, 255, 255);");
        label = new QLabel(centralwidget);
        label->setObjectName(QStringLiteral("label"));
        label->setGeometry(QRect(10, 50, 211, 21));
        label_2 = new QLabel(centralwidget);
        label_2->setObjectName(QStringLiteral("label_2"));
        label_2->setGeometry(QRect(12, 45, 211, 31));
        label_2->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
        // The character keys get no members in this class; the slots reach them by object name
        // through key(). They have to exist before connectSlotsByName runs below.
        addCharacterKeys(centralwidget,
                         {{15, 42, 69, 97, 124, 152, 180, 208, 236, 264},
                          {90, 120, 149, 178},
                          27,
                          QStringLiteral("background-image: url(:/pwd_number.bmp);\nborder-image: "
                                         "url(:/pwd_number.bmp);\ncolor: rgb(255, 255, 255);"),
                          QStringLiteral("color: rgb(0, 0, 0);\nborder-image: url(:/pwd_letter.bmp);\n")});
        pushButton_5 = button("pushButton_5", QRect(15, 178, 54, 27),
                              "color : rgb(255, 255, 255);\nborder-image: url(:/pwd_renew.bmp);\n\n\n");
        pushButton8_5 =
            button("pushButton8_5", QRect(236, 178, 27, 27),
                   "image: url(:/pwd_UC.bmp);\nborder-image: url(:/pwd_UC.bmp);\ncolor: rgb(255, 255, 255);");
        pushButton9_5 = button(
            "pushButton9_5", QRect(264, 178, 27, 27),
            "image: url(:/pwd_back.bmp);\nborder-image: url(:/pwd_back.bmp);\ncolor: rgb(255, 255, 255);");
        // Tab still reaches these three, but a mouse click does not pull the focus out of the
        // password field, so typing on the physical keyboard can go on.
        for (QPushButton* b : {pushButton_5, pushButton8_5, pushButton9_5}) b->setFocusPolicy(Qt::TabFocus);
        w->setCentralWidget(centralwidget);
        retranslateUi(w);
        // Wires by name: clicked() of the child named pushButton_2 goes to
        // on_pushButton_2_clicked. Renaming just the button or just the slot breaks the link
        // without a compile error, and a child made after this call stays unconnected.
        QMetaObject::connectSlotsByName(w);
    }

    void retranslateUi(QMainWindow* w) {
        auto tr = [](const char* text) { return QCoreApplication::translate("password_keyboard", text); };
        w->setWindowTitle(tr("MainWindow"));
        pushButton_2->setText(tr("確定"));
        pushButton_3->setText(tr("取消"));
    }
};

// The result starts as cancelled, so closing the window from its title bar reports the same as the
// Cancel button.
password_keyboard::password_keyboard(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_password_keyboard), QErrorCode(QCode::kCancelled) {
    ui->setupUi(this);
    // The baseline for onTimeOut, taken before the timer starts. The notice and the letter case
    // below are derived from it, so that the first tick flips the letters only if the lock has
    // changed since.
    old_state = kalmoraCapsLockOn() ? 1 : 0;
    ui->label_2->setText(old_state != 0 ? QStringLiteral("輸入模式為大寫") : QString());
    setLetterCase(this, old_state != 0);
    setWindowTitle(QStringLiteral("請輸入密碼"));
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &password_keyboard::onTimeOut);
    timer_->start(1000);
    labelDigitKeys(this, shuffledDigits());
    ui->lineEdit->setFocus();
}

password_keyboard::~password_keyboard() {
    // The last copy handed out of the typed secret, and the edit that held it.
    wipe(password_);
    // Has to come before delete ui, which holds the pointer to the edit. The edit itself lives on
    // until the base class destructor deletes its children.
    wipe(*ui->lineEdit);
    delete ui;
}

QString password_keyboard::getPassWord() {
    // The member copy is kept so that the destructor can wipe it. Closing does not empty the
    // field, whichever button was used, so the caller decides by getQErrorCode whether the text
    // counts.
    password_ = ui->lineEdit->text();
    return password_;
}

// The 36 character keys share one body: type the key's own label.
#define X(name)                                          \
    void password_keyboard::on_##name##_clicked() {      \
        typeKey(ui->lineEdit, key(this, #name)->text()); \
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

void password_keyboard::on_pushButton_5_clicked() {
    labelDigitKeys(this, shuffledDigits());
}

// The label is read before the flip, because afterwards it would show the new case. With old_state
// 0 and the key reading "a" the hint appears; a second click finds "A" and clears it.
void password_keyboard::on_pushButton8_5_clicked() {
    // Turning the letters to upper case by hand while Caps Lock is off: point at the keys.
    const bool toUpperByHand = old_state == 0 && key(this, "pushButtona")->text() == QLatin1String("a");
    ui->label_2->setText(toUpperByHand ? QStringLiteral("請用視窗按鈕操作") : QString());
    flipLetterCase(this);
}

void password_keyboard::on_pushButton9_5_clicked() {
    backspaceKey(ui->lineEdit);
}

void password_keyboard::onTimeOut() {
    // The poll flips the letters on every change, it does not set them to the lock's case.
    const int state = kalmoraCapsLockOn() ? 1 : 0;
    if (state == old_state) return;
    // Without this update every later tick would see the same difference and flip the letters
    // again each second.
    old_state = state;
    flipLetterCase(this);
}

void password_keyboard::on_pushButton_2_clicked() {
    QErrorCode = QCode::kOk;
    close();
}

void password_keyboard::on_pushButton_3_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}

void password_keyboard::paintEvent(QPaintEvent*) {
    background_.load(QStringLiteral(":/pwd_bg.bmp"));
    QPainter painter(this);
    // Stretches the picture over the whole window; the central widget does not fill its own
    // background, so the picture shows behind the keys.
    painter.drawImage(QRect(0, 0, width(), height()), background_);
}
