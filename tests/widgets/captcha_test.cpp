// Captcha windows under a frozen clock: the test draws the same rand() sequence as the
// window, so it knows the answer and the places of the controls.
#include <cctype>
#include <cstdlib>

#include <ostream>

#include "DialogTest.h"

namespace WidgetsTest {
namespace {

const char kDigits[] = "0123456789";
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The user's interface language; the locale stays C.UTF-8, which this machine has, so titles
// keep their UTF-8 form in every window property.
std::vector<std::string> systemLanguage(const std::string& locale) {
    return {"LANGUAGE=" + locale, "LC_ALL=C.UTF-8", "LANG=" + locale};
}

struct PictureDraw {
    int order[4] = {0, 1, 2, 3};  // slot of OK, Renew, Cancel, input field
    std::string answer;
};

// The draws of the picture window: shuffle of the slots, then per character the character,
// size, weight, slant, colour, height and, for even places, the shift.
PictureDraw pictureDraw(const std::string& list, bool shuffle) {
    PictureDraw d;
    std::srand(static_cast<unsigned>(kFrozenTime));
    if (shuffle) {
        for (int k = 0; k < 4; ++k) {
            int r;
            do {
                r = std::rand();
            } while (r % 4 == k);
            std::swap(d.order[k], d.order[r % 4]);
        }
    }
    for (int i = 0; i < 6; ++i) {
        d.answer += list[std::rand() % list.size()];
        for (int draw = 0; draw < (i % 2 == 0 ? 6 : 5); ++draw) std::rand();
    }
    return d;
}

// Centre of a slot in window coordinates: two columns of two rows under the picture.
void slotCentre(int slot, int& cx, int& cy) {
    cx = slot < 2 ? 90 : 260;
    cy = slot % 2 == 0 ? 190 : 232;
}

std::string swapCase(std::string text) {
    for (char& c : text) c = std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c);
    return text;
}

struct PictureCase {
    const char* name;
    const char* alphabet;  // command argument
    bool shuffle;
    bool ignoreCase;
    int typed;  // 0 the answer, 1 the answer in swapped case, 2 a wrong answer
    const char* result;
};
void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.name;
}

class WidgetPictureCaptcha : public WidgetDialog, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(WidgetPictureCaptcha, OneAttempt) {
    SKIP_UNLESS_CLOCK_CAN_FREEZE();
    const PictureCase& c = GetParam();
    const std::string list = std::string(c.alphabet) == "7" ? kLetters : kDigits;
    PictureDraw d = pictureDraw(list, c.shuffle);
    std::string typed = d.answer;
    if (c.typed == 1) typed = swapCase(typed);
    if (c.typed == 2) typed[0] = typed[0] == list[0] ? list[1] : list[0];

    auto program = start(
        {"qtTestCaptcha", c.alphabet, c.shuffle ? "1048576" : "1", "english", c.ignoreCase ? "1" : "0", "0"},
        frozenClock());
    std::string w = window("^Please enter the verification code below$");
    int cx, cy;
    slotCentre(d.order[3], cx, cy);
    ASSERT_TRUE(x().click(w, cx, cy));
    ASSERT_TRUE(x().type(w, typed));
    ASSERT_TRUE(x().key(w, "Return"));
    EXPECT_EQ(program->wait(15), 5005 & 0xFF);
    EXPECT_EQ(program->output(), c.result);
}

INSTANTIATE_TEST_SUITE_P(Answers, WidgetPictureCaptcha,
                         ::testing::Values(PictureCase{"right", "1", false, true, 0, "0"},
                                           PictureCase{"wrong_closes_window", "1", false, true, 2, "5038"},
                                           PictureCase{"case_ignored", "7", false, true, 1, "0"},
                                           PictureCase{"case_checked", "7", false, false, 1, "5038"},
                                           PictureCase{"shuffled_field_is_still_the_input", "7", true, false,
                                                       0, "0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WidgetDialog, PictureCaptchaCancelAndEmptyEnter) {
    // The government-card adapter's command line: the system language decides.
    auto program = start({"qtTestCaptcha", "1", "1", "0", "1", "0"}, systemLanguage("zh_TW.UTF-8"));
    std::string w = window("^請輸入以下驗證碼$");
    shot(w, "picture_captcha");
    ASSERT_TRUE(x().click(w, 260, 190));  // Cancel
    EXPECT_EQ(program->wait(15), 5005 & 0xFF);
    EXPECT_EQ(program->output(), "5070");

    auto again = start({"qtTestCaptcha", "1", "1", "0", "1", "0"});
    w = window("verification|確認|验证|驗證");
    ASSERT_TRUE(x().click(w, 260, 232));
    ASSERT_TRUE(x().key(w, "Return"));
    again->wait(15);
    EXPECT_EQ(again->output(), "5038");
}

struct LanguageCase {
    const char* name;
    const char* lang;
    const char* title;
};
void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.name;
}

class WidgetCaptchaLanguage : public WidgetDialog, public ::testing::WithParamInterface<LanguageCase> {};

// The language number 0 follows the system's first interface language.
TEST_P(WidgetCaptchaLanguage, TitleFollowsSystem) {
    auto program = start({"qtTestCaptcha", "1", "1", "0", "1", "0"}, systemLanguage(GetParam().lang));
    std::string w = window(std::string("^") + GetParam().title + "$");
    ASSERT_FALSE(w.empty());
    ASSERT_TRUE(x().click(w, 260, 190));
    program->wait(15);
    EXPECT_EQ(program->output(), "5070");
}

INSTANTIATE_TEST_SUITE_P(
    Systems, WidgetCaptchaLanguage,
    ::testing::Values(LanguageCase{"taiwan", "zh_TW.UTF-8", "請輸入以下驗證碼"},
                      LanguageCase{"china", "zh_CN.UTF-8", "请输入以下验证码"},
                      LanguageCase{"japan", "ja_JP.UTF-8", "以下の確認コードを入力してください"},
                      LanguageCase{"germany", "de_DE.UTF-8", "Please enter the verification code below"}),
    [](const auto& info) { return std::string(info.param.name); });

// Code field, password field, Clear, OK and Cancel of the captcha-and-password window.
constexpr int kCodeX = 355, kCodeY = 45, kPassX = 355, kPassY = 155, kOkX = 240, kOkY = 238, kCancelX = 360;

// Waits for the window's next once-a-second polls that find the typed code matching; each
// such poll writes this line to standard error.
::testing::AssertionResult nextMatch(XProgram& program, int polls = 1) {
    const std::string line = "captcha stop & open other buttons";
    return program.waitErrors(line, KalmoraRig::occurrences(program.errors(), line) + polls);
}

std::string passAnswer(const std::string& list) {
    std::srand(static_cast<unsigned>(kFrozenTime));
    std::string answer;
    for (int i = 0; i < 6; ++i) answer += list[std::rand() % list.size()];
    return answer;
}

TEST_F(WidgetDialog, CaptchaAndPasswordOpensAfterMatch) {
    SKIP_UNLESS_CLOCK_CAN_FREEZE();
    const std::string answer = passAnswer(kLetters);
    auto program = start({"qtTestCaptcha", "7", "1048576", "english", "0", "1"}, frozenClock());
    std::string w = window("^Please enter the verification code below$");
    // Before a match the password field and OK do nothing: the result below holds neither
    // "early" nor an earlier end.
    ASSERT_TRUE(x().click(w, kPassX, kPassY));
    ASSERT_TRUE(x().type(w, "early"));
    ASSERT_TRUE(x().click(w, kOkX, kOkY));

    // Letter case does not count ("Zz is same"). The window opened on the code field, which
    // took "early": the answer replaces it.
    ASSERT_TRUE(x().click(w, kCodeX, kCodeY));
    ASSERT_TRUE(x().key(w, "ctrl+a"));
    ASSERT_TRUE(x().type(w, swapCase(answer)));
    ASSERT_TRUE(nextMatch(*program));
    ASSERT_TRUE(x().click(w, kPassX, kPassY));
    ASSERT_TRUE(x().type(w, "pw,1"));
    // OK opens at a poll after the password was taken: the second one from now surely is.
    ASSERT_TRUE(nextMatch(*program, 2));
    shot(w, "captcha_password");
    ASSERT_TRUE(x().click(w, kOkX, kOkY));
    EXPECT_EQ(program->wait(15), 5005 & 0xFF);
    EXPECT_EQ(program->output(), "0,pw,1");
}

TEST_F(WidgetDialog, CaptchaAndPasswordCancelledAfterMatchKeepsText) {
    SKIP_UNLESS_CLOCK_CAN_FREEZE();
    const std::string answer = passAnswer(kDigits);
    auto program = start({"qtTestCaptcha", "1", "1", "gb", "1", "1"}, frozenClock());
    std::string w = window("^请输入以下验证码$");
    ASSERT_TRUE(x().click(w, kCodeX, kCodeY));
    ASSERT_TRUE(x().type(w, answer));
    ASSERT_TRUE(nextMatch(*program));
    ASSERT_TRUE(x().click(w, kPassX, kPassY));
    ASSERT_TRUE(x().type(w, "typed"));
    ASSERT_TRUE(x().click(w, kCancelX, kOkY));
    program->wait(15);
    EXPECT_EQ(program->output(), "5070,typed");
}

}  // namespace
}  // namespace WidgetsTest
