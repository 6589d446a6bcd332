// The live windows on screen, without a window manager and under openbox: centred, the focus
// mark reaching every button by Tab, the captcha code drawn through focus changes and hovering,
// and Escape giving 5070. The screenshots of a run stay in the build folder.
#include <QImage>
#include <QRect>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CommandHex.h"
#include "DialogTest.h"

namespace WidgetsTest {
namespace {

using KalmoraRig::commandHex;

struct LiveWindow {
    const char* name;
    std::vector<std::string> args;
    const char* title;
    std::vector<QRect> buttons;  // window-relative; each must show the focus mark once
    // Result after Escape; null where Escape must not close it (each Tab there moves the mark).
    const char* escape;
    bool captcha = false;
};

const QRect kCaptchaArea(10, 0, 333, 163);

std::vector<LiveWindow> liveWindows() {
    const std::string transaction = commandHex(
        "<b>轉帳交易</b><br>轉出帳號：012-3456-7890123<br>轉入帳號：808-1234-5678901<br>金額：NT$ 12,345<br>"
        "手續費：NT$ 15<br>備註：房租 2026 年 1 月");
    return {
        {"plain_password",
         {"qtTestPass", "2", "0"},
         "^請輸入密碼$",
         {{260, 30, 87, 27}, {260, 80, 87, 27}},
         nullptr},
        {"transaction",
         {"qtTestGenerateTAC", transaction, "30"},
         "^請確認交易內容$",
         {{80, 390, 81, 41}, {180, 390, 81, 41}},
         "5070"},
        {"replug_english",
         {"qtTestDeviceDetect", "60", "english", "0"},
         "^MainWindow$",
         {{230, 120, 64, 21}},
         "5070"},
        // Unshuffled: OK over Renew, then Cancel over the field.
        {"captcha",
         {"qtTestCaptcha", "1", "1", "english", "1", "0"},
         "^Please enter the verification code below$",
         {{10, 170, 161, 37}, {10, 213, 161, 37}, {180, 170, 161, 37}},
         "5070",
         true},
        {"open_file", {"qtSelectFile", "1", "0"}, "^請選擇pfx檔案$", {}, "5070,"},
    };
}

bool markIn(const QImage& shot, const QRect& box) {
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (shot.valid(x, y) && isFocusMark(shot.pixel(x, y))) return true;
    return false;
}

// Where the window shows the focus mark: the pixels' places.
std::vector<size_t> markPlaces(const KalmoraRig::Picture& picture) {
    std::vector<size_t> places;
    for (size_t i = 0; i < picture.pixels.size(); ++i)
        if (isFocusMark(picture.pixels[i])) places.push_back(i);
    return places;
}

// Whether the area shows a drawing: many colours, none covering nearly all of it.
bool drawn(const QImage& shot, const QRect& box) {
    std::map<QRgb, int> counts;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) ++counts[shot.pixel(x, y)];
    int most = 0;
    for (const auto& [colour, count] : counts) most = std::max(most, count);
    return counts.size() > 20 && most < box.width() * box.height() * 9 / 10;
}

class WidgetScreen : public WidgetDialog, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        XServer::Options options;
        options.windowManager = GetParam();
        server_ = std::make_unique<XServer>(options);
        ASSERT_TRUE(server_->running());
        if (GetParam()) {
            ASSERT_TRUE(server_->managed()) << "openbox did not start";
        }
        std::filesystem::create_directories(KALMORA_SCREENSHOTS);
    }
    const XServer& screen() const { return *server_; }
    std::unique_ptr<XServer> server_;

    QImage capture(const std::string& name) {
        const std::string path =
            std::string(KALMORA_SCREENSHOTS) + "/" + (GetParam() ? "openbox-" : "bare-") + name + ".png";
        EXPECT_TRUE(screen().screenshot(path));
        return QImage(QString::fromStdString(path));
    }
};

TEST_P(WidgetScreen, LiveWindowsCentredWithFocusMarksAndEscape) {
    for (const LiveWindow& live : liveWindows()) {
        SCOPED_TRACE(live.name);
        std::vector<std::string> argv{KVMESS_PROGRAM};
        argv.insert(argv.end(), live.args.begin(), live.args.end());
        std::vector<std::string> env = sanitizerChecks();
        XProgram program(screen(), argv, env);
        const std::string w = screen().findWindow(live.title);
        ASSERT_FALSE(w.empty()) << program.errors();
        // Placed once painted: a window manager places a window before it is shown.
        ASSERT_TRUE(screen().waitPainted(w));
        int left, top, width, height;
        ASSERT_TRUE(screen().geometry(w, left, top, width, height));
        // A frame moves the client by its border and title bar.
        const int slack = GetParam() ? 40 : 2;
        EXPECT_NEAR(left + width / 2, 1024 / 2, slack);
        EXPECT_NEAR(top + height / 2, 768 / 2, slack);

        QImage shot = capture(live.name);
        const QRect area = kCaptchaArea.translated(left, top);
        if (live.captcha) {
            EXPECT_TRUE(drawn(shot, area)) << "code not drawn when the window opened";
        }
        // A picture taken before the window handled its Tab would miss a mark: the Tabs go on,
        // a few rounds at most, until every button has shown it.
        std::vector<bool> marked(live.buttons.size(), false);
        const int stops = static_cast<int>(live.buttons.size()) + 2;
        for (int tab = 0; tab < stops || (tab < 3 * stops && std::count(marked.begin(), marked.end(), false));
             ++tab) {
            ASSERT_TRUE(screen().key(w, "Tab"));
            ASSERT_TRUE(screen().waitPainted(w));
            shot = capture(std::string(live.name) + "-tab" + std::to_string(tab));
            for (size_t b = 0; b < live.buttons.size(); ++b)
                if (markIn(shot, live.buttons[b].translated(left, top))) marked[b] = true;
            if (live.captcha) {
                EXPECT_TRUE(drawn(shot, area)) << "code gone after Tab " << tab;
            }
        }
        for (size_t b = 0; b < marked.size(); ++b) EXPECT_TRUE(marked[b]) << "no focus mark on button " << b;
        if (live.captcha) {
            for (const QRect& button : live.buttons)
                screen().xdotool({"mousemove", std::to_string(left + button.center().x()),
                                  std::to_string(top + button.center().y())});
            ASSERT_TRUE(screen().waitPainted(w));
            EXPECT_TRUE(drawn(capture("captcha-hovered"), area)) << "code gone after hovering";
        }
        if (live.escape != nullptr) {
            ASSERT_TRUE(screen().key(w, "Escape"));
            EXPECT_GE(program.wait(10), 0);
            EXPECT_EQ(program.lastLine(), live.escape) << program.errors();
        } else {
            ASSERT_TRUE(screen().key(w, "Escape"));
            // A Tab after it that moves the mark (on or off a button) shows the Escape handled.
            const std::vector<size_t> before = markPlaces(screen().picture(w));
            ASSERT_TRUE(screen().key(w, "Tab"));
            EXPECT_TRUE(KalmoraRig::waitFor(
                "the focus mark moved by Tab", [&] { return markPlaces(screen().picture(w)) != before; },
                30));
            EXPECT_TRUE(program.running()) << "Escape closed a window that keeps it";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, WidgetScreen, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "openbox" : "bare"); });

}  // namespace
}  // namespace WidgetsTest
