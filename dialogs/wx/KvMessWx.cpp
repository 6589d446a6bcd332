// KvMess_wx stand-in: the outside dialog program that the software-certificate and chip-card
// adapters start by command word. One window per word; the answer is the last output line,
// "code[,value...]" without a line feed (the adapters keep a trailing line feed as part of a
// password). Windows and texts are ours; the command words, arguments and answers are the
// callers'.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "DialogResult.h"
#include "HexArgument.h"
#include "KvSCUtil.h"

namespace {

using QCode::kBadArgument;
using QCode::kCancelled;
using QCode::kCaptchaWrong;
using QCode::kOk;
using QCode::kPinMismatch;
using QCode::kTimedOut;

// The device window's own outcome, apart from the dialog's accepted and rejected.
constexpr int kReinserted = 100;

// Prints the answer line; the program then ends with status 0, which no caller reads.
int answer(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}
std::string code(int value) {
    return std::to_string(value);
}

// The stand-in refuses an argument that does not decode, and keeps the bytes after a NUL.
bool fromHex(const QString& hex, QByteArray& bytes) {
    const auto decoded = decodeHexArgument(hex.toLatin1().constData(), HexNul::Kept);
    if (decoded) bytes = *decoded;
    return decoded.has_value();
}

// The message as the page set it: wrapped at the window's width, between words where it has
// any and anywhere in a long word, and scrolled by the keys or the wheel when it is taller than
// the screen leaves room for. A label would size the window to the whole line instead.
class Message : public QTextEdit {
  public:
    Message(const QString& text, QWidget* parent) : QTextEdit(parent) {
        setReadOnly(true);
        setPlainText(text);
        setFrameShape(QFrame::NoFrame);
        setFocusPolicy(Qt::TabFocus);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // Wraps the text at the width and takes its height, or at most maximumHeight with a
    // scroll bar.
    void fit(int width, int maximumHeight) {
        document()->setTextWidth(width);
        int height = static_cast<int>(document()->size().height()) + 2 * frameWidth();
        if (height > maximumHeight) {
            document()->setTextWidth(width - verticalScrollBar()->sizeHint().width());
            height = maximumHeight;
        }
        setFixedSize(width, height);
    }
};

// A window with a message, line edits and OK / Cancel; OK is the default button. Its size is
// bound to the screen, with the message wrapped, so its buttons stay in reach.
class Window : public QDialog {
  public:
    explicit Window(const QString& title, const QString& message) {
        setWindowTitle(title);
        layout_ = new QVBoxLayout(this);
        if (!message.isEmpty()) {
            message_ = new Message(message, this);
            layout_->addWidget(message_);
        }
    }
    // Before the window shows: the message's width and height from the screen's free area.
    void showEvent(QShowEvent* event) override {
        const QScreen* screen = this->screen();
        const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
        // Room for a frame the window manager adds around the window.
        const QSize room = area.size() - QSize(kFrameRoom, kFrameRoom);
        if (message_ != nullptr) {
            const QMargins margins = layout_->contentsMargins();
            const int width = std::min(kMessageWidth, room.width() - margins.left() - margins.right());
            message_->fit(width, QWIDGETSIZE_MAX);
            const int others = layout_->sizeHint().height() - message_->height();
            message_->fit(width, std::max(2 * message_->fontMetrics().height(), room.height() - others));
        }
        setMaximumSize(room);
        adjustSize();
        QDialog::showEvent(event);
    }
    QLineEdit* field(const QString& label, bool secret) {
        layout_->addWidget(new QLabel(label, this));
        auto* edit = new QLineEdit(this);
        if (secret) edit->setEchoMode(QLineEdit::Password);
        edit->setObjectName(label);
        layout_->addWidget(edit);
        if (first_ == nullptr) first_ = edit;
        return edit;
    }
    void buttons(bool cancel = true) {
        auto* box = new QDialogButtonBox(
            QDialogButtonBox::Ok | (cancel ? QDialogButtonBox::Cancel : QDialogButtonBox::NoButton), this);
        box->button(QDialogButtonBox::Ok)->setDefault(true);
        connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout_->addWidget(box);
        if (first_ != nullptr) first_->setFocus();
    }
    // A count-down in the window; when it ends, the window closes with kTimedOut.
    void countDown(int seconds, const QString& text) {
        if (seconds <= 0) return;
        left_ = seconds;
        auto* label = new QLabel(this);
        layout_->addWidget(label);
        auto* timer = new QTimer(this);
        auto tick = [this, label, text] {
            label->setText(text.arg(left_));
            if (left_-- <= 0) done(kTimedOut);
        };
        tick();
        connect(timer, &QTimer::timeout, this, tick);
        timer->start(1000);
    }

  private:
    static constexpr int kMessageWidth = 420;
    static constexpr int kFrameRoom = 40;
    QVBoxLayout* layout_;
    Message* message_ = nullptr;
    QLineEdit* first_ = nullptr;
    int left_ = 0;
};

// wxTestPass "1024" language [title info] (title and information line in hexadecimal).
int password(const QStringList& args) {
    if (args.size() < 2) return answer(code(kBadArgument) + ",");
    QString title = QStringLiteral("Password");
    QString info = QStringLiteral("Type the password of the certificate file.");
    if (args.size() >= 4) {
        QByteArray t;
        QByteArray i;
        if (!fromHex(args[2], t) || !fromHex(args[3], i)) return answer(code(kBadArgument) + ",");
        title = QString::fromUtf8(t);
        info = QString::fromUtf8(i);
    }
    Window w(title, info);
    QLineEdit* edit = w.field(QStringLiteral("Password"), true);
    w.buttons();
    int result = w.exec();
    if (result != QDialog::Accepted) return answer(code(kCancelled) + ",");
    return answer("0," + edit->text().toLatin1().toStdString());
}

// wxTestSelectFile caption language (caption in hexadecimal): the chosen path's UTF-8 bytes
// in hexadecimal.
int selectFile(const QStringList& args) {
    QByteArray caption;
    if (args.isEmpty() || !fromHex(args[0], caption)) return answer(code(kBadArgument));
    QString start = QDir::homePath() + QStringLiteral("/Desktop");
    if (!QDir(start).exists()) start = QDir::homePath();
    // Our own dialog, not the desktop's: the same window under every desktop and under test.
    QString path = QFileDialog::getOpenFileName(nullptr, QString::fromUtf8(caption), start,
                                                QStringLiteral("All files (*)"), nullptr,
                                                QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return answer(code(kCancelled));
    return answer("0," + encodeHexArgument(path.toUtf8()));
}

// wxTestCHPass "6209" language: the current and the new PIN, the new one typed twice.
int changePin(const QStringList&) {
    Window w(QStringLiteral("Change PIN"), QStringLiteral("Type the current PIN and the new PIN twice."));
    QLineEdit* current = w.field(QStringLiteral("Current PIN"), true);
    QLineEdit* fresh = w.field(QStringLiteral("New PIN"), true);
    QLineEdit* again = w.field(QStringLiteral("New PIN again"), true);
    w.buttons();
    if (w.exec() != QDialog::Accepted) return answer(code(kCancelled) + ",,");
    if (fresh->text() != again->text()) return answer(code(kPinMismatch) + ",,");
    return answer("0," + current->text().toLatin1().toStdString() + "," +
                  fresh->text().toLatin1().toStdString());
}

// wxTestCaptcha alphabet language: the user copies the shown digits.
int captcha(const QStringList&) {
    QString digits;
    for (int i = 0; i < 4; ++i) digits += QChar('0' + QRandomGenerator::global()->bounded(10));
    Window w(QStringLiteral("Captcha"), QStringLiteral("Type the digits shown: ") + digits);
    QLineEdit* typed = w.field(QStringLiteral("Digits"), false);
    w.buttons();
    if (w.exec() != QDialog::Accepted) return answer(code(kCancelled));
    return answer(code(typed->text() == digits ? kOk : kCaptchaWrong));
}

// wxTestShowTip seconds number: a tip shown until OK or the count-down ends.
int showTip(const QStringList& args) {
    const int seconds = args.value(0).toInt();
    Window w(QStringLiteral("Tip"),
             QStringLiteral("Tip %1: follow the instructions of your bank's page.").arg(args.value(1)));
    w.countDown(seconds, QStringLiteral("This tip closes in %1 s."));
    w.buttons(false);
    int result = w.exec();
    return answer(code(result == QDialog::Accepted ? kOk : result == kTimedOut ? kTimedOut : kCancelled));
}

// wxTestDeviceDetect seconds language: the card must leave its reader and come back in time.
int deviceDetect(const QStringList& args) {
    bool number = false;
    const int seconds = args.value(0).toInt(&number);
    if (!number || seconds <= 0) return answer(code(kBadArgument));
    Window w(QStringLiteral("Re-insert card"),
             QStringLiteral("Remove your card from the reader, then insert it again."));
    w.countDown(seconds, QStringLiteral("Time left: %1 s"));
    w.buttons(true);
    bool removed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &w, [&] {
        const bool present = DetectCardStatus(nullptr) == KVSC_OK;
        if (!present) removed = true;
        if (removed && present) w.done(kReinserted);
    });
    poll.start(500);
    int result = w.exec();
    // The card helper prints whole lines of its own: the answer comes last.
    return answer(code(result == kReinserted ? kOk : result == kTimedOut ? kTimedOut : kCancelled));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return 0;
    const QString word = args.takeFirst();
    const std::pair<const char*, std::function<int(const QStringList&)>> commands[] = {
        {"wxTestPass", password},   {"wxTestSelectFile", selectFile}, {"wxTestCHPass", changePin},
        {"wxTestCaptcha", captcha}, {"wxTestShowTip", showTip},       {"wxTestDeviceDetect", deviceDetect},
    };
    for (const auto& [name, run] : commands)
        if (word == QLatin1String(name)) return run(args);
    // A word we do not know: no output, which the callers read as no answer.
    return 0;
}
