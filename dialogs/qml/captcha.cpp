// The picture captcha window of the QML program and its launcher, which runs it with a widget
// application of its own.
#include "captcha.h"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "Language.h"
#include "QErrorCode.h"
#include "captcha_background.xpm"
#include "screen.h"

bool A_to_a2 = false;

namespace {

constexpr int kAnswerLength = 6;
// Window, title bar, always on top.
constexpr Qt::WindowFlags kDialogFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint;

const Qt::GlobalColor kColours[] = {Qt::red,     Qt::green,     Qt::blue,    Qt::black,
                                    Qt::darkRed, Qt::darkGreen, Qt::darkBlue};

struct DialogTexts {
    const char* word;
    const char* title;
    const char* ok;
    const char* cancel;
    const char* renew;
};
const DialogTexts kTexts[] = {
    {"default", "請輸入以下驗證碼", "確定", "取消", "重新產生"},
    {"big5", "請輸入以下驗證碼", "確定", "取消", "重新產生"},
    {"gb", "请输入以下验证码", "确定", "取消", "重新产生"},
    {"english", "Please enter the verification code below", "OK", "Cancel", "Regenerate"},
    {"japanese", "以下の確認コードを入力してください", "確認", "キャンセル", "再生成する"},
};

const DialogTexts& textsOf(const QString& word) {
    for (const DialogTexts& t : kTexts)
        if (word == QLatin1String(t.word)) return t;
    return kTexts[0];
}

}  // namespace

class Ui_Dialog {
  public:
    QWidget* horizontalLayoutWidget;
    QHBoxLayout* CaptchaLayout;
    CaptchaArea* CaptchaWidget;
    QWidget* verticalLayoutWidget;
    QVBoxLayout* ButtonLayout1;
    QWidget* verticalLayoutWidget_2;
    QVBoxLayout* ButtonLayout2;

    void setupUi(QDialog* dialog, const CaptchaDrawing& drawing) {
        dialog->setObjectName(QStringLiteral("Dialog"));
        dialog->resize(352, 254);
        horizontalLayoutWidget = new QWidget(dialog);
        horizontalLayoutWidget->setObjectName(QStringLiteral("horizontalLayoutWidget"));
        horizontalLayoutWidget->setGeometry(QRect(10, 0, 333, 163));
        CaptchaLayout = column<QHBoxLayout>(horizontalLayoutWidget, "CaptchaLayout");
        CaptchaWidget = new CaptchaArea(drawing, horizontalLayoutWidget);
        CaptchaWidget->setObjectName(QStringLiteral("CaptchaWidget"));
        CaptchaWidget->setMinimumSize(QSize(331, 161));
        CaptchaLayout->addWidget(CaptchaWidget);
        verticalLayoutWidget = new QWidget(dialog);
        verticalLayoutWidget->setObjectName(QStringLiteral("verticalLayoutWidget"));
        verticalLayoutWidget->setGeometry(QRect(10, 170, 161, 80));
        ButtonLayout1 = column<QVBoxLayout>(verticalLayoutWidget, "ButtonLayout1");
        verticalLayoutWidget_2 = new QWidget(dialog);
        verticalLayoutWidget_2->setObjectName(QStringLiteral("verticalLayoutWidget_2"));
        verticalLayoutWidget_2->setGeometry(QRect(180, 170, 161, 80));
        ButtonLayout2 = column<QVBoxLayout>(verticalLayoutWidget_2, "ButtonLayout2");
        dialog->setWindowTitle(QCoreApplication::translate("Dialog", "Dialog"));
    }

  private:
    template <typename Layout>
    static Layout* column(QWidget* owner, const char* name) {
        auto* layout = new Layout(owner);
        layout->setObjectName(QLatin1String(name));
        layout->setSpacing(6);
        layout->setContentsMargins(0, 0, 0, 0);
        return layout;
    }
};

CaptchaArea::CaptchaArea(const CaptchaDrawing& drawing, QWidget* parent)
    : QOpenGLWidget(parent), drawing_(drawing) {}

void CaptchaArea::paintGL() {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(QPoint(0, 0), QImage(captcha_background));
    for (int i = 0; i < drawing_.answer.size() && i < kAnswerLength; ++i) {
        painter.setPen(drawing_.pens[i]);
        painter.setFont(drawing_.fonts[i]);
        painter.drawText(drawing_.positions[i], QString(drawing_.answer.at(i)));
    }
}

Dialog::Dialog(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_Dialog),
      QErrorCode(QCode::kCancelled),
      random_(static_cast<std::mt19937::result_type>(QDateTime::currentSecsSinceEpoch())) {
    ui->setupUi(this, drawing_);
    qDebug() << "Build" << __DATE__ << __TIME__;
    setWindowFlags(kDialogFlags);
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    setWindowTitle(QString::fromUtf8(textsOf(getlanguage2()).title));
    setMinimumSize(size());
    setMaximumSize(size());
}

Dialog::~Dialog() {
    deleteControls();
    delete ui;
}

void Dialog::deleteControls() {
    for (QWidget*& slot : slots_) {
        delete slot;
        slot = nullptr;
    }
    ok_ = cancel_ = renew_ = nullptr;
    input_ = nullptr;
}

int Dialog::setParameters(const char* charList, bool shuffle, bool ignoreCase) {
    A_to_a2 = ignoreCase;
    if (charList == nullptr) return QErrorCode = QCode::kBadArgument;
    charList_ = QString::fromLocal8Bit(charList);
    if (charList_.size() <= 5) return QErrorCode = QCode::kBadArgument;
    deleteControls();

    const DialogTexts& t = textsOf(getlanguage2());
    ok_ = new QPushButton(QString::fromUtf8(t.ok));
    cancel_ = new QPushButton(QString::fromUtf8(t.cancel));
    renew_ = new QPushButton(QString::fromUtf8(t.renew));
    input_ = new QLineEdit;
    // Return belongs to the input field (it is OK there); a default button would take it too.
    for (QPushButton* b : {ok_, cancel_, renew_}) b->setAutoDefault(false);
    connect(ok_, &QPushButton::clicked, this, &Dialog::pressOKButton);
    connect(cancel_, &QPushButton::clicked, this, &Dialog::pressCancelButton);
    connect(renew_, &QPushButton::clicked, this, &Dialog::pressRenewButton);
    connect(input_, &QLineEdit::returnPressed, this, &Dialog::pressEnter);

    int order[4] = {0, 1, 2, 3};
    if (shuffle) {
        for (int k = 0; k < 4; ++k) {
            unsigned r;
            do {
                r = draw();
            } while (static_cast<int>(r % 4) == k);
            std::swap(order[k], order[r % 4]);
        }
    }
    slots_[order[0]] = ok_;
    slots_[order[1]] = renew_;
    slots_[order[2]] = cancel_;
    slots_[order[3]] = input_;
    inputSlot_ = order[3];
    ui->ButtonLayout1->addWidget(slots_[0]);
    ui->ButtonLayout1->addWidget(slots_[1]);
    ui->ButtonLayout2->addWidget(slots_[2]);
    ui->ButtonLayout2->addWidget(slots_[3]);
    // Tab follows the columns, as the eye does.
    for (int i = 0; i < 3; ++i) setTabOrder(slots_[i], slots_[i + 1]);
    renew();
    return QErrorCode;
}

void Dialog::renew() {
    const int w = ui->CaptchaWidget->width();
    const int h = ui->CaptchaWidget->height();
    const int cell = w / 6;
    const int jitter = static_cast<int>(static_cast<float>(cell) * 0.35f);
    int x = static_cast<int>(cell * 0.1);
    drawing_.answer.clear();
    for (int i = 0; i < kAnswerLength; ++i) {
        drawing_.answer += charList_.at(static_cast<int>(draw() % static_cast<unsigned>(charList_.size())));
        drawing_.fonts[i].setPointSize(51 + static_cast<int>(draw() % 35));
        drawing_.fonts[i].setWeight(draw() % 2 != 0 ? QFont::Normal : QFont::Bold);
        drawing_.fonts[i].setItalic(draw() % 2 == 0);
        drawing_.pens[i] = QPen(QBrush(kColours[draw() % 7]), 0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        const int y = static_cast<int>(draw() % static_cast<unsigned>(h / 3)) + h / 2;
        // A zero jitter (a very narrow area) leaves the character at its cell's edge.
        const int dx =
            (i % 2 == 0 && jitter > 0) ? static_cast<int>(draw() % static_cast<unsigned>(jitter)) : 0;
        drawing_.positions[i] = QPoint(x + dx, y);
        x += cell;
    }
    ui->CaptchaWidget->update();
}

void Dialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Digits typed at once go into the field, wherever the shuffle put it.
    if (input_) input_->setFocus(Qt::ActiveWindowFocusReason);
}

void Dialog::pressOKButton() {
    qDebug() << "Press OK Button";
    const QString typed = input_ != nullptr ? input_->text() : QString();
    qDebug() << "User input: " << typed;
    qDebug() << "Answer: " << drawing_.answer;
    qDebug() << "A_to_a: " << (A_to_a2 ? "true" : "false");
    const bool equal = A_to_a2 ? typed.toLower() == drawing_.answer.toLower() : typed == drawing_.answer;
    QErrorCode = equal ? QCode::kOk : QCode::kCaptchaWrong;
    close();
}

void Dialog::pressEnter() {
    pressOKButton();
}

void Dialog::pressCancelButton() {
    QErrorCode = QCode::kCancelled;
    close();
}

void Dialog::pressRenewButton() {
    renew();
}

int KvQCaptcha(const char* charList, bool shuffle, bool ignoreCase) {
    // The application object takes no options from the command line.
    int argc = 0;
    char empty[1] = "";
    char* argv[] = {empty, nullptr};
    QApplication application(argc, argv);
    useLayoutFont();
    Dialog window;
    window.setParameters(charList, shuffle, ignoreCase);
    window.show();
    presentWidget(&window);
    application.exec();
    return window.getQErrorCode();
}
