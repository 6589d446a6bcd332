// Picture captcha window and captcha-and-password window.
// Each window allows one attempt; the typed password leaves only through getPassWord.
#include "Captcha.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "DialogResult.h"
#include "Language.h"
#include "SecretText.h"
#include "captcha_background.xpm"

// Each dialog is built in two stages: the constructor lays out the fixed frame, sets the texts for
// the language word and seeds the generator, then setParameters stores the alphabet and draws a
// code. The picture window creates its controls in setParameters, places them in four slots, and
// compares once when OK or Enter is pressed. The password window has its controls from the start
// and compares on a one-second timer, which unlocks the password part after a match. Both keep
// their outcome in QErrorCode, which callers read after the window closes. This flag is shared by
// the whole process and is read only by the picture window's check.
bool A_to_a2 = false;

namespace {

// The header sizes the font, pen and position arrays as 6 on its own, and Captcha::renew divides
// the width by a literal 6, so a new length has to change in all of these places together.
constexpr int kAnswerLength = 6;
// Window, title bar, always on top.
constexpr Qt::WindowFlags kCaptchaFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint;

// Captcha::renew picks an entry with a literal % 7, so the number of colours and that 7 must stay
// equal.
const Qt::GlobalColor kColours[] = {Qt::red,     Qt::green,     Qt::blue,    Qt::black,
                                    Qt::darkRed, Qt::darkGreen, Qt::darkBlue};

// One row of window texts for a language word. All are UTF-8 and have to go through
// QString::fromUtf8; only word is compared as Latin-1.
struct CaptchaTexts {
    const char* word;
    const char* title;
    const char* ok;
    const char* cancel;
    const char* renew;
};
// "default" is a word like the others, not a catch-all: a word without a row gives a null pointer
// from captchaTexts, and each caller handles that itself.
const CaptchaTexts kCaptchaTexts[] = {
    {"default", "請輸入以下驗證碼", "確定", "取消", "重新產生"},
    {"big5", "請輸入以下驗證碼", "確定", "取消", "重新產生"},
    {"gb", "请输入以下验证码", "确定", "取消", "重新产生"},
    {"english", "Please enter the verification code below", "OK", "Cancel", "Regenerate"},
    {"japanese", "以下の確認コードを入力してください", "確認", "キャンセル", "再生成する"},
};

// Returns a pointer into the static table, so nothing has to be freed and it stays valid for the
// whole run. The match is exact, including letter case.
const CaptchaTexts* captchaTexts(const QString& word) {
    for (const CaptchaTexts& t : kCaptchaTexts)
        if (word == QLatin1String(t.word)) return &t;
    return nullptr;
}

// Six characters drawn from the list; characters may repeat.
QString drawAnswer(const QString& list) {
    QString answer;
    // The remainder turns a random number into an index: with ten digits in the list, 27 gives
    // index 7. The list must not be empty, or the remainder would divide by zero; setParameters
    // stops short of drawing from lists under six characters.
    for (int i = 0; i < kAnswerLength; ++i) answer += list.at(std::rand() % list.size());
    return answer;
}

// Runs in both constructors, ahead of setParameters, so that the generator is seeded before the
// first code or shuffle is drawn. Changing the current directory affects the whole process:
// relative paths resolve beside the executable from here on.
void commonSetUp(QDialog* dialog) {
    qDebug() << "Build" << __DATE__ << __TIME__;
    dialog->setWindowFlags(kCaptchaFlags);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    qDebug() << QDir::currentPath();
}

// The code's area draws the code in its own paint event, so every expose, focus change or
// hover repaints it whole.
class CaptchaArea : public QWidget {
  public:
    using QWidget::QWidget;
    // Set by the owning window, which lets its private state be painted here without this class
    // knowing about it. While it is empty, the area paints nothing of its own.
    std::function<void(QPainter&)> draw;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (draw) draw(painter);
    }
};

}  // namespace

class Ui_Captcha {
  public:
    QWidget* horizontalLayoutWidget;
    QHBoxLayout* CaptchaLayout;
    CaptchaArea* CaptchaWidget;
    QWidget* verticalLayoutWidget;
    QVBoxLayout* ButtonLayout1;
    QWidget* verticalLayoutWidget_2;
    QVBoxLayout* ButtonLayout2;

    void setupUi(QDialog* Captcha) {
        if (Captcha->objectName().isEmpty()) Captcha->setObjectName(QStringLiteral("Captcha"));
        Captcha->resize(352, 254);
        Captcha->setMinimumSize(QSize(352, 0));
        // The window itself is no tab stop: it would take the keys and show no mark.
        Captcha->setFocusPolicy(Qt::NoFocus);
        horizontalLayoutWidget = new QWidget(Captcha);
        horizontalLayoutWidget->setObjectName(QStringLiteral("horizontalLayoutWidget"));
        horizontalLayoutWidget->setGeometry(QRect(10, 0, 333, 163));
        CaptchaLayout = new QHBoxLayout(horizontalLayoutWidget);
        CaptchaLayout->setObjectName(QStringLiteral("CaptchaLayout"));
        CaptchaLayout->setSpacing(6);
        CaptchaLayout->setContentsMargins(0, 0, 0, 0);
        // Its minimum size takes effect at once, before any layout pass, and setParameters relies
        // on that: it calls renew, which measures this area while the window is still hidden.
        CaptchaWidget = new CaptchaArea(horizontalLayoutWidget);
        CaptchaWidget->setObjectName(QStringLiteral("CaptchaWidget"));
        CaptchaWidget->setMinimumSize(QSize(331, 161));
        QFont font;
        font.setPointSize(12);
        CaptchaWidget->setFont(font);
        // A picture to read, nothing to act on: Tab from the field goes straight to a button.
        CaptchaWidget->setFocusPolicy(Qt::NoFocus);
        CaptchaLayout->addWidget(CaptchaWidget);
        verticalLayoutWidget = new QWidget(Captcha);
        verticalLayoutWidget->setObjectName(QStringLiteral("verticalLayoutWidget"));
        verticalLayoutWidget->setGeometry(QRect(10, 170, 161, 80));
        ButtonLayout1 = new QVBoxLayout(verticalLayoutWidget);
        ButtonLayout1->setObjectName(QStringLiteral("ButtonLayout1"));
        ButtonLayout1->setSpacing(6);
        ButtonLayout1->setContentsMargins(0, 0, 0, 0);
        verticalLayoutWidget_2 = new QWidget(Captcha);
        verticalLayoutWidget_2->setObjectName(QStringLiteral("verticalLayoutWidget_2"));
        verticalLayoutWidget_2->setGeometry(QRect(180, 170, 161, 80));
        ButtonLayout2 = new QVBoxLayout(verticalLayoutWidget_2);
        ButtonLayout2->setObjectName(QStringLiteral("ButtonLayout2"));
        ButtonLayout2->setSpacing(6);
        ButtonLayout2->setContentsMargins(0, 0, 0, 0);
        Captcha->setWindowTitle(QCoreApplication::translate("Captcha", "Dialog"));
        QMetaObject::connectSlotsByName(Captcha);
    }
};

// Makes only the frame and the empty columns; the buttons and the field do not exist until
// setParameters accepts a list. With an unknown language word the title stays "Dialog".
Captcha::Captcha(QWidget* parent) : QDialog(parent), ui(new Ui_Captcha), QErrorCode(QCode::kCancelled) {
    ui->setupUi(this);
    commonSetUp(this);
    background_ = QImage(captcha_background);
    ui->CaptchaWidget->draw = [this](QPainter& painter) { drawCode(painter); };
    if (const CaptchaTexts* t = captchaTexts(getlanguage2())) setWindowTitle(QString::fromUtf8(t->title));
    // Equal minimum and maximum sizes freeze the window at the size from setupUi. The containers
    // there have absolute geometries and would not follow a resize.
    setMinimumSize(size());
    setMaximumSize(size());
}

// ui holds only pointers. The widgets it names are descendants of the dialog and are destroyed
// later by the base class, so deleting ui does not delete them twice.
Captcha::~Captcha() {
    qDebug() << "Destory ui";
    deleteControls();
    delete ui;
}

// The slots own the walk: ok_, cancel_, renew_ and input_ point to the same four widgets, so they
// are only reset, never deleted again. Deleting a widget also takes it out of its layout. Null
// slots are harmless, which lets this run before the first setParameters and again in the
// destructor.
void Captcha::deleteControls() {
    for (QWidget*& slot : slots_) {
        delete slot;
        slot = nullptr;
    }
    ok_ = cancel_ = renew_ = nullptr;
    input_ = nullptr;
}

// Success does not return kOk: the result is the standing QErrorCode, which is still kCancelled
// (5070) on a new window. A rejected list stores kBadArgument, so closing the window then reports
// 5005. Rejection happens before deleteControls, leaving any earlier controls in place.
int Captcha::setParameters(const char* charList, bool shuffle, bool ignoreCase) {
    A_to_a2 = ignoreCase;
    if (charList == nullptr) return QErrorCode = QCode::kBadArgument;
    qDebug() << "input CharList: " << charList;
    charList_ = QString::fromLocal8Bit(charList);
    // The length is counted after decoding, in characters rather than bytes, and repeats count
    // too: "aaaaaa" passes, "abcde" does not.
    if (charList_.size() <= 5) return QErrorCode = QCode::kBadArgument;
    qDebug() << "CharList set";
    deleteControls();

    const CaptchaTexts* t = captchaTexts(getlanguage2());
    // The member pointer selects the column of the language row. Without a row the button gets the
    // Traditional Chinese fallback.
    auto text = [t](const char* CaptchaTexts::*member, const char* fallback) {
        return QString::fromUtf8(t != nullptr ? t->*member : fallback);
    };
    ok_ = new QPushButton(text(&CaptchaTexts::ok, "確定"));
    cancel_ = new QPushButton(text(&CaptchaTexts::cancel, "取消"));
    renew_ = new QPushButton(text(&CaptchaTexts::renew, "重新產生"));
    input_ = new QLineEdit;
    ok_->setMinimumSize(40, 40);
    cancel_->setMinimumSize(40, 40);
    renew_->setMaximumSize(160, 40);
    input_->setMinimumSize(35, 30);
    for (QPushButton* b : {ok_, cancel_, renew_}) b->setStyleSheet(QStringLiteral("color:black"));
    connect(ok_, &QPushButton::clicked, this, &Captcha::pressOKButton);
    connect(cancel_, &QPushButton::clicked, this, &Captcha::pressCancelButton);
    connect(renew_, &QPushButton::clicked, this, &Captcha::pressRenewButton);
    connect(input_, &QLineEdit::returnPressed, this, &Captcha::pressEnter);

    // order[i] is the slot of control i, where 0 is OK, 1 renew, 2 cancel and 3 the input field.
    // Unshuffled, each control takes the slot of its own number.
    int order[4] = {0, 1, 2, 3};
    if (shuffle) {
        for (int k = 0; k < 4; ++k) {
            int r;
            // Draws again until the partner differs from k, so each step really swaps two entries.
            // With partners 1, 2, 3, 0 the order goes {1,0,2,3}, {1,2,0,3}, {1,2,3,0}, {0,2,3,1}:
            // OK gets slot 0, renew slot 2, cancel slot 3 and the field slot 1.
            do {
                r = std::rand();
            } while (r % 4 == k);
            std::swap(order[k], order[r % 4]);
        }
    }
    slots_[order[0]] = ok_;
    slots_[order[1]] = renew_;
    slots_[order[2]] = cancel_;
    slots_[order[3]] = input_;
    inputSlot_ = order[3];
    // Slots 0 and 1 form the left column from the top, 2 and 3 the right one. Adding gives the so
    // far parentless controls a parent in this window, which must come before setTabOrder, since
    // Qt chains only widgets of the same window.
    ui->ButtonLayout1->addWidget(slots_[0]);
    ui->ButtonLayout1->addWidget(slots_[1]);
    ui->ButtonLayout2->addWidget(slots_[2]);
    ui->ButtonLayout2->addWidget(slots_[3]);
    // Tab follows the places on the screen, whatever the shuffle put in them.
    for (int k = 0; k + 1 < 4; ++k) setTabOrder(slots_[k], slots_[k + 1]);
    // Digits typed at once go into the field, wherever the shuffle put it.
    input_->setFocus();
    renew();
    return QErrorCode;
}

// Draws a new code and fixes the look of each character now rather than while painting; otherwise
// each repaint would show a different picture. It needs a non-empty charList_, and leaves the
// typed text and QErrorCode alone.
void Captcha::renew() {
    qDebug() << "Pick chars from: " << charList_;
    const int w = ui->CaptchaWidget->width();
    const int h = ui->CaptchaWidget->height();
    // Each character gets a sixth of the width. For an area of 331 by 161, cell is 55, jitter 19
    // and the first x 5, so the cells start at 5, 60, 115, 170, 225 and 280.
    const int cell = w / 6;
    const int jitter = static_cast<int>(static_cast<float>(cell) * 0.35f);
    int x = static_cast<int>(cell * 0.1);
    answer_.clear();
    for (int i = 0; i < kAnswerLength; ++i) {
        answer_ += charList_.at(std::rand() % charList_.size());
        // Sizes run from 51 to 85 points.
        fonts_[i].setPointSize(51 + std::rand() % 35);
        fonts_[i].setWeight(std::rand() % 2 != 0 ? QFont::Normal : QFont::Bold);
        fonts_[i].setItalic(std::rand() % 2 == 0);
        pens_[i] = QPen(QBrush(kColours[std::rand() % 7]), 0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        // This is the text baseline, not the top of the character. At a height of 161 it lies
        // between 80 and 132, in the lower half, so that the tall glyphs have room above it.
        const int y = std::rand() % (h / 3) + h / 2;
        // A zero jitter (a very narrow area) leaves the character at its cell's edge.
        const int dx = (i % 2 == 0 && jitter > 0) ? std::rand() % jitter : 0;
        // Only characters 0, 2 and 4 are shifted, by at most jitter - 1, which is 18 in the
        // example.
        positions_[i] = QPoint(x + dx, y);
        x += cell;
    }
    ui->CaptchaWidget->update();
}

// The background goes first because it would cover the characters. Before the first renew answer_
// is empty and only the background appears; the second bound keeps the index inside the
// six-element arrays.
void Captcha::drawCode(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(QPoint(0, 0), background_);
    for (int i = 0; i < answer_.size() && i < kAnswerLength; ++i) {
        painter.setPen(pens_[i]);
        painter.setFont(fonts_[i]);
        painter.drawText(positions_[i], QString(answer_.at(i)));
    }
}

// The code is stored before close, since the caller reads it once the event loop has ended. A
// wrong answer closes the window as well, with kCaptchaWrong instead of kOk.
void Captcha::pressOKButton() {
    qDebug() << "Press OK Button";
    // Neither the typed text nor the answer goes to the console.
    QString typed = input_ != nullptr ? input_->text() : QString();
    qDebug() << "A_to_a: " << (A_to_a2 ? "true" : "false");
    // With the flag set both sides are lowered, so "ab3de9" matches "AB3dE9"; otherwise the
    // strings must agree exactly.
    bool equal = A_to_a2 ? typed.toLower() == answer_.toLower() : typed == answer_;
    QErrorCode = equal ? QCode::kOk : QCode::kCaptchaWrong;
    close();
}

void Captcha::pressEnter() {
    qDebug() << "Press Enter Button";
    pressOKButton();
}

void Captcha::pressCancelButton() {
    qDebug() << "Press Cancel Button";
    QErrorCode = QCode::kCancelled;
    close();
}

// Neither closes the window nor counts as the attempt, so it can be pressed repeatedly. Text
// already in the field stays there.
void Captcha::pressRenewButton() {
    qDebug() << "Press Renew Button";
    renew();
}

// ---- captcha and password ----

class Ui_CaptchaPass {
  public:
    QPushButton* pushButton_ok;
    QPushButton* pushButton_cancel;
    QLabel* label;
    QLabel* label_show;
    QPushButton* pushButton_renew;
    QLabel* label_2;
    QPushButton* pushButton_clearpass;
    QLineEdit* lineEdit_captcha;
    QLineEdit* lineEdit_password;
    QLabel* label_note;

    void setupUi(QDialog* CaptchaPass) {
        if (CaptchaPass->objectName().isEmpty()) CaptchaPass->setObjectName(QStringLiteral("CaptchaPass"));
        CaptchaPass->resize(496, 271);
        CaptchaPass->setMinimumSize(QSize(352, 0));
        CaptchaPass->setFocusPolicy(Qt::NoFocus);
        // A pointSize of 0 leaves the button with the font it inherits.
        auto button = [CaptchaPass](const char* name, QRect geometry, int pointSize) {
            auto* b = new QPushButton(CaptchaPass);
            b->setObjectName(QLatin1String(name));
            b->setGeometry(geometry);
            if (pointSize > 0) {
                QFont font;
                font.setPointSize(pointSize);
                b->setFont(font);
            }
            return b;
        };
        auto labelAt = [CaptchaPass](const char* name, QRect geometry) {
            auto* l = new QLabel(CaptchaPass);
            l->setObjectName(QLatin1String(name));
            l->setGeometry(geometry);
            return l;
        };
        pushButton_ok = button("pushButton_ok", QRect(200, 223, 80, 31), 0);
        pushButton_cancel = button("pushButton_cancel", QRect(320, 223, 80, 31), 0);
        label = labelAt("label", QRect(20, 20, 161, 31));
        label_show = labelAt("label_show", QRect(20, 40, 121, 41));
        QFont showFont;
        showFont.setPointSize(20);
        label_show->setFont(showFont);
        label_show->setStyleSheet(QStringLiteral("color: rgb(252, 1, 7);"));
        pushButton_renew = button("pushButton_renew", QRect(170, 23, 91, 41), 15);
        label_2 = labelAt("label_2", QRect(20, 130, 121, 51));
        label_2->setLayoutDirection(Qt::LeftToRight);
        pushButton_clearpass = button("pushButton_clearpass", QRect(170, 140, 91, 41), 15);
        lineEdit_captcha = new QLineEdit(CaptchaPass);
        lineEdit_captcha->setObjectName(QStringLiteral("lineEdit_captcha"));
        lineEdit_captcha->setGeometry(QRect(280, 30, 151, 31));
        lineEdit_password = new QLineEdit(CaptchaPass);
        lineEdit_password->setObjectName(QStringLiteral("lineEdit_password"));
        lineEdit_password->setGeometry(QRect(280, 140, 151, 31));
        lineEdit_password->setEchoMode(QLineEdit::Password);
        label_note = labelAt("label_note", QRect(180, 70, 251, 16));
        // Tab goes down the form from the captcha field, which has the keys when it opens.
        QWidget::setTabOrder(lineEdit_captcha, pushButton_renew);
        QWidget::setTabOrder(pushButton_renew, lineEdit_password);
        QWidget::setTabOrder(lineEdit_password, pushButton_clearpass);
        QWidget::setTabOrder(pushButton_clearpass, pushButton_ok);
        QWidget::setTabOrder(pushButton_ok, pushButton_cancel);
        retranslateUi(CaptchaPass);
        // This connects the buttons to the on_<object name>_clicked slots of CaptchaPass; there is
        // no explicit connect for them. The children must already exist with these object names,
        // and renaming a button or its slot on one side only leaves the button dead.
        QMetaObject::connectSlotsByName(CaptchaPass);
    }

    // Sets the starting texts. The constructor then replaces those for which the language row has
    // its own; for an unknown word they all stay.
    void retranslateUi(QDialog* CaptchaPass) {
        auto tr = [](const char* text) { return QCoreApplication::translate("CaptchaPass", text); };
        CaptchaPass->setWindowTitle(tr("Dialog"));
        pushButton_ok->setText(tr("確定"));
        pushButton_cancel->setText(tr("取消"));
        label->setText(tr("圖形驗證碼"));
        label_show->setText(tr("驗證碼顯示區"));
        pushButton_renew->setText(tr("重新產生"));
        label_2->setText(
            tr("<html><head/><body><p>密碼(6-16)位元</p><p><span style=\" font-size:14pt;\">(Enter "
               "PIN)</span></p></body></html>"));
        pushButton_clearpass->setText(tr("重填密碼"));
        label_note->setText(tr("※英文不分大小寫，限半形字"));
    }
};

namespace {

// Null where the form's own text stays.
struct CaptchaPassTexts {
    const char* word;
    // Goes straight to setWindowTitle without a null check, so unlike the texts below it needs a
    // value in each row.
    const char* title;
    const char* label;
    const char* label_2;
    const char* note;
    const char* renew;
    const char* clear;
    const char* ok;
    const char* cancel;
};
const CaptchaPassTexts kCaptchaPassTexts[] = {
    {"default", "請輸入以下驗證碼", "圖形驗證碼", nullptr, nullptr, "重新產生", "重填密碼", "確定", "取消"},
    {"big5", "請輸入以下驗證碼", "圖形驗證碼", "密碼(6-16)位元\n(Enter PIN)", "※英文不分大小寫，限半形字",
     "重新產生", "重填密碼", "確定", "取消"},
    {"gb", "请输入以下验证码", "图形验证码", "密码\n(Enter PIN)", "※英文不分大小写，限半形字", "重新产生",
     "重填密码", "确定", "取消"},
    {"english", "Please enter the verification code below", "Verification Code", "Password\n(Enter PIN)",
     "※Zz is same", "renew", "clear", "ok", "cancel"},
    {"japanese", "以下の確認コードを入力してください", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
};

// QWidget has no setText, so the casts find out which of the two kinds the widget is. Anything
// else is silently left unchanged.
void setIf(QWidget* widget, const char* text) {
    if (text == nullptr) return;
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(QString::fromUtf8(text));
    if (auto* button = qobject_cast<QPushButton*>(widget)) button->setText(QString::fromUtf8(text));
}

}  // namespace

CaptchaPass::CaptchaPass(QWidget* parent)
    : QDialog(parent), ui(new Ui_CaptchaPass), QErrorCode(QCode::kCancelled) {
    ui->setupUi(this);
    commonSetUp(this);
    // After the window's flags are set, which forget the focus.
    ui->lineEdit_captcha->setFocus();
    const QString word = getlanguage2();
    for (const CaptchaPassTexts& t : kCaptchaPassTexts) {
        if (word != QLatin1String(t.word)) continue;
        setWindowTitle(QString::fromUtf8(t.title));
        setIf(ui->label, t.label);
        setIf(ui->label_2, t.label_2);
        setIf(ui->label_note, t.note);
        setIf(ui->pushButton_renew, t.renew);
        setIf(ui->pushButton_clearpass, t.clear);
        setIf(ui->pushButton_ok, t.ok);
        setIf(ui->pushButton_cancel, t.cancel);
    }
    setMinimumSize(size());
    setMaximumSize(size());
}

// The edit is reached through ui, so the wiping has to come before ui is deleted. The edit itself
// lives on until the base class destroys the dialog's children.
CaptchaPass::~CaptchaPass() {
    // The last copy handed out of the typed secret, and the edit that held it.
    wipe(password_);
    wipe(*ui->lineEdit_password);
    qDebug() << "Destory ui";
    delete ui;
}

// Locks the password part before looking at the list, so it stays locked when the list is
// rejected: no timer starts, and only onTimeOut unlocks it. The two flags have no effect here; the
// comparison ignores case whatever is passed. As in Captcha, success returns the standing code,
// not kOk.
int CaptchaPass::setParameters(const char* charList, bool, bool) {
    ui->pushButton_ok->setEnabled(false);
    ui->pushButton_clearpass->setEnabled(false);
    ui->lineEdit_password->setEnabled(false);
    if (charList == nullptr) return QErrorCode = QCode::kBadArgument;
    qDebug() << "input CharList: " << charList;
    charList_ = QString::fromLocal8Bit(charList);
    if (charList_.size() <= 5) return QErrorCode = QCode::kBadArgument;
    // The dialog is the parent and deletes the timer.
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CaptchaPass::onTimeOut);
    timer_->start(1000);
    qDebug() << "CharList set";
    renew();
    return QErrorCode;
}

void CaptchaPass::renew() {
    qDebug() << "Pick chars from: " << charList_;
    answer_ = drawAnswer(charList_);
}

// Reads the edit, so it must be called while the window still exists. The member keeps a copy for
// the destructor to wipe.
QString CaptchaPass::getPassWord() {
    password_ = ui->lineEdit_password->text();
    return password_;
}

// Replaces the placeholder text of the label with the code on the first paint, as setParameters
// only stores the code and does not touch the label.
void CaptchaPass::paintEvent(QPaintEvent*) {
    ui->label_show->setText(answer_);
}

// Runs once a second and returns early until six characters match, so a wrong entry has no penalty
// and can be corrected. After a match the timer keeps going on purpose of the last line: each tick
// brings the OK button in line with whether a password has been typed.
void CaptchaPass::onTimeOut() {
    qDebug() << "Detecting";
    const QString typed = ui->lineEdit_captcha->text();
    if (typed.size() != kAnswerLength) return;
    if (typed.compare(answer_, Qt::CaseInsensitive) != 0) return;
    QErrorCode = QCode::kOk;
    qDebug() << "captcha stop & open other buttons";
    // Freezing the field and the renew button keeps the match true on later ticks; a new code
    // would undo it.
    ui->lineEdit_captcha->setEnabled(false);
    ui->pushButton_renew->setEnabled(false);
    ui->pushButton_clearpass->setEnabled(true);
    ui->lineEdit_password->setEnabled(true);
    ui->pushButton_ok->setEnabled(!ui->lineEdit_password->text().isEmpty());
}

void CaptchaPass::on_pushButton_renew_clicked() {
    renew();
    // renew changes only answer_; without this the old code would stay visible until the next
    // paint event.
    ui->label_show->setText(answer_);
}

void CaptchaPass::on_pushButton_clearpass_clicked() {
    wipe(*ui->lineEdit_password);
}

void CaptchaPass::on_pushButton_ok_clicked() {
    QErrorCode = QCode::kOk;
    qDebug() << "timer stop";
    // The timer is null when setParameters has not accepted a list.
    if (timer_ != nullptr) timer_->stop();
    close();
}

void CaptchaPass::on_pushButton_cancel_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}
