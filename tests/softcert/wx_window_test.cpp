// The KvMess_wx stand-in in a real X server: each command word's window driven by typed keys,
// the answer read from the last output line; the re-insert window against pcscd with the
// virtual reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CommandHex.h"
#include "PcscRig.h"
#include "XRig.h"

namespace {

using KalmoraRig::commandHex;

using KalmoraRig::XProgram;
using KalmoraRig::XServer;

class WxWindow : public testing::Test {
  protected:
    void SetUp() override {
        x = std::make_unique<XServer>();
        ASSERT_TRUE(x->running());
    }
    std::unique_ptr<XProgram> start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KVMESS_WX};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<XProgram>(*x, argv);
    }
    // Waits for the window, types into its focused field and presses the keys.
    void enter(const std::string& title, const std::vector<std::string>& steps) {
        const std::string w = x->findWindow(title);
        ASSERT_FALSE(w.empty()) << "no window " << title;
        x->focus(w);
        for (const std::string& step : steps) {
            if (step == "Return" || step == "Escape" || step == "Tab")
                x->key(w, step);
            else
                x->type(w, step);
        }
    }
    // The whole output: the answer must be its last line, without a line feed.
    std::string answer(XProgram& program, int seconds = 15) {
        program.wait(seconds);
        EXPECT_TRUE(program.exited()) << "still running";
        const std::string out = program.output();
        return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    }
    std::unique_ptr<XServer> x;
};

TEST_F(WxWindow, PasswordWithTitleAndInformationLine) {
    auto program = start({"wxTestPass", "1024", "0", commandHex("Bank \"PFX\" password"),
                          commandHex("Your certificate file")});
    enter("Bank \"PFX\" password", {"p@ss w0rd,1", "Return"});
    EXPECT_EQ(answer(*program), "0,p@ss w0rd,1");
    EXPECT_EQ(program->output(), "0,p@ss w0rd,1");

    auto plain = start({"wxTestPass", "1024", "0"});
    enter("Password", {"secret", "Escape"});
    EXPECT_EQ(answer(*plain), "5070,");
}

TEST_F(WxWindow, FileChoiceAnswersTheHexPath) {
    const std::string folder = "/tmp/kalmora-wx-files";
    std::filesystem::create_directories(folder);
    // xdotool drops characters outside the keymap now and then: the UTF-8 path of a choice is
    // the adapter tests' case, typed text here stays ASCII.
    const std::string path = folder + "/bank file.pfx";
    std::ofstream(path) << "x";
    auto program = start({"wxTestSelectFile", commandHex("Choose the PFX"), "0"});
    enter("Choose the PFX", {path});
    // The name field's completion list may take the first Return.
    const std::string w = x->findWindow("Choose the PFX", 1);
    for (int i = 0; i < 3 && program->running(); ++i) {
        x->key(w, "Return");
        if (x->waitWindowGone("Choose the PFX", 5)) break;
    }
    EXPECT_EQ(answer(*program), "0," + commandHex(path));

    auto cancelled = start({"wxTestSelectFile", commandHex("Nothing"), "0"});
    enter("Nothing", {"Escape"});
    EXPECT_EQ(answer(*cancelled), "5070");
    std::filesystem::remove_all(folder);
}

TEST_F(WxWindow, ChangePin) {
    auto program = start({"wxTestCHPass", "6209", "auto"});
    enter("Change PIN", {"123456", "Tab", "654321", "Tab", "654321", "Return"});
    EXPECT_EQ(answer(*program), "0,123456,654321");

    auto differ = start({"wxTestCHPass", "6209", "auto"});
    enter("Change PIN", {"123456", "Tab", "654321", "Tab", "000000", "Return"});
    EXPECT_EQ(answer(*differ), "5909,,");
}

TEST_F(WxWindow, CaptchaTipAndBadArguments) {
    auto wrong = start({"wxTestCaptcha", "1", "auto"});
    enter("Captcha", {"abcd", "Return"});
    EXPECT_EQ(answer(*wrong), "5038");
    auto cancelled = start({"wxTestCaptcha", "1", "auto"});
    enter("Captcha", {"Escape"});
    EXPECT_EQ(answer(*cancelled), "5070");

    auto tip = start({"wxTestShowTip", "60", "7"});
    enter("Tip", {"Return"});
    EXPECT_EQ(answer(*tip), "0");
    auto expired = start({"wxTestShowTip", "1", "7"});
    EXPECT_EQ(answer(*expired, 10), "5073");

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"wxTestPass"}, {"wxTestPass", "1024", "0", "ZZ", "41"}, {"wxTestSelectFile", "4"}}) {
        auto bad = start(args);
        EXPECT_EQ(answer(*bad).substr(0, 4), "5005") << args[0];
    }
    auto unknown = start({"wxNoSuchWindow"});
    answer(*unknown);
    EXPECT_EQ(unknown->output(), "");
}

class WxReinsert : public WxWindow {
  protected:
    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPcscNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        pcscd = std::make_unique<KalmoraRig::Pcscd>();
        ASSERT_TRUE(pcscd->running());
        WxWindow::SetUp();
    }
    std::unique_ptr<KalmoraRig::Pcscd> pcscd;
};

TEST_F(WxReinsert, CardPulledOutAndPutBack) {
    KalmoraRig::VirtualCard card(KalmoraRig::VirtualCard::Options{});
    ASSERT_TRUE(card.running());
    auto program = start({"wxTestDeviceDetect", "30", "auto"});
    const std::string w = x->findWindow("Re-insert card");
    ASSERT_FALSE(w.empty());
    // The window looks at the card twice a second and shows the seconds left: after three
    // more seconds shown, a look has surely seen the state that was set up before them.
    const auto looked = [&] {
        ASSERT_TRUE(x->waitPainted(w));
        for (int second = 0; second < 3 && program->running(); ++second) {
            const KalmoraRig::Picture before = x->picture(w);
            ASSERT_TRUE(x->waitChanged(w, before));
        }
    };
    looked();
    EXPECT_TRUE(program->running()) << "ended while the card stayed in";
    ASSERT_TRUE(card.remove());
    looked();
    EXPECT_TRUE(program->running()) << "a pull alone was taken for a re-insert";
    ASSERT_TRUE(card.insert());
    EXPECT_EQ(answer(*program), "0");

    auto late = start({"wxTestDeviceDetect", "1", "auto"});
    EXPECT_EQ(answer(*late, 10), "5073");
    auto zero = start({"wxTestDeviceDetect", "0", "auto"});
    EXPECT_EQ(answer(*zero), "5005");
}

}  // namespace
