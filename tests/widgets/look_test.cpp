// The live windows as the customer sees them, built in this process on a private X server with
// the program's own start-up: every label and button text fits its box, the captcha field has
// the keyboard, and the transaction text is rich, sealed against outside resources and whole.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Captcha.h"
#include "DialogLook.h"
#include "GenerateTac.h"
#include "Language.h"
#include "PcscRig.h"
#include "QtWait.h"
#include "SelectCert.h"
#include "SelectFile.h"
#include "VirtualCard.h"
#include "XRig.h"
#include "password_nokb.h"
#include "replugview.h"
#include "showreader.h"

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
    std::unique_ptr<KalmoraRig::XServer> server;

  private:
    int argc = 1;
    char name[16] = "look_test";
    char* argv[2] = {name, nullptr};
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

// ---- Names cut with an ellipsis and focus in sight, driven by real key presses ----

using KalmoraRig::pumpUntil;

// Presses keys on the X server into the window, as a person at the keyboard would.
bool press(QWidget* window, const std::string& keys) {
    return environment->server->key(std::to_string(window->winId()), keys);
}

QImage lookOf(QWidget* widget) {
    return widget->grab().toImage();
}

// Each Tab press from where the window starts moves the keyboard to a widget that then looks
// different, until the stops come round again.
void expectEveryTabStopMarked(QWidget* window, const std::string& name) {
    ASSERT_TRUE(pumpUntil(name + " has the keys", [&] { return QApplication::focusWidget() != nullptr; }));
    QWidget* first = QApplication::focusWidget();
    std::set<QWidget*> seen{first};
    for (int step = 1; step <= 8; ++step) {
        QWidget* before = QApplication::focusWidget();
        const QImage was = lookOf(window);
        ASSERT_TRUE(press(window, "Tab"));
        const std::string where = name + " press " + std::to_string(step);
        ASSERT_TRUE(
            pumpUntil(where + " moves the focus", [&] { return QApplication::focusWidget() != before; }));
        QWidget* now = QApplication::focusWidget();
        if (now == first || seen.count(now)) break;
        seen.insert(now);
        EXPECT_NE(now, window) << where << ": the window itself takes the keys, with no mark";
        if (now == window) continue;
        const QRect area(now->mapTo(window, QPoint(0, 0)), now->size());
        EXPECT_TRUE(pumpUntil(where + " shows the focus on " + now->metaObject()->className(),
                              [&] { return lookOf(window).copy(area) != was.copy(area); }));
    }
    EXPECT_GE(seen.size(), 3u) << name;
}

TEST(WidgetFit, CaptchaTabStopsShowTheirFocus) {
    setLanguage("english");
    Captcha captcha;
    captcha.setParameters("0123456789", true, true);
    present(&captcha);
    expectEveryTabStopMarked(&captcha, "captcha");
}

// The captcha-and-password window opens on the captcha field, with the keyboard.
TEST(WidgetFit, CaptchaPasswordStartsOnItsField) {
    for (const char* word : kLanguages) {
        setLanguage(word);
        CaptchaPass window;
        window.setParameters("0123456789", false, false);
        present(&window);
        ASSERT_TRUE(pumpUntil(std::string(word) + " window has the keys",
                              [&] { return QApplication::focusWidget() != nullptr; }));
        EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "lineEdit_captcha") << word;
        expectEveryTabStopMarked(&window, std::string("captcha and password ") + word);
    }
}

// Two readers whose long names differ only at the end look different in the chooser's box.
TEST(WidgetFit, LongReaderNamesTellApart) {
    char list[] =
        "Virtual PCD 00 00 Very Long Vendor Name Card Reader Interface 01;"
        "Virtual PCD 00 00 Very Long Vendor Name Card Reader Interface 02";
    getshowreader(list);
    setLanguage("english");
    showreader window;
    present(&window);
    auto* combo = window.findChild<QComboBox*>(QStringLiteral("comboBox"));
    ASSERT_NE(combo, nullptr);
    combo->setFocus();
    const QImage first = lookOf(combo);
    ASSERT_TRUE(press(&window, "Down"));
    ASSERT_TRUE(pumpUntil("Down picks the second reader", [&] { return combo->currentIndex() == 1; }));
    EXPECT_TRUE(pumpUntil("the second name looks different", [&] { return lookOf(combo) != first; }));
    EXPECT_EQ(combo->itemData(1, Qt::ToolTipRole).toString().toStdString(),
              "Virtual PCD 00 00 Very Long Vendor Name Card Reader Interface 02");
}

// Both certificate choosers keep every column in view: dates and numbers whole, a holder name
// too long for the rest cut (and whole as a tool tip).
TEST(WidgetFit, CertificateColumnsShareTheTable) {
    const std::string holder = "Chen Mei-Ling, Example Commercial Bank Co. Ltd., Main Street Branch Office";
    std::string list = holder + "]0A1B2C3D]2023/01/01]2026/01/01[Lee]0C2D]2023/02/01]2026/02/01";
    getcertdata(list.data(), 2, QString());
    getcertdata2(list.data(), 2);
    setLanguage("big5");
    SelectCert chooser;
    SelectCert_Yarl yarl;
    for (QMainWindow* window : {static_cast<QMainWindow*>(&chooser), static_cast<QMainWindow*>(&yarl)}) {
        present(window);
        QAbstractItemView* table = window->findChild<QTableView*>(QStringLiteral("tableView"));
        ASSERT_NE(table, nullptr);
        const std::string name = window->objectName().toStdString();
        EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0) << name << ": columns out of view";
        const int nameColumns = window == &chooser ? 1 : 2;
        for (int column = nameColumns; column < 4; ++column)
            EXPECT_GE(static_cast<QTableView*>(table)->columnWidth(column), table->sizeHintForColumn(column))
                << name << " column " << column;
        EXPECT_LT(static_cast<QTableView*>(table)->columnWidth(0), table->sizeHintForColumn(0))
            << name << ": the fixture's name fits";
        EXPECT_EQ(table->model()->index(0, 0).data(Qt::ToolTipRole).toString().toStdString(), holder) << name;
    }
}

}  // namespace
