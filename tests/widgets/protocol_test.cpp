// Command lines refused without a window, and the plain password window the government-card
// adapter opens, driven through a real X server.
#include <ostream>

#include "DialogTest.h"

namespace WidgetsTest {
namespace {

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* out;
    int status;  // what reaches the parent: the low eight bits
};
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class WidgetRefusals : public WidgetDialog, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WidgetRefusals, WriteTheirTextAndShowNoWindow) {
    std::vector<std::string> argv{KVMESS_PROGRAM};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    KalmoraRig::XCommand run = x().run(argv, sanitizerChecks());
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.status, GetParam().status);
}

constexpr int k5005 = 5005 & 0xFF;

INSTANTIATE_TEST_SUITE_P(
    CommandLines, WidgetRefusals,
    ::testing::Values(Refusal{"no_word", {}, "", 0}, Refusal{"unknown_word", {"qtNothing"}, "", 0},
                      Refusal{"word_in_other_case", {"qttestpass", "2"}, "", 0},
                      Refusal{"pass_alone", {"qtTestPass"}, "argc = 2\nerrorcode=5005", k5005},
                      Refusal{"pass_unknown_mode", {"qtTestPass", "7"}, "argc = 3\n", 0},
                      Refusal{"select_file_alone", {"qtSelectFile"}, "errorcode=5005\n", k5005},
                      Refusal{"select_cert_one_argument", {"qtSelectCert", "41"}, "errorcode=5005", k5005},
                      Refusal{"reader_one_argument", {"qtTestSelect", "41"}, "errorcode=5005\n", k5005},
                      Refusal{"tac_one_argument", {"qtTestGenerateTAC", "41"}, "5005\n", k5005},
                      Refusal{"replug_negative_count", {"qtTestDeviceDetect", "-1", "big5", "0"}, "5005", 0},
                      Refusal{"replug_without_flags", {"qtTestDeviceDetect", "60", "big5"}, "5005", 0},
                      Refusal{
                          "captcha_four_arguments", {"qtTestCaptcha", "1", "1", "0", "1"}, "5005\n", k5005},
                      Refusal{"captcha_unknown_kind", {"qtTestCaptcha", "1", "1", "0", "1", "2"}, "", k5005},
                      Refusal{"yarl_one_argument", {"qtSelectCertYarl", "41"}, "errorcode=5005", k5005}),
    [](const auto& info) { return std::string(info.param.name); });

// The command line of the government-card adapter when the page gave no PIN.
TEST_F(WidgetDialog, PlainPasswordWithTitleAndContent) {
    auto program = start({"qtTestPass", "2", "0", "卡片驗證", "請輸入 PIN"});
    std::string w = window("^卡片驗證$");
    shot(w, "plain_password");
    // A comma in the password is written as it stands.
    ASSERT_TRUE(x().type(w, "se,cret"));
    ASSERT_TRUE(x().key(w, "Return"));
    EXPECT_EQ(finish(*program), "argc = 6\n0,se,cret");
}

TEST_F(WidgetDialog, PlainPasswordKeepsOpenOnOtherKeysAndCancels) {
    auto program = start({"qtTestPass", "2", "0"});
    std::string w = window("^請輸入密碼$");
    ASSERT_TRUE(x().type(w, "1234"));
    ASSERT_TRUE(x().key(w, "Escape"));
    ASSERT_TRUE(x().key(w, "Tab"));
    // The Tab after the Escape has put the focus mark on a button: the Escape was handled.
    ASSERT_TRUE(KalmoraRig::waitFor(
        "the focus mark on a button", [&] { return showsFocusMark(x().picture(w)); }, 30));
    EXPECT_TRUE(x().windowShown("^請輸入密碼$"));
    ASSERT_TRUE(x().click(w, 300, 93));  // Cancel
    EXPECT_EQ(finish(*program), "argc = 4\n5070,1234");
}

TEST_F(WidgetDialog, PlainPasswordKeypadEnterOnEmptyField) {
    // "2x" reads as mode 2; an empty content text empties the label.
    auto program = start({"qtTestPass", "2x", "0", "T", ""});
    std::string w = window("^T$");
    ASSERT_TRUE(x().key(w, "KP_Enter"));
    EXPECT_EQ(finish(*program), "argc = 6\n0,");
}

}  // namespace
}  // namespace WidgetsTest
