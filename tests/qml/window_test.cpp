// KvMess_qt in a real X server: every command word driven by keys and clicks, result lines read
// from standard output, re-plugs against pcscd with the virtual reader. Screenshots go to the
// build's tests/qml/shots folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CommandHex.h"
#include "PcscRig.h"
#include "XRig.h"

namespace {

using KalmoraRig::commandHex;

using namespace std::chrono_literals;
using KalmoraRig::XProgram;
using KalmoraRig::XServer;

class QmlWindow : public testing::Test {
  protected:
    void SetUp() override { startServer(XServer::Options()); }
    void startServer(const XServer::Options& options) {
        x = std::make_unique<XServer>(options);
        ASSERT_TRUE(x->running());
        std::filesystem::create_directories(KALMORA_SHOTS);
    }
    std::unique_ptr<XProgram> start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KVMESS_QT};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<XProgram>(*x, argv);
    }
    // The program's window, once it shows (titles in CJK do not match by name).
    std::string window() { return x->findClassWindow("KvMess_qt"); }
    std::string finish(XProgram& program, int seconds = 15) {
        program.wait(seconds);
        EXPECT_TRUE(program.exited()) << "still running";
        return program.output();
    }
    // Keeps a screenshot once the window is painted.
    void shot(const std::string& w, const std::string& name) {
        EXPECT_TRUE(x->waitPainted(w)) << name;
        x->screenshot(std::string(KALMORA_SHOTS) + "/" + name + ".png");
    }
    // Types on the computer keyboard into the focused field and presses a key.
    void typeAndPress(const std::string& w, const std::string& text, const std::string& key) {
        if (!text.empty()) x->type(w, text);
        x->key(w, key);
    }
    std::unique_ptr<XServer> x;
};

// The dispatch: unknown words (letter case counts), arguments out of range, and words given
// fewer arguments than they read (the missing ones read as empty text) end without a window.
TEST_F(QmlWindow, CommandLinesWithoutAWindow) {
    struct Case {
        std::vector<std::string> args;
        const char* output;
    };
    const Case cases[] = {
        {{}, ""},
        {{"qtBHO"}, ""},
        {{"qtShowTip", "60", "big5"}, ""},
        {{"qttestpass1", "0", "60"}, ""},
        {{"qtTestCaptcha", "8", "1048576", "big5", "0"}, ""},
        {{"qtTestCaptcha", "1", "5", "big5", "0"}, ""},
        {{"qtTestCaptcha"}, ""},
        {{"DravikDetectReplug", "big5", "60", "1", "0"}, ""},
        {{"qtTestPass1", "3", "60", "english"}, ""},
        {{"qtTestPass1", "0", "-1", "english"}, ""},
        {{"qtTestCHPass", "-1", "english"}, ""},
        {{"qtTestShowTip", "-3", "english"}, ""},
        {{"qtTestGenerateTAC", "", "120", "big5", "0"}, ""},
        {{"qtTestGenerateTAC", "41", "120", "big5", "2"}, ""},
        {{"qtTestGenerateTAC"}, ""},
        {{"qtTestSelect", "", "big5"}, ""},
        {{"qtTestSelect"}, ""},
        {{"qtTestDeviceDetect", "big5", "0", "1", "65536"}, "5005"},
        {{"DravikDetectReplug", "big5", "0", "1", "65536"}, "5005"},
        {{"qtPellorTestReplug", "big5", "0", "1", "65536"}, "argv[2]=big5\n5005"},
        {{"qtTestDeviceDetect"}, "5005"},
        {{"DravikDetectReplug", "big5"}, "5005"},
        {{"qtPellorTestReplug"}, "argv[2]=\n5005"},
    };
    for (const Case& c : cases) {
        auto program = start(c.args);
        const std::string name =
            c.args.empty() ? "(no word)" : c.args[0] + " +" + std::to_string(c.args.size() - 1);
        EXPECT_EQ(program->wait(10), 0) << name;
        EXPECT_EQ(program->output(), c.output) << name;
    }
}

struct PinCase {
    const char* name;
    std::vector<std::string> args;
    const char* typed;
    const char* key;
    const char* output;
};

class QmlPinWindows : public QmlWindow, public testing::WithParamInterface<PinCase> {};

TEST_P(QmlPinWindows, Answers) {
    const PinCase& c = GetParam();
    auto program = start(c.args);
    std::string w = window();
    ASSERT_FALSE(w.empty()) << program->errors();
    if (std::string(c.name).find("_shot") != std::string::npos) shot(w, c.name);
    typeAndPress(w, c.typed, c.key);
    EXPECT_EQ(finish(*program), c.output) << program->errors();
}

INSTANTIATE_TEST_SUITE_P(
    Qml, QmlPinWindows,
    testing::Values(
        PinCase{"keypad_good_shot", {"qtTestPass1", "0", "0", "big5"}, "ab12CD", "Return", "0,ab12CD"},
        PinCase{"keypad_count_down_short", {"qtTestPass1", "0", "60", "english"}, "12345", "Return", "32,"},
        PinCase{
            "keyboard_long_shot", {"qtTestPass1", "1", "60", "english"}, "1234567890123", "Return", "2\n32,"},
        PinCase{"keyboard_hyphen", {"qtTestPass1", "1", "0", "gb"}, "abc-12", "Return", "33,"},
        PinCase{"plain_bar", {"qtTestPass1", "2", "0", "japanese"}, "abc|12", "Return", "33,"},
        PinCase{"plain_count_down_empty", {"qtTestPass1", "2", "30", "default"}, "", "Return", "32,"},
        PinCase{"plain_escape", {"qtTestPass1", "2", "0", "english"}, "123456", "Escape", "5070,"},
        PinCase{"pellor_base64_shot", {"qtTestPass", "0", "english"}, "abc123", "Return", "0,YWJjMTIz\n"},
        PinCase{"pellor_cancel", {"qtTestPass", "0", "big5"}, "abc123", "Escape", "5070,"}),
    [](const testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

TEST_F(QmlWindow, KeypadKeysByTabAndSpace) {
    auto program = start({"qtTestPass1", "0", "60", "english"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    // Tab leaves the field for OK, Cancel, then the digit keys; Space presses the focused key.
    for (int i = 0; i < 3; ++i) x->key(w, "Tab");
    shot(w, "keypad-focus");
    for (int i = 0; i < 6; ++i) x->key(w, "space");
    x->key(w, "Return");
    std::string out = finish(*program);
    EXPECT_TRUE(std::regex_match(out, std::regex("0,([0-9])\\1{5}"))) << out;
}

TEST_F(QmlWindow, PinWindowClosedThroughTheTitleBarSendsNoPin) {
    auto program = start({"qtTestPass1", "2", "0", "english"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    x->type(w, "123456");
    ASSERT_TRUE(x->closeWindow(w));
    EXPECT_EQ(finish(*program), "5070,");
}

TEST_F(QmlWindow, PinCountDownFromTheCommandsSeconds) {
    // The display text decrypts, so 2 seconds count: 1, 0, then the close with 5073.
    // At least from before the start, at most from the window shown: the program's start-up
    // on a busy machine counts in neither bound.
    auto started = std::chrono::steady_clock::now();
    auto program = start({"qtTestPass1", "0", "2", "english"});
    ASSERT_FALSE(window().empty());
    auto shown = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(*program, 10), "5073,");
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - shown, 8s);
}

TEST_F(QmlWindow, RendwickPinPadOnScreenKeysOnly) {
    auto program = start({"qtRendwickTestPass", "60"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    // Six digit keys of the pad (their digits are shuffled), then OK.
    const int keys[][2] = {{30, 269}, {161, 269}, {290, 269}, {418, 269}, {30, 366}, {161, 366}};
    for (const auto& k : keys) x->click(w, k[0] + 56, k[1] + 41);
    x->type(w, "abc");  // the field is read-only
    shot(w, "rendwick-pin");
    x->click(w, 290 + 56, 462 + 41);
    std::string out = finish(*program);
    EXPECT_TRUE(std::regex_match(out, std::regex("test123\n0,[0-9]{6}"))) << out;
}

TEST_F(QmlWindow, ChangePinChecks) {
    struct Case {
        const char* name;
        const char* oldPin;
        const char* newPin;
        const char* confirmation;
        const char* output;
    };
    const Case cases[] = {
        {"good", "abc123", "xyz789", "xyz789", "0,abc123,xyz789"},
        {"case differs", "abc123", "xyz789", "XYZ789", "5909,,"},
        {"short wins over symbol", "abc12", "x-z789", "x-z789", "32,,"},
        {"symbol", "abc123", "xyz|89", "xyz|88", "33,,"},
    };
    for (const Case& c : cases) {
        auto program = start({"qtTestCHPass", "0", "english"});
        std::string w = window();
        ASSERT_FALSE(w.empty());
        // Keys typed at once go into the old-PIN field; Tab moves on.
        x->type(w, c.oldPin);
        x->key(w, "Tab");
        x->type(w, c.newPin);
        x->key(w, "Tab");
        x->type(w, c.confirmation);
        if (std::string(c.name) == "good") shot(w, "change-pin");
        x->key(w, "Return");
        EXPECT_EQ(finish(*program), c.output) << c.name;
    }
    auto timed = start({"qtTestChPass", "60", "big5", "1"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    x->closeWindow(w);
    EXPECT_EQ(finish(*timed), "5070,,");
}

TEST_F(QmlWindow, TipAndAdvancedReaderCountDowns) {
    auto tip = start({"qtTestShowTip", "3", "english"});
    ASSERT_FALSE(window().empty());
    EXPECT_EQ(finish(*tip, 10), "5073");

    auto noTime = start({"qtTestShowTip", "0", "gb"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    shot(w, "tip");
    x->click(w, 148 + 26, 96 + 12);
    EXPECT_EQ(finish(*noTime), "0");

    auto advanced = start({"qtRendwickTestGenerateTAC2", "3", "big5"});
    ASSERT_FALSE(window().empty());
    EXPECT_EQ(finish(*advanced, 10), "5073");
    auto confirmed = start({"qtRendwickTestGenerateTAC2", "120", "big5"});
    w = window();
    ASSERT_FALSE(w.empty());
    shot(w, "tac-advanced-reader");
    x->click(w, 60 + 90, 487 + 32);
    EXPECT_EQ(finish(*confirmed), "0");
}

TEST_F(QmlWindow, AccountTailConfirmation) {
    struct Case {
        const char* name;
        const char* account;
        const char* typed;
        const char* output;
    };
    const Case cases[] = {{"tail matches", "1234567", "xx567", "0"},
                          {"tail differs", "1234567", "566", "5005"},
                          {"empty account and field", "", "", "0"}};
    for (const Case& c : cases) {
        auto program = start({"qtTestGenerateTAC", commandHex("付款金額：100<br><b>收款</b>"), "120",
                              "english", "0", commandHex(c.account)});
        std::string w = window();
        ASSERT_FALSE(w.empty());
        if (std::string(c.name) == "tail matches") shot(w, "tac-account");
        x->click(w, 259 + 38, 360 + 16);
        if (*c.typed) x->type(w, c.typed);
        x->click(w, 58 + 33, 396 + 16);
        EXPECT_EQ(finish(*program), c.output) << c.name;
    }
}

TEST_F(QmlWindow, ChoosersHandBackTheirChoice) {
    auto readers = start({"qtTestSelect", commandHex("Reader A;Reader B"), "english"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    shot(w, "select-reader");
    x->click(w, 69 + 30, 83 + 15);
    EXPECT_EQ(finish(*readers), "readercount=2\n0," + commandHex("Reader A"));

    auto certificates = start({"qtSelectCert", "big5", commandHex("[Alice]CA]2024]2026"), "2"});
    w = window();
    ASSERT_FALSE(w.empty());
    ASSERT_TRUE(x->waitPainted(w));            // the list takes clicks once it shows its rows
    x->click(w, 19 + 40, 165 + 25 + 12 + 20);  // the second row, below the header
    shot(w, "select-cert");
    x->click(w, 206 + 40, 265 + 12);
    EXPECT_EQ(finish(*certificates), "0,2");

    // A chosen file's URL comes back as the path itself, "#", "%" and "?" included.
    auto file = start({"qtSelectFile"});
    w = window();
    ASSERT_FALSE(w.empty());
    x->click(w, 94 + 100, 41 + 13);
    x->type(w, "file:///tmp/a%23b%25c%3Fd.pfx");
    x->click(w, 94 + 40, 83 + 17);
    EXPECT_EQ(finish(*file), "0," + commandHex("/tmp/a#b%c?d.pfx"));

    auto empty = start({"qtSelectPath"});
    w = window();
    ASSERT_FALSE(w.empty());
    x->click(w, 94 + 40, 83 + 17);
    EXPECT_EQ(finish(*empty), "5005,");

    auto form = start({"filedialog", commandHex("user"), commandHex("/tmp/x.p12")});
    w = window();
    ASSERT_FALSE(w.empty());
    shot(w, "certificate-form");
    x->click(w, 94 + 100, 141 + 13);
    x->type(w, "pw");
    x->click(w, 94 + 40, 185 + 17);
    EXPECT_EQ(finish(*form),
              "0," + commandHex("user") + "," + commandHex("/tmp/x.p12") + "," + commandHex("pw"));
}

TEST_F(QmlWindow, WidgetCaptchaWritesTwoLines) {
    for (const char* rule : {"0", "1"}) {
        auto program = start({"qtTestCaptcha", "1", "1048576", "english", rule});
        // The widget application has no program name, hence no window class to look for.
        std::string w = x->findWindow("verification code");
        ASSERT_FALSE(w.empty());
        if (std::string(rule) == "0") shot(w, "captcha");
        x->key(w, "Escape");
        EXPECT_EQ(finish(*program), "Final ErrorCode: =====5070=====\n5070");
    }
}

// The windows the adapters start, as a customer meets them: in the middle of the screen, Escape
// cancelling; without a window manager and under one.
struct LiveCase {
    const char* name;
    std::vector<std::string> args;
    const char* output;  // the last line after Escape
};

const std::vector<LiveCase>& liveCases() {
    static const std::vector<LiveCase> cases = {
        {"rendwick-pin", {"qtRendwickTestPass", "60"}, "5070,"},
        {"tac-replug",
         {"qtRendwickTestGenerateTAC",
          commandHex("<b>轉帳交易</b><br>轉出帳號：012-3456-7890123<br>轉入帳號：<font "
                     "color=\"red\">700-1234567</font>"
                     "<br>金額：TWD 1,234,567.00<br>備註：房租<img src=\"file:///etc/hostname\">"),
          "120", "big5"},
         "5070"},
        {"tac-advanced-reader", {"qtRendwickTestGenerateTAC2", "120", "big5"}, "5070"},
        {"change-pin-timed", {"qtTestChPass", "60", "japanese"}, "5070,,"},
        {"change-pin", {"qtTestChPass", "0", "english"}, "5070,,"},
        {"device-detect", {"qtTestDeviceDetect", "english", "60", "1", "0"}, "5070"},
    };
    return cases;
}

class QmlLiveWindows : public QmlWindow, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        XServer::Options options;
        options.windowManager = GetParam();
        startServer(options);
        ASSERT_EQ(x->managed(), GetParam()) << "openbox did not start";
    }
    std::string suffix() const { return GetParam() ? "-wm" : ""; }
};

TEST_P(QmlLiveWindows, CentredAndCancelledByEscape) {
    for (const LiveCase& c : liveCases()) {
        auto program = start(c.args);
        std::string w = window();
        ASSERT_FALSE(w.empty()) << c.name << program->errors();
        // Placed once painted: a window manager places a window before it is shown.
        ASSERT_TRUE(x->waitPainted(w)) << c.name;
        int left = 0, top = 0, width = 0, height = 0;
        ASSERT_TRUE(x->geometry(w, left, top, width, height));
        // A window manager's frame and panel move it a little.
        const int slack = GetParam() ? 40 : 2;
        EXPECT_NEAR(left + width / 2, 512, slack) << c.name;
        EXPECT_NEAR(top + height / 2, 384, slack) << c.name;
        shot(w, c.name + suffix());
        x->key(w, "Escape");
        finish(*program);
        EXPECT_EQ(program->lastLine(), c.output) << c.name;
    }
}

// The drawn code stays through focus changes and hovering, and the field has the keyboard
// focus from the start: the typed wrong code and Return give 5038 at once.
TEST_P(QmlLiveWindows, CaptchaCodeStaysAndTheFieldTakesTheKeys) {
    auto program = start({"qtTestCaptcha", "1", "1048576", "japanese", "0"});
    std::string w = x->findWindow("確認コード");
    ASSERT_FALSE(w.empty()) << program->errors() << x->whyNotShown("確認コード");
    // Painted means placed too: under a busy window manager the frame may come late, and a
    // look at the screen where the window was before would find no code there.
    ASSERT_TRUE(x->waitPainted(w));
    int left = 0, top = 0, width = 0, height = 0;
    ASSERT_TRUE(x->geometry(w, left, top, width, height));
    for (int i = 0; i < 4; ++i) x->key(w, "Tab");
    for (int i = 0; i < 4; ++i)
        x->run({"xdotool", "mousemove", std::to_string(left + 60 + 160 * (i % 2)),
                std::to_string(top + 185 + 35 * (i / 2))});
    shot(w, "captcha" + suffix());
    // The code area: distinct colours of the picture and the six characters, not one black face.
    const KalmoraRig::Picture code = x->picture(w).crop(15, 5, 321, 151);
    const size_t colours = std::set<uint32_t>(code.pixels.begin(), code.pixels.end()).size();
    EXPECT_GT(colours, 50u) << "the code area shows " << colours << " colours";
    for (int i = 0; i < 4; ++i) x->key(w, "shift+Tab");
    x->type(w, "x");
    x->key(w, "Return");
    EXPECT_EQ(finish(*program), "Final ErrorCode: =====5038=====\n5038");

    auto typedAtOnce = start({"qtTestCaptcha", "1", "1048576", "english", "1"});
    w = x->findWindow("verification code");
    ASSERT_FALSE(w.empty());
    x->type(w, "x");
    x->key(w, "Return");
    EXPECT_EQ(finish(*typedAtOnce), "Final ErrorCode: =====5038=====\n5038");
}

INSTANTIATE_TEST_SUITE_P(Qml, QmlLiveWindows, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "under_openbox" : "without_window_manager");
                         });

// Re-plug and transaction confirmation against pcscd with the virtual reader.
class QmlReplug : public QmlWindow {
  protected:
    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPcscNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        pcscd = std::make_unique<KalmoraRig::Pcscd>();
        ASSERT_TRUE(pcscd->running());
        QmlWindow::SetUp();
    }
    std::unique_ptr<KalmoraRig::VirtualCard> card(int reader, bool inserted = true) {
        KalmoraRig::VirtualCard::Options options;
        options.reader = reader;
        options.inserted = inserted;
        return std::make_unique<KalmoraRig::VirtualCard>(options);
    }
    // Waits for the window's next look at the readers that sees the given state: each look
    // writes "rtn=0 " (cards in) or "rtn=14 " (out) to standard error.
    static ::testing::AssertionResult nextLook(XProgram& program, const std::string& seen) {
        return program.waitErrors(seen, KalmoraRig::occurrences(program.errors(), seen) + 1);
    }
    std::unique_ptr<KalmoraRig::Pcscd> pcscd;
};

TEST_F(QmlReplug, TransactionConfirmedByPullingTheCardOutAndBack) {
    auto first = card(0), second = card(1);  // both slots hold a card
    ASSERT_TRUE(first->running() && second->running());
    auto program =
        start({"qtRendwickTestGenerateTAC", commandHex("金額：1,000<br>帳號：<b>123</b>"), "120", "big5"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    shot(w, "tac-replug");
    ASSERT_TRUE(nextLook(*program, "rtn=0 "));
    ASSERT_TRUE(first->remove() && second->remove());
    // Two looks that see the card out: the first did not end the window.
    ASSERT_TRUE(nextLook(*program, "rtn=14 "));
    ASSERT_TRUE(nextLook(*program, "rtn=14 "));
    EXPECT_TRUE(program->running()) << "a pull alone confirmed the transaction";
    ASSERT_TRUE(first->insert() && second->insert());
    finish(*program, 10);
    // Each card check writes its trace line; the result line comes last.
    EXPECT_EQ(program->lastLine(), "0") << program->errors();
}

TEST_F(QmlReplug, TransactionWindowCancelAndTimeOut) {
    auto inserted = card(0);
    auto program = start({"qtRendwickTestGenerateTAC", commandHex("x"), "120", "english"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    x->click(w, 180 + 90, 485 + 32);
    finish(*program);
    EXPECT_EQ(program->lastLine(), "5070");

    auto late = start({"qtRendwickTestGenerateTAC", commandHex("x"), "2", "english"});
    ASSERT_FALSE(window().empty());
    finish(*late, 10);
    EXPECT_EQ(late->lastLine(), "5073");
}

TEST_F(QmlReplug, DeviceDetectCountsTransitions) {
    // Both readers must agree, so both slots get a card, pulled and put back together.
    auto one = card(0, false), two = card(1, false);
    auto both = [&](bool in) { return in ? one->insert() && two->insert() : one->remove() && two->remove(); };
    // Card out at opening: put in, pulled out, put back.
    auto program = start({"qtTestDeviceDetect", "english", "60", "1", "0"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    ASSERT_TRUE(nextLook(*program, "rtn=14 "));
    shot(w, "replug-insert");
    ASSERT_TRUE(both(true));
    ASSERT_TRUE(nextLook(*program, "rtn=0 "));
    ASSERT_TRUE(both(false));
    ASSERT_TRUE(nextLook(*program, "rtn=14 "));
    ASSERT_TRUE(nextLook(*program, "rtn=14 "));
    EXPECT_TRUE(program->running()) << "ended before the card was put back";
    ASSERT_TRUE(both(true));
    finish(*program, 10);
    EXPECT_EQ(program->lastLine(), "0") << program->errors();

    // One transition for the insert-only window.
    ASSERT_TRUE(both(false));
    auto onlyInsert = start({"qtTestDeviceDetect", "big5", "60", "1", "131072"});
    ASSERT_FALSE(window().empty());
    ASSERT_TRUE(nextLook(*onlyInsert, "rtn=14 "));
    ASSERT_TRUE(both(true));
    finish(*onlyInsert, 10);
    EXPECT_EQ(onlyInsert->lastLine(), "0");

    // Escape cancels; a time limit of 1 second ends at once.
    auto escaped = start({"DravikDetectReplug", "big5", "60", "1", "65536"});
    w = window();
    ASSERT_FALSE(w.empty());
    shot(w, "replug-dravik");
    x->key(w, "Escape");
    finish(*escaped);
    EXPECT_EQ(escaped->lastLine(), "5070");
    auto quick = start({"qtPellorTestReplug", "english", "1", "1"});
    finish(*quick, 10);
    EXPECT_EQ(quick->output().rfind("argv[2]=english\n", 0), 0u);
    EXPECT_EQ(quick->lastLine(), "5073");
}

TEST_F(QmlReplug, SettleTimeAfterTheLastTransition) {
    auto one = card(0), two = card(1);
    // 2 x 256 + 60: a time limit of 60 seconds, then 2 seconds to settle.
    auto program = start({"qtTestDeviceDetect", "english", "572", "1", "65536"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    ASSERT_TRUE(nextLook(*program, "rtn=0 "));
    ASSERT_TRUE(one->remove() && two->remove());
    ASSERT_TRUE(nextLook(*program, "rtn=14 "));
    // The settling starts at the look that sees the card back, after this clock starts.
    auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(one->insert() && two->insert());
    ASSERT_TRUE(nextLook(*program, "rtn=0 "));
    shot(w, "replug-settling");
    finish(*program, 10);
    EXPECT_EQ(program->lastLine(), "0");
    EXPECT_GT(std::chrono::steady_clock::now() - back, 1500ms) << "no settle time";
}

TEST_F(QmlReplug, QmlCaptchaChecksOnlyAfterARePlugAndPrintsNoResult) {
    auto one = card(0), two = card(1);
    auto program = start({"123"});
    std::string w = window();
    ASSERT_FALSE(w.empty());
    shot(w, "captcha-qml");
    x->click(w, 330 + 34, 89 + 17);  // the placeholder lies over OK: nothing happens
    // Two looks later (the click came before the second) it still runs.
    ASSERT_TRUE(nextLook(*program, "rtn=0 "));
    ASSERT_TRUE(nextLook(*program, "rtn=0 "));
    EXPECT_TRUE(program->running());
    ASSERT_TRUE(one->remove() && two->remove());
    ASSERT_TRUE(nextLook(*program, "rtn=14 "));
    ASSERT_TRUE(one->insert() && two->insert());
    // The look that sees the card back shows OK as it ends; the next one comes after that.
    ASSERT_TRUE(nextLook(*program, "rtn=0 "));
    ASSERT_TRUE(nextLook(*program, "rtn=0 "));
    x->click(w, 330 + 34, 89 + 17);
    finish(*program, 10);
    // Only the card checks' trace lines: the command has no result line.
    EXPECT_EQ(program->lastLine().rfind("DetectCardStatus ", 0), 0u) << program->output();
    EXPECT_NE(program->errors().find("errorcode=32"), std::string::npos);  // nothing was typed
}

}  // namespace
