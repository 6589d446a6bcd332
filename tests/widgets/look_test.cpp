// The live windows as the customer sees them, built in this process on a private X server with
// the program's own start-up: every label and button text fits its box, the captcha field has
// the keyboard, and the transaction text is rich, sealed against outside resources and whole.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Captcha.h"
#include "DialogLook.h"
#include "GenerateTac.h"
#include "Language.h"
#include "PcscRig.h"
#include "SelectFile.h"
#include "VirtualCard.h"
#include "XRig.h"
#include "password_nokb.h"
#include "replugview.h"

namespace {

// One X server, one application and one pcscd for the whole binary, as one dialog process
// has one application.
class LookEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string why;
        pcscReady = KalmoraRig::enterPcscNamespace(why);
        if (pcscReady) {
            pcscd = std::make_unique<KalmoraRig::Pcscd>();
            pcscReady = pcscd->running();
        }
        server = std::make_unique<KalmoraRig::XServer>();
        ASSERT_TRUE(server->running());
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No window here draws with OpenGL; a GL driver would leave memory the leak check
        // cannot tell from ours when it is unloaded.
        setenv("QT_XCB_GL_INTEGRATION", "none", 1);
        prepareDialogText();
        app = std::make_unique<QApplication>(argc, argv);
        setDialogDefaultFont();
        markButtonFocus();
    }
    void TearDown() override {
        app.reset();
        server.reset();
        pcscd.reset();
    }

    bool pcscReady = false;
    std::unique_ptr<KalmoraRig::Pcscd> pcscd;

  private:
    int argc = 1;
    char name[16] = "look_test";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<KalmoraRig::XServer> server;
    std::unique_ptr<QApplication> app;
};
auto* const environment =
    static_cast<LookEnvironment*>(::testing::AddGlobalTestEnvironment(new LookEnvironment));

void settle(int milliseconds = 300) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Shows the window as the program does and lets it paint.
void present(QWidget* window) {
    presentWindow(window);
    settle();
}

bool looksRich(const QLabel* label) {
    return label->textFormat() == Qt::RichText ||
           (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
}

// Lines beyond the first must fit the box's height; a single line is centred and its glyphs
// show even where its leading is trimmed.
bool linesFit(int lines, int lineSpacing, int height) {
    return lines <= 1 || lines * lineSpacing <= height + 4;
}

// Why a label's text does not fit its box, or "".
std::string labelOverflow(const QLabel* label) {
    const QRect box = label->contentsRect();
    const int spacing = label->fontMetrics().lineSpacing();
    if (label->wordWrap() || looksRich(label)) {
        QTextDocument document;
        document.setDefaultFont(label->font());
        document.setDocumentMargin(0);
        if (looksRich(label))
            document.setHtml(label->text());
        else
            document.setPlainText(label->text());
        document.setTextWidth(box.width());
        if (document.idealWidth() > box.width() + 0.5) return "a word is wider than the box";
        int lines = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
            lines += block.layout()->lineCount();
        if (!linesFit(lines, spacing, box.height())) return "wraps to " + std::to_string(lines) + " lines";
        return "";
    }
    const QStringList lines = label->text().split(QLatin1Char('\n'));
    for (const QString& line : lines)
        if (label->fontMetrics().horizontalAdvance(line) > box.width())
            return std::to_string(label->fontMetrics().horizontalAdvance(line)) + " px wide";
    if (!linesFit(lines.size(), spacing, box.height())) return "lines need more height";
    return "";
}

// Every visible label and button of the window whose text is cut, with the reason.
std::vector<std::string> cutTexts(QWidget* window) {
    std::vector<std::string> found;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty()) continue;
        std::string why = labelOverflow(label);
        if (!why.empty()) found.push_back(label->text().toStdString() + ": " + why);
    }
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty()) continue;
        // Room for the style's margins on both sides.
        const int needed = button->fontMetrics().horizontalAdvance(button->text()) + 6;
        if (needed > button->width())
            found.push_back(button->text().toStdString() + ": needs " + std::to_string(needed) + " of " +
                            std::to_string(button->width()) + " px");
    }
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

void setLanguage(const char* word) {
    std::string copy = word;
    setLanguange(copy.data());
}

const char* const kLanguages[] = {"big5", "gb", "english", "japanese"};

// The adapter's title and content of the card PIN window.
TEST(WidgetLook, PlainPasswordWindowShowsItsTexts) {
    password_nokb window;
    window.setPassTitle("請輸入密碼");
    window.setContent("請輸入卡片密碼");
    present(&window);
    EXPECT_TRUE(cutTexts(&window).empty()) << joined(cutTexts(&window));
}

TEST(WidgetLook, FileChoosersShowTheirTexts) {
    SelectFile window;
    present(&window);
    EXPECT_TRUE(cutTexts(&window).empty()) << joined(cutTexts(&window));

    // The open-file dialog of the direct mode, looked at while it waits for the user.
    std::vector<std::string> cut;
    bool seen = false;
    QTimer::singleShot(500, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(top);
            if (dialog == nullptr || !dialog->isVisible()) continue;
            seen = true;
            cut = cutTexts(dialog);
            dialog->reject();
        }
    });
    EXPECT_EQ(askPfxFile(), QString());
    EXPECT_TRUE(seen);
    EXPECT_TRUE(cut.empty()) << joined(cut);
}

// Both prompts of the re-plug window in every language: insert with no card, pull out with
// a card in the reader when the window opens.
TEST(WidgetLook, ReplugPromptsFitInEveryLanguage) {
    if (!environment->pcscReady) GTEST_SKIP() << "no pcscd in a private namespace";
    getcounttime(60);
    for (bool withCard : {false, true}) {
        std::unique_ptr<KalmoraRig::VirtualCard> card;
        if (withCard) {
            KalmoraRig::VirtualCard::Options options;
            options.script = "00A4* 9000\n";
            card = std::make_unique<KalmoraRig::VirtualCard>(options);
            ASSERT_TRUE(card->running());
        }
        for (const char* word : kLanguages) {
            setLanguage(word);
            replugview window;
            present(&window);
            EXPECT_TRUE(cutTexts(&window).empty())
                << word << (withCard ? " pull out" : " insert") << joined(cutTexts(&window));
        }
    }
}

TEST(WidgetLook, CaptchaTextsFitAndTheFieldHasTheKeyboard) {
    for (const char* word : kLanguages) {
        setLanguage(word);
        Captcha window;
        window.setParameters("0123456789", true, true);
        present(&window);
        EXPECT_TRUE(cutTexts(&window).empty()) << word << joined(cutTexts(&window));
        EXPECT_TRUE(qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr) << word;
    }
}

class TransactionLook : public ::testing::Test {
  protected:
    // The window with the text, shown; its text box.
    QTextEdit* open(const std::string& text) {
        content_ = text;
        getcontent(content_.data());
        window_ = std::make_unique<GenerateTac>();
        window_->countdown = 30;
        present(window_.get());
        return window_->findChild<QTextEdit*>(QStringLiteral("label"));
    }
    std::unique_ptr<GenerateTac> window_;

  private:
    std::string content_;
};

TEST_F(TransactionLook, MarkupIsShownFormattedAndWhole) {
    QTextEdit* text = open(
        "<b>轉帳交易</b><br>轉出帳號：012-3456-7890123<br>轉入帳號：808-1234-5678901<br>金額：NT$ 12,345<br>"
        "手續費：NT$ 15<br>備註：房租 2026 年 1 月");
    ASSERT_NE(text, nullptr);
    const QString shown = text->document()->toPlainText();
    EXPECT_FALSE(shown.contains(QLatin1String("<b>"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("房租 2026 年 1 月"))) << shown.toStdString();
    EXPECT_TRUE(text->document()->begin().begin().fragment().charFormat().font().bold());
    // Nothing to scroll to: the last line is in view.
    EXPECT_EQ(text->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(cutTexts(window_.get()).empty()) << joined(cutTexts(window_.get()));
}

TEST_F(TransactionLook, PlainTextKeepsItsLineBreaksAndLongTextScrolls) {
    QTextEdit* text = open("A < B\nsecond line");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->document()->toPlainText(), QStringLiteral("A < B\nsecond line"));

    std::string longText;
    for (int i = 1; i <= 40; ++i) longText += "第 " + std::to_string(i) + " 行<br>";
    text = open(longText);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(text->verticalScrollBar()->maximum(), 0);
    text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
    const QTextBlock last = text->document()->lastBlock().previous();
    const QRectF lastLine = text->document()->documentLayout()->blockBoundingRect(last);
    EXPECT_LE(lastLine.bottom() - text->verticalScrollBar()->value(), text->viewport()->height());
}

// Markup names pictures in a file and on the network; only the program's own may load.
TEST_F(TransactionLook, TextLoadsNoOutsideResource) {
    const std::string file = testing::TempDir() + "look_test_picture.png";
    QImage red(40, 40, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString(file)));
    QTextEdit* text = open("<img src=\"" + file + "\"><img src=\"file://" + file +
                           "\"><img src=\"http://127.0.0.1:9/x.png\"><img src=\"qrc:/btn_c.bmp\">");
    ASSERT_NE(text, nullptr);
    QTextDocument* document = text->document();
    auto picture = [document](const QUrl& url) {
        return qvariant_cast<QImage>(document->resource(QTextDocument::ImageResource, url));
    };
    const QString path = QString::fromStdString(file);
    for (const QUrl& outside : {QUrl(path), QUrl::fromLocalFile(path), QUrl("http://127.0.0.1:9/x.png")})
        EXPECT_NE(picture(outside).size(), QSize(40, 40)) << outside.toString().toStdString();
    EXPECT_EQ(picture(QUrl("qrc:/btn_c.bmp")).size(), QSize(64, 21))
        << "the check would pass for a document that loads nothing at all";
    std::remove(file.c_str());
}

TEST_F(TransactionLook, InstructionsFit) {
    open("ABC");
    EXPECT_TRUE(cutTexts(window_.get()).empty()) << joined(cutTexts(window_.get()));
}

}  // namespace
