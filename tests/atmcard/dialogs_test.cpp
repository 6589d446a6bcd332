// Dialog commands of the chip-ATM-card adapter against fake dialog programs: the command
// lines they start and how the reply lines are read.
#include <cstdlib>
#include <string>
#include <vector>

#include "AtmTest.h"
#include "KvXCrypt.h"
#include "KvXWebATMDialogs.h"

using Lines = std::vector<std::string>;

namespace {

// Only the working folder and the fake programs: no pcscd needed.
class Dialogs : public testing::Test {
  protected:
    // The old working folder is saved before the move, so TearDown can go back to it. The empty
    // language word puts the shared UI language back to "auto", so a word set by one test does not
    // reach the command lines of the next.
    void SetUp() override {
        folder = work.path();
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        SetLanguage("", 0);
    }
    // Leaves the temporary folder before `work`, a member, is destroyed after TearDown.
    void TearDown() override { std::filesystem::current_path(previous); }
    // Gives both programs the same reply, so a case need not know beforehand which of the two its
    // flags start. Both record into one `runs` file, and the command word found there shows which
    // window was asked for. Answers for earlier words stay in the maps when the programs are
    // written again.
    void answer(const std::string& word, const std::string& reply) {
        qt.answers[word] = {reply, ""};
        wx.answers[word] = {reply, ""};
        qt.write(folder + "/KvMess_qt", folder + "/runs");
        wx.write(folder + "/Lib/KvMess_wx", folder + "/runs");
    }
    // The newest recorded command line, with the command word first and its arguments after it. It
    // is empty when nothing ran.
    Lines lastRun() {
        auto all = atmtest::recordedRuns(folder + "/runs");
        return all.empty() ? Lines{} : all.back();
    }
    KalmoraRig::TempDir work{"kalmora-atm-dialogs"};
    std::string folder;
    std::filesystem::path previous;
    atmtest::FakeDialog qt, wx;
};

// Owns the strings a password call hands out, so a failed ASSERT that leaves the test early still
// frees them. Use a fresh one for each successful call, because a second result stored in the same
// member would lose the first pointer. Freeing a member that stayed null does nothing.
struct Secrets {
    char* a = nullptr;
    char* b = nullptr;
    ~Secrets() {
        free(a);
        free(b);
    }
};

TEST_F(Dialogs, PasswordWindowsAndTheirReplies) {
    Secrets s;
    // The reply is a result number, a comma and the text: "0,246810" gives result 0 and the PIN
    // 246810.
    answer("qtRendwickTestPass", "0,246810");
    ASSERT_EQ(UI_PasswdDlg(0x1080004, 0, &s.a), 0);
    EXPECT_STREQ(s.a, "246810");
    EXPECT_EQ(lastRun(), (Lines{"qtRendwickTestPass", "60"}));
    // Nothing after the comma is still an answer, so the caller gets an allocated empty string and
    // not null.
    answer("qtRendwickTestPass", "0,");
    Secrets empty;
    ASSERT_EQ(UI_PasswdDlg(0x1080004, 0, &empty.a), 0);
    EXPECT_STREQ(empty.a, "");
    // With its comma the reply "5070," is well formed and its number comes back as the result. The
    // same number without a comma counts as a malformed reply and becomes 5005. Neither sets the
    // output pointer.
    answer("qtRendwickTestPass", "5070,");
    Secrets cancelled;
    EXPECT_EQ(UI_PasswdDlg(0x1080004, 0, &cancelled.a), 5070);
    answer("qtRendwickTestPass", "5070");
    EXPECT_EQ(UI_PasswdDlg(0x1080004, 0, &cancelled.a), 5005);
    EXPECT_EQ(cancelled.a, nullptr);
    // The Base64 form of the other windows.
    answer("qtTestPass", "0,MTIzNDU2");
    Secrets b64;
    ASSERT_EQ(UI_PasswdDlg(0x2, 3, &b64.a), 0);
    EXPECT_STREQ(b64.a, "123456");
    // The second parameter, 3, appears right after the command word here, and the language word
    // closes the line. The window above got neither of them.
    EXPECT_EQ(lastRun(), (Lines{"qtTestPass", "3", "60", "auto"}));
    Secrets change;
    answer("qtTestCHPass", "0,111111,222222");
    ASSERT_EQ(UI_CHPasswdDlg(1, &change.a, &change.b), 0);
    EXPECT_STREQ(change.a, "111111");
    EXPECT_STREQ(change.b, "222222");
    EXPECT_EQ(lastRun(), (Lines{"qtTestCHPass", "60", "auto", "1"}));
    // A change needs both passwords, so a reply that ends after the first one is 5005 even though
    // its result number is 0.
    answer("qtTestCHPass", "0,111111");
    Secrets half;
    EXPECT_EQ(UI_CHPasswdDlg(1, &half.a, &half.b), 5005);
    answer("wxTestCHPass", "0,1,2");
    Secrets wxChange;
    // The language must be set before the call, since its word goes into the command line as the
    // last argument. Bit 0x80000 makes this call start the wx form of the window.
    SetLanguage("gb", 0);
    ASSERT_EQ(UI_CHPasswdDlg(0x80000, &wxChange.a, &wxChange.b), 0);
    EXPECT_EQ(lastRun(), (Lines{"wxTestCHPass", "6209", "gb"}));
}

// `arguments` is the whole expected line, command word included. `call` is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct CommandCase {
    const char* name;
    const char* word;
    const char* reply;
    int (*call)();
    int result;
    Lines arguments;
};

class DialogCommands : public Dialogs, public testing::WithParamInterface<CommandCase> {};

TEST_P(DialogCommands, LineAndResult) {
    // Must come before the call: the fake programs do not exist in the folder until they are
    // written here.
    answer(GetParam().word, GetParam().reply);
    EXPECT_EQ(GetParam().call(), GetParam().result);
    EXPECT_EQ(lastRun(), GetParam().arguments);
}

// The cases pin down how lines are built and replies are read. A null first text is left out of
// the line, as in confirm_advanced, while a null last text in confirm_plain is sent as "0". Quotes
// inside a text must arrive unchanged as one argument. Only the leading number of a reply counts:
// "5073 timed out" gives 5073, and "ok" or "abc", having no digit in front, give 5005 and not 0.
// The last detection argument is the flags in decimal, 0x20000 being 131072.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, DialogCommands,
    testing::Values(
        CommandCase{"confirm_with_replug",
                    "qtRendwickTestGenerateTAC",
                    "0",
                    [] { return UI_GenerateTACDlg(120, "41423C62723E", nullptr, 0x1000001); },
                    0,
                    {"qtRendwickTestGenerateTAC", "41423C62723E", "120", "auto"}},
        CommandCase{"confirm_advanced",
                    "qtRendwickTestGenerateTAC2",
                    "5073",
                    [] { return UI_GenerateTACDlg(120, nullptr, nullptr, 0x1000002); },
                    5073,
                    {"qtRendwickTestGenerateTAC2", "120", "auto"}},
        CommandCase{"confirm_general",
                    "qtTestGenerateTAC",
                    "0",
                    [] { return UI_GenerateTACDlg(30, "41", "say \"hi\" there", 7); },
                    0,
                    {"qtTestGenerateTAC", "41", "30", "auto", "say \"hi\" there"}},
        CommandCase{"confirm_plain",
                    "qtTestGenerateTAC",
                    "0",
                    [] { return UI_GenerateTACDlg(30, "41", nullptr, 0x1000006); },
                    0,
                    {"qtTestGenerateTAC", "41", "30", "auto", "0"}},
        CommandCase{"wx_tip",
                    "wxTestShowTip",
                    "5070",
                    [] { return KvwxShowTipDlg(60); },
                    5070,
                    {"wxTestShowTip", "60", "60"}},
        CommandCase{
            "bho_text", "qtBHO", "0", [] { return KvBHODlg("a b"); }, 0, {"qtBHO", "auto", "a b", "60"}},
        CommandCase{"zero_without_digit",
                    "qtBHO",
                    "ok",
                    [] { return KvBHODlg("x"); },
                    5005,
                    {"qtBHO", "auto", "x", "60"}},
        CommandCase{"wx_captcha",
                    "wxTestCaptcha",
                    "0",
                    [] { return UI_CaptchaDlg(0x80000, 1, 0); },
                    0,
                    {"wxTestCaptcha", "1", "auto"}},
        CommandCase{"device_detect_wx",
                    "wxTestDeviceDetect",
                    "5073 timed out",
                    [] { return DetectReplugDlg(0x90000, KvPrepareDeviceDetect(0x90000, 20)); },
                    5073,
                    {"wxTestDeviceDetect", "20", "auto"}},
        CommandCase{"device_detect_letters",
                    "qtTestDeviceDetect",
                    "abc",
                    [] { return DetectReplugDlg(0x20000, KvPrepareDeviceDetect(0x20000, 20)); },
                    5005,
                    {"qtTestDeviceDetect", "20", "auto", "1", "131072"}},
        CommandCase{"transfer_text",
                    "qtTestDoTransferTAC",
                    "0",
                    [] { return UI_DoTransferTACDlg("a", "b", nullptr, "d", "e", "f"); },
                    0,
                    {"qtTestDoTransferTAC", "a/b", "d", "e", "f"}}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// No answer() call is made, so the folder holds no program and starting one fails with 5902. The
// detection calls end with 5001 for these two flag values.
TEST_F(Dialogs, NoProgramOrNoDetection) {
    EXPECT_EQ(KvBHODlg("x"), 5902);
    EXPECT_EQ(DetectReplugDlg(0x810000, KvPrepareDeviceDetect(0x810000, 5)), 5001);
    EXPECT_EQ(DetectReplugDlg(0, KvPrepareDeviceDetect(0, 5)), 5001);
}

TEST_F(Dialogs, LanguageWordsAndReaderChoice) {
    answer("qtTestCaptcha", "0");
    // Words are matched with their exact case: "gb" is taken, while "GB" and "Big5" fall back to
    // "auto" just as the empty word does. Index 3 of the captcha line is the language.
    for (auto [word, expected] : std::vector<std::pair<const char*, const char*>>{{"big5", "big5"},
                                                                                  {"english", "english"},
                                                                                  {"gb", "gb"},
                                                                                  {"GB", "auto"},
                                                                                  {"Big5", "auto"},
                                                                                  {"", "auto"}}) {
        SetLanguage(word, 0);
        UI_CaptchaDlg(0, 1, 0);
        EXPECT_EQ(lastRun()[3], expected) << word;
    }
    // A null word is accepted and leaves index 0, which the select line at the end of this test
    // shows as "auto".
    SetLanguage(nullptr, 0);
    EXPECT_EQ(giUILanguage, 0);
    // Reader names travel as hex in both directions, which keeps separators and spaces out of the
    // command line. 56 69 72 74 75 61 6C is "Virtual", and in the list sent to the program each 3B
    // is a ";".
    answer("qtTestSelect", "0,5669727475616C");
    char* reader = nullptr;
    ASSERT_EQ(KvSelectReaderDlg("A;Virtual;", &reader), 0);
    EXPECT_STREQ(reader, "Virtual");
    // The reader name is released with the library's own function, unlike the passwords above,
    // which go to free().
    KvCryptMemFree(reader);
    EXPECT_EQ(lastRun(), (Lines{"qtTestSelect", "413B5669727475616C3B", "auto"}));
}

}  // namespace
