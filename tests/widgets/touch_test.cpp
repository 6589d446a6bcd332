// Touch-sensor window and the re-plug window's USB path, with software devices in place of
// the USB bus (the program built with fake_devices_main.cpp).
#include "DialogTest.h"

namespace WidgetsTest {
namespace {

class WidgetTouch : public WidgetDialog {
  protected:
    std::unique_ptr<XProgram> touch(const std::vector<std::string>& args, const std::string& answers) {
        std::vector<std::string> env;
        if (!answers.empty()) env.push_back("KALMORA_FAKE_TOKEN=" + answers);
        return start(args, env, FAKE_DEVICES_PROGRAM);
    }
};

TEST_F(WidgetTouch, TouchAtFirstQuery) {
    auto program = touch({"qtOstrelTouchDetect", "5", "english"}, "9000");
    window("^MainWindow$");
    EXPECT_EQ(program->wait(15), 0);
    EXPECT_EQ(program->output(), "Dev0: USBKEY  MSCA01\nConnectDev ok.\n0");
}

TEST_F(WidgetTouch, CountsDownUntilTouched) {
    auto program = touch({"qtOstrelTouchDetect", "5", "big5"}, "6985,6985,9000");
    std::string w = window("^MainWindow$");
    shot(w, "touch");
    EXPECT_EQ(program->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(program->output()), "0");
}

// Only 9000 is a touch: another status word is an error and the count runs out.
TEST_F(WidgetTouch, OtherStatusWordIsNoTouch) {
    auto program = touch({"qtOstrelTouchDetect", "2", "gb"}, "6D00");
    window("^MainWindow$");
    EXPECT_EQ(program->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(program->output()), "5073");
}

TEST_F(WidgetTouch, NoTokenAndCancel) {
    auto absent = touch({"qtOstrelTouchDetect", "2"}, "");
    window("^MainWindow$");
    EXPECT_EQ(absent->wait(15), 0);
    EXPECT_EQ(absent->output(), "Not found device !!!ConnectDev error, ulRet = 0x0f000003\n5073");

    auto cancelled = touch({"qtOstrelTouchDetect", "0", "japanese"}, "6985");
    std::string w = window("^MainWindow$");
    ASSERT_TRUE(x().click(w, 262, 130));
    EXPECT_EQ(cancelled->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(cancelled->output()), "5070");
}

}  // namespace
}  // namespace WidgetsTest
