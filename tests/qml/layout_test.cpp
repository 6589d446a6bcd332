// The QML program's live windows loaded in this process under a private X server, as the
// program loads them (same documents, same font setting): every text inside its window and every
// label inside its key, the transaction text scrollable to its last line, Tab reaching every key
// with a change of its pixels, and the widget captcha's buttons wide enough for their labels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QThread>
#include <QtQml>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Captcha.h"
#include "DialogLook.h"
#include "Language.h"
#include "QtWait.h"
#include "XRig.h"
#include "backend.h"
#include "markup.h"
#include "read.h"
#include "sendpassword.h"

namespace {

// Qt's platform libraries (D-Bus, GL drivers unloaded at exit) leak on threads of their own,
// outside our code; as the rig runs the dialog programs, this binary runs without the leak
// check (memory errors still count): it starts itself again with the check off.
const bool leakCheckOff = [] {
    const char* options = std::getenv("ASAN_OPTIONS");
    if (!options || !std::strstr(options, "detect_leaks=1")) return true;
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(file, word, '\0');) words.push_back(word);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string changed = options;
    changed.replace(changed.find("detect_leaks=1"), 14, "detect_leaks=0");
    setenv("ASAN_OPTIONS", changed.c_str(), 1);
    execv("/proc/self/exe", argv.data());
    return false;
}();

// One X server and one application for the whole run: Qt allows one application per process.
class QtEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        server = std::make_unique<KalmoraRig::XServer>();
        ASSERT_TRUE(server->running());
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        prepareDialogText();
        static int argc = 1;
        static char name[] = "KvMess_qt";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        setDialogDefaultFont();
        qmlRegisterType<BackEnd>("io.qt.backend", 1, 0, "BackEnd");
        qmlRegisterType<SendPassword>("io.qt.sendpassword", 1, 0, "SendPassword");
        qmlRegisterType<ReadFile>("io.qt.readfile", 1, 0, "ReadFile");
    }
    void TearDown() override {
        application.reset();
        server.reset();
    }
    std::unique_ptr<KalmoraRig::XServer> server;
    std::unique_ptr<QApplication> application;
};
QtEnvironment* const environment =
    static_cast<QtEnvironment*>(testing::AddGlobalTestEnvironment(new QtEnvironment));

// What the adapter sends for a transfer, with markup, longer than either box holds.
const char* const kTransfer =
    "<b>轉帳交易</b><br>轉出帳號：012-3456-7890123<br>轉入帳號：<font color=\"red\">700-0001234567</font>"
    "<br>金額：TWD 1,234,567.00<br>手續費：15<br>備註：房租十二月份<br>交易序號：20261227-000123"
    "<br>交易時間：2026/12/27 10:11:12<br>收款人戶名：測試<br>收款人銀行：測試銀行東西南北路分行"
    "<br>參考手續費：0.00<br>付款日期：2026.12.27<br>測試行1<br>測試行2<br>測試行3<br>LAST-LINE";

void settle(int milliseconds = 300) {
    for (int i = 0; i < milliseconds / 20; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
}

struct Loaded {
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

Loaded load(const char* url, const char* language, const char* transfer = kTransfer) {
    KvQBHO_setLanguage(language);
    getcontent(styledTransactionText(transfer));
    Loaded l;
    l.engine = std::make_unique<QQmlApplicationEngine>();
    l.engine->load(QUrl(QString::fromLatin1(url)));
    if (!l.engine->rootObjects().isEmpty())
        l.window = qobject_cast<QQuickWindow*>(l.engine->rootObjects().first());
    if (l.window) {
        presentWindow(l.window);
        settle();
    }
    return l;
}

void walk(QQuickItem* item, std::vector<QQuickItem*>& into) {
    into.push_back(item);
    for (QQuickItem* child : item->childItems()) walk(child, into);
}
std::vector<QQuickItem*> itemsOf(QQuickWindow* window) {
    std::vector<QQuickItem*> items;
    walk(window->contentItem(), items);
    return items;
}
bool shown(QQuickItem* item) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0) return false;
    return true;
}
QQuickItem* ancestorInheriting(QQuickItem* item, const char* className) {
    for (QQuickItem* i = item->parentItem(); i; i = i->parentItem())
        if (i->inherits(className)) return i;
    return nullptr;
}

// The rectangle a text's glyphs take, by its alignment, in window coordinates.
QRectF paintedRect(QQuickItem* text) {
    const qreal w = text->width(), h = text->height();
    const qreal cw = text->property("contentWidth").toReal();
    const qreal ch = text->property("contentHeight").toReal();
    const int h_align = text->property("effectiveHorizontalAlignment").toInt();
    const int v_align = text->property("verticalAlignment").toInt();
    const qreal x = (h_align & Qt::AlignHCenter) ? (w - cw) / 2 : (h_align & Qt::AlignRight) ? w - cw : 0;
    const qreal y = (v_align & Qt::AlignVCenter) ? (h - ch) / 2 : (v_align & Qt::AlignBottom) ? h - ch : 0;
    return text->mapRectToScene(QRectF(x, y, cw, ch));
}

const char* const kLanguages[] = {"default", "gb", "english", "japanese"};

// The windows the adapters start.
const char* const kLiveWindows[] = {"qrc:/Rendwick/PassWord.qml",
                                    "qrc:/Rendwick/Replug.qml",
                                    "qrc:/Rendwick/Replug2.qml",
                                    "qrc:/ReplugView/main.qml",
                                    "qrc:/ReplugView/onlyinsert.qml",
                                    "qrc:/changepassword/CHPass_keyboard.qml",
                                    "qrc:/changepassword/changepasswordnotime.qml"};

TEST(QmlLayout, EveryTextInsideItsWindowAndEveryLabelInsideItsKey) {
    for (const char* url : kLiveWindows) {
        for (const char* language : kLanguages) {
            Loaded l = load(url, language);
            ASSERT_NE(l.window, nullptr) << url;
            const QRectF window(0, 0, l.window->width(), l.window->height());
            for (QQuickItem* item : itemsOf(l.window)) {
                if (!item->inherits("QQuickText") || !shown(item)) continue;
                const QString text = item->property("text").toString();
                if (text.trimmed().isEmpty()) continue;
                // A scrolled box shows the rest of its text on the way (tested below).
                if (ancestorInheriting(item, "QQuickFlickable")) continue;
                const QRectF painted = paintedRect(item);
                const std::string where =
                    std::string(url) + " " + language + " \"" + text.toStdString() + "\"";
                EXPECT_TRUE(window.adjusted(-1, -1, 1, 1).contains(painted))
                    << where << " runs out of the window";
                const bool label = ancestorInheriting(item, "QQuickAbstractButton") != nullptr;
                const bool wrapped = item->property("wrapMode").toInt() != 0;
                if (label || wrapped) {
                    EXPECT_LE(item->property("contentWidth").toReal(), item->width() + 1)
                        << where << " is cut";
                }
            }
        }
    }
}

TEST(QmlLayout, TransactionTextScrollsToItsLastLine) {
    for (const char* url : {"qrc:/Rendwick/Replug.qml", "qrc:/generateTag2/generatetag.qml"}) {
        Loaded l = load(url, "default");
        ASSERT_NE(l.window, nullptr) << url;
        QQuickItem* box = nullptr;
        for (QQuickItem* item : itemsOf(l.window))
            if (item->inherits("QQuickFlickable")) box = item;
        ASSERT_NE(box, nullptr) << url;
        const qreal height = box->height();
        ASSERT_GT(box->property("contentHeight").toReal(), height)
            << url << ": the fixture fits; make it longer";
        // The markup is drawn, not shown as tags.
        for (QQuickItem* item : itemsOf(l.window)) {
            if (item->inherits("QQuickText") && ancestorInheriting(item, "QQuickFlickable")) {
                EXPECT_EQ(item->property("text").toString().indexOf(QLatin1String("&lt;b&gt;")), -1) << url;
            }
        }
        box->forceActiveFocus();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_End, Qt::NoModifier);
        QCoreApplication::sendEvent(l.window, &press);
        QCoreApplication::sendEvent(l.window, &release);
        settle(100);
        EXPECT_GE(box->property("contentY").toReal() + height, box->property("contentHeight").toReal() - 1)
            << url << ": the last line stays below the box";
    }
}

// Windows reached with Tab: every key and button takes the focus once and looks different then.
TEST(QmlLayout, TabReachesEveryButtonWithAVisibleChange) {
    const char* const windows[] = {"qrc:/main.qml",
                                   "qrc:/123/password2.qml",
                                   "qrc:/passwordnokeyboard/main2.qml",
                                   "qrc:/Pellor_TestPass/password.qml",
                                   "qrc:/Rendwick/PassWord.qml",
                                   "qrc:/Rendwick/Replug.qml",
                                   "qrc:/Rendwick/Replug2.qml",
                                   "qrc:/ReplugView/main.qml",
                                   "qrc:/changepassword/CHPass_keyboard.qml",
                                   "qrc:/changepassword/changepasswordnotime.qml"};
    for (const char* url : windows) {
        Loaded l = load(url, "english");
        ASSERT_NE(l.window, nullptr) << url;
        std::set<QQuickItem*> buttons, reached;
        for (QQuickItem* item : itemsOf(l.window))
            if (item->inherits("QQuickAbstractButton") && shown(item) && item->isEnabled())
                buttons.insert(item);
        ASSERT_FALSE(buttons.empty()) << url;
        for (size_t step = 0; step < buttons.size() + 8; ++step) {
            const QImage before = l.window->grabWindow();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
            QCoreApplication::sendEvent(l.window, &press);
            QCoreApplication::sendEvent(l.window, &release);
            settle(60);
            QQuickItem* focused = l.window->activeFocusItem();
            if (!focused || !buttons.count(focused) || reached.count(focused)) continue;
            reached.insert(focused);
            const QImage after = l.window->grabWindow();
            const QRect area = focused->mapRectToScene(QRectF(0, 0, focused->width(), focused->height()))
                                   .toAlignedRect()
                                   .intersected(before.rect());
            EXPECT_NE(before.copy(area), after.copy(area))
                << url << ": no visible focus on the key at " << area.x() << "," << area.y();
        }
        EXPECT_EQ(reached.size(), buttons.size()) << url << ": Tab misses keys";
    }
}

TEST(QmlLayout, CaptchaButtonsHoldTheirLabels) {
    for (const char* language : kLanguages) {
        KvQBHO_setLanguage(language);
        Captcha dialog;
        dialog.setParameters("0123456789", true, false);
        dialog.show();
        settle(100);
        const auto buttons = dialog.findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), 3);
        for (QPushButton* b : buttons)
            EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()) + 8, b->width())
                << language << " \"" << b->text().toStdString() << "\"";
        // The field holds the focus when the window opens.
        EXPECT_TRUE(dialog.focusWidget() && dialog.focusWidget()->inherits("QLineEdit")) << language;
        dialog.close();
    }
}

// ---- The live windows' texts whole and their focus in sight, driven by real key presses ----

using KalmoraRig::pumpUntil;

// Presses keys on the X server into the window, as a person at the keyboard would.
bool press(QQuickWindow* window, const std::string& keys) {
    return environment->server->key(std::to_string(window->winId()), keys);
}

// The scrolled box of transaction text and the text in it.
QQuickItem* transactionBox(QQuickWindow* window) {
    for (QQuickItem* item : itemsOf(window))
        if (item->inherits("QQuickFlickable")) return item;
    return nullptr;
}
QQuickItem* textIn(QQuickItem* box) {
    std::vector<QQuickItem*> items;
    walk(box, items);
    for (QQuickItem* item : items)
        if (item->inherits("QQuickText")) return item;
    return nullptr;
}

// A transfer as a bank sends it, ten lines, in English and in Chinese.
const char* const kTenLineTransfers[][2] = {
    {"english",
     "<b>Transfer</b><br>From account: 012-3456-7890123<br>To account: 700-0001234567<br>Payee: Chen Mei-Ling"
     "<br>Amount: TWD 1,234,567.00<br>Fee: TWD 15.00<br>Note: December rent<br>Reference: 20261227-000123"
     "<br>Date: 2026/12/27 10:11:12<br>Bank: Example Bank, Main St."},
    {"default",
     "<b>轉帳交易</b><br>轉出帳號：012-3456-7890123<br>轉入帳號：700-0001234567<br>收款人戶名：陳美玲"
     "<br>金額：TWD 1,234,567.00<br>手續費：15<br>備註：房租十二月份<br>交易序號：20261227-000123"
     "<br>交易時間：2026/12/27 10:11:12<br>收款人銀行：測試銀行東西南北路分行"},
};

// The card re-plug confirmation shows a typical transfer whole, amount and payee included, with
// nothing drawn over it; a longer one scrolls by the arrow and End keys.
TEST(QmlFit, ReplugTransferReadsWithoutScrolling) {
    for (const auto& transfer : kTenLineTransfers) {
        Loaded l = load("qrc:/Rendwick/Replug.qml", transfer[0], transfer[1]);
        ASSERT_NE(l.window, nullptr);
        QQuickItem* box = transactionBox(l.window);
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->property("overflows").toBool())
            << transfer[0] << ": " << box->property("contentHeight").toReal() << " px of text in a box of "
            << box->height();
        const QRectF area = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
        EXPECT_TRUE(QRectF(0, 0, l.window->width(), l.window->height()).contains(area)) << transfer[0];
        // The card picture (shown once a reader answers) and the other texts keep beside it.
        for (QQuickItem* item : itemsOf(l.window)) {
            const bool picture =
                item->inherits("QQuickImage") && item->width() < l.window->width() && item->height() > 10;
            const bool text = item->inherits("QQuickText") && !ancestorInheriting(item, "QQuickFlickable") &&
                              !ancestorInheriting(item, "QQuickAbstractButton") && shown(item);
            if (!picture && !text) continue;
            const QRectF other = picture ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
                                         : paintedRect(item);
            EXPECT_FALSE(area.intersects(other))
                << transfer[0] << ": "
                << (picture ? "picture" : item->property("text").toString().toStdString())
                << " over the transfer";
        }
    }

    Loaded l = load("qrc:/Rendwick/Replug.qml", "english");
    ASSERT_NE(l.window, nullptr);
    QQuickItem* box = transactionBox(l.window);
    ASSERT_TRUE(box->property("overflows").toBool()) << "the long fixture fits; make it longer";
    ASSERT_TRUE(pumpUntil("the box has the keys", [&] { return l.window->activeFocusItem() == box; }));
    ASSERT_TRUE(press(l.window, "Down"));
    EXPECT_TRUE(pumpUntil("Down scrolls", [&] { return box->property("contentY").toReal() > 0; }));
    ASSERT_TRUE(press(l.window, "End"));
    EXPECT_TRUE(pumpUntil("End shows the last line", [&] {
        return box->property("contentY").toReal() + box->height() >=
               box->property("contentHeight").toReal() - 1;
    }));
}

// An account number written in groups, at the end of a line, moves to the next line whole: the
// blanks inside it are no place to break.
TEST(QmlFit, AccountNumbersStayWhole) {
    Loaded l = load("qrc:/Rendwick/Replug.qml", "english", "x");
    ASSERT_NE(l.window, nullptr);
    QQuickItem* box = transactionBox(l.window);
    QQuickItem* label = textIn(box);
    ASSERT_NE(label, nullptr);
    // Measured by the window's own text, as the dispatcher hands it over.
    auto show = [&](const QString& text) {
        box->setProperty("text", styledTransactionText(text.toUtf8()));
        QCoreApplication::processEvents();
        return label->property("lineCount").toInt();
    };
    const QString number = QStringLiteral("7000 0123 4567");
    show(number);
    const qreal numberWidth = label->property("contentWidth").toReal();
    // Words before the number until the line would end after its first group.
    QString line = QStringLiteral("To");
    while (show(line + QStringLiteral(" to 7000")) == 1 && line.size() < 400) line += QStringLiteral(" to");
    ASSERT_EQ(show(line + QStringLiteral(" 7000")), 1);
    ASSERT_EQ(show(line + QStringLiteral(" 7000 0123")), 2)
        << "no line ends inside the number here; change it";
    show(line);
    const qreal wordsWidth = label->property("contentWidth").toReal();
    EXPECT_EQ(show(line + QLatin1Char(' ') + number), 2);
    // The first line holds the words alone, the second the whole number.
    EXPECT_LE(label->property("contentWidth").toReal(), std::max(wordsWidth, numberWidth) + 1)
        << (line + QLatin1Char(' ') + number).toStdString();
}

// The count-down once its first tick wrote the seconds ("Remain：119 seconds", "剩餘：119秒").
QQuickItem* countDownOf(QQuickWindow* window) {
    static const QRegularExpression ticking(QStringLiteral("：[0-9]+"));
    for (QQuickItem* item : itemsOf(window))
        if (item->inherits("QQuickText") && shown(item) && !ancestorInheriting(item, "QQuickFlickable") &&
            ticking.match(item->property("text").toString()).hasMatch())
            return item;
    return nullptr;
}

bool hasHan(const QString& text) {
    for (QChar c : text)
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    return false;
}

// The account-tail confirmation in every language: its instruction lines, the count-down, the
// field and the transaction box lie apart and inside the window, and a Latin or Japanese
// window shows no Chinese instruction line.
TEST(QmlFit, TacInstructionsLieApart) {
    for (const char* url :
         {"qrc:/generateTag2/generatetag.qml", "qrc:/generateTag2/generatetag_replug.qml"}) {
        for (const char* language : kLanguages) {
            Loaded l = load(url, language);
            ASSERT_NE(l.window, nullptr);
            const std::string where = std::string(url) + " " + language;
            ASSERT_TRUE(pumpUntil(where + ": the count-down ticks", [&] { return countDownOf(l.window); }));
            struct Piece {
                QRectF area;
                std::string name;
            };
            std::vector<Piece> pieces;
            for (QQuickItem* item : itemsOf(l.window)) {
                if (!shown(item) || ancestorInheriting(item, "QQuickFlickable") ||
                    ancestorInheriting(item, "QQuickAbstractButton") ||
                    ancestorInheriting(item, "QQuickTextField"))
                    continue;
                if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty()) {
                    const QString text = item->property("text").toString();
                    pieces.push_back({paintedRect(item), text.toStdString()});
                    EXPECT_FALSE(item->property("truncated").toBool())
                        << where << " \"" << text.toStdString() << "\"";
                    if (std::strcmp(language, "english") == 0) {
                        EXPECT_FALSE(hasHan(text))
                            << where << ": Chinese line \"" << text.toStdString() << "\"";
                    }
                } else if (item->inherits("QQuickTextField") || item->inherits("QQuickFlickable")) {
                    pieces.push_back(
                        {item->mapRectToScene(QRectF(0, 0, item->width(), item->height())),
                         item->inherits("QQuickFlickable") ? "transaction box" : "account field"});
                }
            }
            const QRectF window(0, 0, l.window->width(), l.window->height());
            for (size_t i = 0; i < pieces.size(); ++i) {
                EXPECT_TRUE(window.contains(pieces[i].area))
                    << where << ": \"" << pieces[i].name << "\" runs out";
                for (size_t j = i + 1; j < pieces.size(); ++j)
                    EXPECT_FALSE(pieces[i].area.intersects(pieces[j].area))
                        << where << ": \"" << pieces[i].name << "\" over \"" << pieces[j].name << "\"";
            }
        }
    }
}

// From the window's start, each Tab press moves the keyboard to a stop that looks different
// then, until the stops come round again.
TEST(QmlFit, EveryTabStopShowsItsFocus) {
    for (const char* url :
         {"qrc:/Rendwick/Replug.qml", "qrc:/Rendwick/Replug2.qml", "qrc:/generateTag2/generatetag.qml"}) {
        Loaded l = load(url, "english");
        ASSERT_NE(l.window, nullptr);
        ASSERT_TRUE(
            pumpUntil(std::string(url) + " has the keys", [&] { return l.window->activeFocusItem(); }));
        QQuickItem* first = l.window->activeFocusItem();
        std::set<QQuickItem*> seen{first};
        for (int step = 1; step <= 8; ++step) {
            QQuickItem* before = l.window->activeFocusItem();
            const QImage was = l.window->grabWindow();
            ASSERT_TRUE(press(l.window, "Tab"));
            ASSERT_TRUE(pumpUntil(std::string(url) + " press " + std::to_string(step) + " moves the focus",
                                  [&] { return l.window->activeFocusItem() != before; }));
            QQuickItem* now = l.window->activeFocusItem();
            if (now == first || seen.count(now)) break;
            seen.insert(now);
            // The mark may lie just outside the stop's edge.
            const QRect area = now->mapRectToScene(QRectF(0, 0, now->width(), now->height()))
                                   .toAlignedRect()
                                   .adjusted(-4, -4, 4, 4)
                                   .intersected(was.rect());
            EXPECT_TRUE(pumpUntil(std::string(url) + " press " + std::to_string(step) +
                                      " shows the focus at " + std::to_string(area.x()) + "," +
                                      std::to_string(area.y()),
                                  [&] { return l.window->grabWindow().copy(area) != was.copy(area); }));
        }
        EXPECT_GE(seen.size(), 2u) << url;
    }
}

// The keypad's count-down in English shows its whole text inside the window.
TEST(QmlFit, KeypadCountDownWhole) {
    for (const char* language : kLanguages) {
        Loaded l = load("qrc:/main.qml", language);
        ASSERT_NE(l.window, nullptr);
        ASSERT_TRUE(pumpUntil(std::string(language) + ": the count-down ticks",
                              [&] { return countDownOf(l.window); }));
        QQuickItem* countDown = countDownOf(l.window);
        const std::string text = countDown->property("text").toString().toStdString();
        EXPECT_FALSE(countDown->property("truncated").toBool()) << language << " \"" << text << "\"";
        EXPECT_TRUE(QRectF(0, 0, l.window->width(), l.window->height()).contains(paintedRect(countDown)))
            << language << " \"" << text << "\" runs out of the window";
    }
}

// The reader chooser's box, or null.
QQuickItem* readerBox(QQuickWindow* window) {
    QQuickItem* box = nullptr;
    for (QQuickItem* item : itemsOf(window))
        if (item->inherits("QQuickComboBox")) box = item;
    return box;
}

// Two readers whose long names differ only at the end look different in the chooser's box.
TEST(QmlFit, LongReaderNamesTellApart) {
    getshowreader(
        QStringLiteral("Virtual PCD 00 00 Very Long Vendor Name Card Reader Interface 01;"
                       "Virtual PCD 00 00 Very Long Vendor Name Card Reader Interface 02"));
    sendreadercount(2);
    Loaded l = load("qrc:/SelectReader/showreader.qml", "english");
    ASSERT_NE(l.window, nullptr);
    QQuickItem* combo = readerBox(l.window);
    ASSERT_NE(combo, nullptr);
    const QRect area = combo->mapRectToScene(QRectF(0, 0, combo->width(), combo->height())).toAlignedRect();
    combo->forceActiveFocus();
    ASSERT_TRUE(
        pumpUntil("the box has the keys", [&] { return combo->hasActiveFocus() && l.window->isActive(); }));
    const QImage first = l.window->grabWindow().copy(area);
    ASSERT_TRUE(press(l.window, "Down"));
    ASSERT_TRUE(pumpUntil("Down picks the second reader",
                          [&] { return combo->property("currentIndex").toInt() == 1; }));
    EXPECT_TRUE(pumpUntil("the second name looks different",
                          [&] { return l.window->grabWindow().copy(area) != first; }));

    // In the open list each name, highlighted in its turn, looks different from the other. The
    // pointer keeps off the list, where it would highlight the row under it.
    ASSERT_EQ(environment->server->xdotool({"mousemove", "0", "0"}).status, 0);
    ASSERT_TRUE(press(l.window, "space"));
    std::vector<QQuickItem*> rows;
    ASSERT_TRUE(pumpUntil("the list opens", [&] {
        rows.clear();
        for (QQuickItem* item : itemsOf(l.window))
            if (item->inherits("QQuickItemDelegate") && shown(item)) rows.push_back(item);
        return rows.size() == 2 && rows[0]->height() > 0 && rows[1]->y() > rows[0]->y();
    }));
    auto rowLook = [&](QQuickItem* row) {
        return l.window->grabWindow().copy(
            row->mapRectToScene(QRectF(0, 0, row->width(), row->height())).toAlignedRect());
    };
    ASSERT_TRUE(pumpUntil("the second row is highlighted",
                          [&] { return combo->property("highlightedIndex").toInt() == 1; }));
    const QImage second = rowLook(rows[1]);
    ASSERT_TRUE(press(l.window, "Up"));
    ASSERT_TRUE(pumpUntil("the first row is highlighted",
                          [&] { return combo->property("highlightedIndex").toInt() == 0; }));
    EXPECT_TRUE(pumpUntil("the two rows look different", [&] { return rowLook(rows[0]) != second; }));
}

// Runs of ";" in the list are one separator, as the program counts the names.
TEST(QmlFit, ReaderListWithEmptyPieces) {
    getshowreader(QStringLiteral(";;Reader A;;Reader B;"));
    sendreadercount(2);
    Loaded l = load("qrc:/SelectReader/showreader.qml", "english");
    ASSERT_NE(l.window, nullptr);
    QQuickItem* combo = readerBox(l.window);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->property("count").toInt(), 2);
    EXPECT_EQ(combo->property("displayText").toString().toStdString(), "Reader A");
}

}  // namespace
