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
#include <QThread>
#include <QtQml>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Language.h"
#include "XRig.h"
#include "backend.h"
#include "Captcha.h"
#include "markup.h"
#include "read.h"
#include "DialogLook.h"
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

Loaded load(const char* url, const char* language) {
    KvQBHO_setLanguage(language);
    getcontent(styledTransactionText(kTransfer));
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

}  // namespace
