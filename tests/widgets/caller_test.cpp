// The government-card adapter's four dialogs run the real dialog program: both sides of the
// command line and the result line, with the windows driven in a real X server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "DialogTest.h"
#include "TempDir.h"
#include "VozeDialogs.h"

namespace {

using KalmoraRig::XServer;

class WidgetCaller : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x.running());
        // The launcher hands the dialog this process's environment.
        setenv("DISPLAY", x.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LANGUAGE", "zh_TW.UTF-8", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        qtUIPath = KVMESS_PROGRAM;
    }
    void TearDown() override {
        PWDDlgTitle = nullptr;
        PWDDlgInfo = nullptr;
    }
    std::string window(const std::string& title) {
        std::string w = x.findWindow(title);
        EXPECT_FALSE(w.empty()) << "no window " << title;
        return w;
    }
    XServer x;
};

TEST_F(WidgetCaller, PasswordWithPageTitle) {
    char title[] = "簽章";
    char info[] = "請輸入 PIN 碼";
    PWDDlgTitle = title;
    PWDDlgInfo = info;
    char* password = nullptr;
    auto call = std::async(std::launch::async, [&] { return KvPwdDlg(&password); });
    std::string w = window("^簽章$");
    ASSERT_TRUE(x.type(w, "123456"));
    ASSERT_TRUE(x.key(w, "Return"));
    ASSERT_EQ(call.get(), 0);
    ASSERT_NE(password, nullptr);
    EXPECT_STREQ(password, "123456");
    free(password);
}

TEST_F(WidgetCaller, PasswordCancelled) {
    char* password = nullptr;
    auto call = std::async(std::launch::async, [&] { return KvPwdDlg(&password); });
    std::string w = window("^請輸入密碼$");
    ASSERT_TRUE(x.click(w, 300, 93));
    EXPECT_EQ(call.get(), 5070);
    EXPECT_EQ(password, nullptr);
}

TEST_F(WidgetCaller, CaptchaCancelledAndReplugTimesOut) {
    auto captcha = std::async(std::launch::async, [] { return KvCaptchaDlg(0); });
    std::string w = window("^請輸入以下驗證碼$");
    ASSERT_TRUE(x.click(w, 260, 190));
    EXPECT_EQ(captcha.get(), 5070);

    // No reader and no token here: two seconds run out.
    auto replug = std::async(std::launch::async, [] { return KvwxReplugDlg(0x10000, 2); });
    window("^MainWindow$");
    EXPECT_EQ(replug.get(), 5073);
}

TEST_F(WidgetCaller, FileChosenInTheOpenFileDialog) {
    KalmoraRig::TempDir folder("kalmora-home");
    const std::string& home = folder.path();
    std::filesystem::create_directories(home + "/Desktop");
    // xdotool types non-ASCII text through a remapped key, which a completing file name
    // field can miss; the chooser tests cover a Chinese path.
    const std::string file = home + "/Desktop/cert.pfx";
    std::ofstream(file) << "x";
    setenv("HOME", home.c_str(), 1);
    char* path = nullptr;
    auto call = std::async(std::launch::async, [&] { return KvwxSelectFileDlg(&path); });
    std::string w = window("^請選擇pfx檔案$");
    const bool accepted = WidgetsTest::acceptPath(x, w, "^請選擇pfx檔案$", file);
    if (!accepted) x.key(w, "Escape");  // so the call returns
    EXPECT_TRUE(accepted);
    EXPECT_EQ(call.get(), 0);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, file.c_str());
    free(path);
}

}  // namespace
