// The stand-in's password window with a long message from the page: on small and large
// screens, bare and under a window manager, the window stays on the screen and is answered
// from the keyboard alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CommandHex.h"
#include "XRig.h"

namespace {

using KalmoraRig::commandHex;
using KalmoraRig::XProgram;
using KalmoraRig::XServer;

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

struct FitCase {
    const char* name;
    const char* screen;
    int width;
    int height;
    bool windowManager;
    std::string message;
};

// Words that wrap between them, a run with no break at all, and CJK text.
const std::string kWords =
    repeated("Type the password of the certificate file your bank issued to you. ", 40);
const std::string kUnbroken = repeated("0123456789", 240);
const std::string kChinese = repeated("請輸入您的銀行核發之憑證檔案密碼，以完成本次簽章。", 60);

class WxFit : public testing::TestWithParam<FitCase> {};

TEST_P(WxFit, PasswordWindowStaysOnTheScreen) {
    const FitCase& c = GetParam();
    XServer::Options options;
    options.screen = std::string(c.screen) + "x24";
    options.windowManager = c.windowManager;
    XServer x(options);
    ASSERT_TRUE(x.running());
    if (c.windowManager && !x.managed()) GTEST_SKIP() << "no window manager on this machine";
    XProgram program(
        x, {KVMESS_WX, "wxTestPass", "1024", "0", commandHex("Bank password"), commandHex(c.message)});
    const std::string window = x.findWindow("Bank password");
    ASSERT_FALSE(window.empty());
    int left = 0, top = 0, width = 0, height = 0;
    ASSERT_TRUE(x.geometry(window, left, top, width, height));
    EXPECT_GE(left, 0);
    EXPECT_GE(top, 0);
    EXPECT_LE(left + width, c.width) << "the window runs off the screen's right edge";
    EXPECT_LE(top + height, c.height) << "the window runs off the screen's bottom edge";
    std::filesystem::create_directories(KALMORA_SHOTS);
    x.screenshot(std::string(KALMORA_SHOTS) + "/wx-password-" + c.name + ".png");
    // The field has the focus; Return reaches OK, which sits inside the window.
    ASSERT_TRUE(x.focus(window));
    ASSERT_TRUE(x.type(window, "pfx-pass"));
    ASSERT_TRUE(x.key(window, "Return"));
    program.wait(20);
    EXPECT_EQ(program.lastLine(), "0,pfx-pass");
}

INSTANTIATE_TEST_SUITE_P(
    Screens, WxFit,
    testing::Values(FitCase{"words_small", "1024x768", 1024, 768, false, kWords},
                    FitCase{"unbroken_small", "1024x768", 1024, 768, false, kUnbroken},
                    FitCase{"chinese_small", "1024x768", 1024, 768, false, kChinese},
                    FitCase{"words_small_openbox", "1024x768", 1024, 768, true, kWords},
                    FitCase{"chinese_large_openbox", "1920x1080", 1920, 1080, true, kChinese},
                    FitCase{"words_large", "1920x1080", 1920, 1080, false, kWords}),
    [](const testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

}  // namespace
