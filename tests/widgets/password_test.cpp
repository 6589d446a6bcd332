// Password windows with on-screen keyboards, under a frozen clock so the test knows the
// digit order the window drew: keys clicked, Caps Lock switched, PIN rules checked.
#include <array>
#include <cstdlib>
#include <ostream>

#include "DialogTest.h"

namespace WidgetsTest {
namespace {

// The digit order of a window built at kFrozenTime: each place swaps with a drawn other one.
std::array<int, 10> frozenDigits() {
    std::srand(static_cast<unsigned>(kFrozenTime));
    std::array<int, 10> a = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 10; ++i) {
        int r;
        do {
            r = std::rand() % 10;
        } while (r == i);
        std::swap(a[i], a[r]);
    }
    return a;
}

std::string digitsText(const std::array<int, 10>& a, int count = 10) {
    std::string text;
    for (int i = 0; i < count; ++i) text += static_cast<char>('0' + a[i]);
    return text;
}

TEST_F(WidgetDialog, ShuffledDigitsAreAPermutation) {
    std::array<int, 10> a = frozenDigits();
    std::array<int, 10> seen{};
    for (int d : a) seen[d]++;
    for (int count : seen) EXPECT_EQ(count, 1);
    EXPECT_NE(digitsText(a), "0123456789");
}

// Numeric pad: keys at y 120, x 10 + 30k; backspace at 310; OK and Cancel on the right.
TEST_F(WidgetDialog, NumericPadTypesTheLabelsItShows) {
    SKIP_UNLESS_CLOCK_CAN_FREEZE();
    const std::array<int, 10> digits = frozenDigits();
    auto program = start({"qtTestPass", "0", "0"}, frozenClock());
    std::string w = window("^MainWindow$");
    shot(w, "numeric_pad");
    // Letters typed on the physical keyboard go in too, and a selection is replaced by a key.
    ASSERT_TRUE(x().type(w, "xy"));
    ASSERT_TRUE(x().key(w, "ctrl+a"));
    for (int k = 0; k < 10; ++k) ASSERT_TRUE(x().click(w, 23 + 30 * k, 133));
    ASSERT_TRUE(x().click(w, 323, 133));  // backspace
    ASSERT_TRUE(x().type(w, "q"));
    ASSERT_TRUE(x().click(w, 302, 60));  // OK
    EXPECT_EQ(finish(*program), "argc = 4\n0," + digitsText(digits, 9) + "q");
}

TEST_F(WidgetDialog, NumericPadCancelKeepsTypedText) {
    auto program = start({"qtTestPass", "x"});
    std::string w = window("^MainWindow$");
    ASSERT_TRUE(x().type(w, "12"));
    ASSERT_TRUE(x().click(w, 302, 90));
    EXPECT_EQ(finish(*program), "argc = 3\n5070,12");
}

// Full keyboard: columns at these x, rows at y 90 (digits), 120, 149, 178 (letters).
constexpr int kColumns[10] = {15, 42, 69, 97, 124, 152, 180, 208, 236, 264};
void fullKey(char key, int& cx, int& cy) {
    if (key >= '0' && key <= '9') {
        cx = kColumns[key - '0'] + 13;
        cy = 90 + 13;
        return;
    }
    const int index = key - 'a';
    const int row = index < 20 ? index / 10 : 2;
    const int column = index < 20 ? index % 10 : 2 + index - 20;
    cx = kColumns[column] + 13;
    cy = (row == 0 ? 120 : row == 1 ? 149 : 178) + 13;
}

class WidgetFullKeyboard : public WidgetDialog {
  protected:
    // Clicks the key at digit position or letter.
    void press(const std::string& w, char key) {
        int cx, cy;
        fullKey(key, cx, cy);
        ASSERT_TRUE(x().click(w, cx, cy));
    }
};

TEST_F(WidgetFullKeyboard, KeysCaseShuffleAndBackspace) {
    SKIP_UNLESS_CLOCK_CAN_FREEZE();
    const std::array<int, 10> digits = frozenDigits();
    auto program = start({"qtTestPass", "1", "0"}, frozenClock());
    std::string w = window("^請輸入密碼$");
    shot(w, "full_keyboard");
    for (char k = '0'; k <= '9'; ++k) press(w, k);
    press(w, 'a');
    press(w, 'z');
    ASSERT_TRUE(x().click(w, 249, 191));  // case key
    press(w, 'a');
    ASSERT_TRUE(x().click(w, 277, 191));  // backspace
    press(w, 'k');
    // A reshuffle within the same second draws the same order.
    ASSERT_TRUE(x().click(w, 42, 191));
    press(w, '0');
    ASSERT_TRUE(x().click(w, 254, 23));  // OK
    EXPECT_EQ(finish(*program), "argc = 4\n0," + digitsText(digits) + "azK" + digitsText(digits, 1));
}

TEST_F(WidgetFullKeyboard, LettersFollowCapsLock) {
    ASSERT_EQ(x().xdotool({"key", "Caps_Lock"}).status, 0);
    auto program = start({"qtTestPass", "1", "0"});
    std::string w = window("^請輸入密碼$");
    press(w, 'a');
    // Switched while the window is open: the letters flip at the next once-a-second poll.
    int cx, cy;
    fullKey('b', cx, cy);
    auto keyB = [&] { return x().picture(w).crop(cx - 13, cy - 13, 26, 26); };
    ASSERT_TRUE(x().waitPainted(w));
    const KalmoraRig::Picture upper = keyB();
    ASSERT_EQ(x().xdotool({"key", "Caps_Lock"}).status, 0);
    ASSERT_TRUE(KalmoraRig::waitFor(
        "the letter keys flipped", [&] { return keyB() != upper; }, 30));
    press(w, 'b');
    ASSERT_TRUE(x().click(w, 254, 60));  // Cancel
    EXPECT_EQ(finish(*program), "argc = 4\n5070,Ab");
}

// Change-PIN window: three fields, OK at 232,80.
struct ChangePinCase {
    const char* name;
    const char* oldPin;
    const char* newPin;
    const char* check;
    const char* out;  // the lines before the result line, then the result line
};

void PrintTo(const ChangePinCase& c, std::ostream* os) {
    *os << c.name;
}

class WidgetChangePin : public WidgetDialog, public ::testing::WithParamInterface<ChangePinCase> {};

TEST_P(WidgetChangePin, ChecksInOrder) {
    const ChangePinCase& c = GetParam();
    auto program = start({"qtTestChPass", "60", "big5", "1"});
    std::string w = window("^請輸入晶片金融卡密碼$");
    const int fieldY[3] = {52, 112, 172};
    const char* texts[3] = {c.oldPin, c.newPin, c.check};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(x().click(w, 80, fieldY[i]));
        if (*texts[i] != '\0') {
            ASSERT_TRUE(x().type(w, texts[i]));
        }
    }
    ASSERT_TRUE(x().click(w, 232, 80));
    EXPECT_EQ(finish(*program), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, WidgetChangePin,
    ::testing::Values(ChangePinCase{"valid", "123456", "abc123", "abc123", "1,1\n0,123456,abc123"},
                      ChangePinCase{"old_too_short", "12345", "abc123", "abc123",
                                    "密碼長度錯誤\n32,12345,abc123"},
                      ChangePinCase{"check_too_long", "123456", "abc123", "abc1234567890",
                                    "密碼長度錯誤\n32,123456,abc123"},
                      ChangePinCase{"new_with_hyphen", "123456", "ab-123", "ab-123",
                                    "1,0\n密碼不能包含符號 -> rtn=33 and close window!\n33,123456,ab-123"},
                      ChangePinCase{"new_with_bar", "123456", "ab|123", "ab|123",
                                    "1,0\n密碼不能包含符號 -> rtn=33 and close window!\n33,123456,ab|123"},
                      ChangePinCase{"check_differs_in_case", "123456", "abc123", "Abc123",
                                    "1,1\nError!新密碼與確認新密碼不同!\n5909,123456,abc123"},
                      ChangePinCase{"character_rule_before_mismatch", "1234-6", "abc123", "abc124",
                                    "0,1\n密碼不能包含符號 -> rtn=33 and close window!\n33,1234-6,abc123"}),
    [](const auto& info) { return std::string(info.param.name); });

// The on-screen keyboard types into whichever field has the focus.
TEST_F(WidgetDialog, ChangePinOnScreenKeysFollowFocus) {
    SKIP_UNLESS_CLOCK_CAN_FREEZE();
    const std::array<int, 10> digits = frozenDigits();
    auto program = start({"qtTestChPass"}, frozenClock());
    std::string w = window("^請輸入晶片金融卡密碼$");
    shot(w, "change_pin");
    auto digitKey = [&](int position) { return x().click(w, 4 + 30 * position + 13, 263); };
    ASSERT_TRUE(x().focus(w));
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(digitKey(k));  // originPin has the focus first
    ASSERT_TRUE(x().click(w, 80, 112));
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(digitKey(9 - k));
    ASSERT_TRUE(x().click(w, 287, 354));     // backspace
    ASSERT_TRUE(x().click(w, 4 + 13, 293));  // a
    ASSERT_TRUE(x().click(w, 80, 172));
    ASSERT_TRUE(x().type(w, "x"));
    ASSERT_TRUE(x().click(w, 232, 150));  // Cancel
    std::string newPin;
    for (int k = 0; k < 5; ++k) newPin += static_cast<char>('0' + digits[9 - k]);
    EXPECT_EQ(finish(*program), "5070," + digitsText(digits, 6) + "," + newPin + "a");
}

}  // namespace
}  // namespace WidgetsTest
