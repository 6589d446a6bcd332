// The adapter's side of the wx dialog protocol against the scripted fake program: command
// lines, answer lines, the password and file components built on them, and the server
// exchange's challenge and response.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CommandHex.h"
#include "FakeDialog.h"
#include "KvCryptString.h"
#include "RendwickKvCrypt.h"

namespace {

using KalmoraRig::commandHex;

// Hexadecimal of a text, as the adapter sends titles and captions.
class WxDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        program_ = dialog_.program() + " ";  // the final blank is not part of the name
        // wxUIPath only borrows the text, so program_ must stay alive and unchanged while a test
        // runs; a temporary string here would leave a dangling pointer.
        wxUIPath = program_.c_str();
        // giErrno is global and outlives a test, so a code left by an earlier one must not be
        // mistaken for this one's.
        giErrno = 0;
    }
    // Runs before the fixture's members are destroyed, so program_, which wxUIPath points into,
    // still exists during the release.
    void TearDown() override { Component_Release(); }

    // The scripted output stays in force for later runs until it is replaced, so one call can
    // serve several windows.
    void script(const std::string& output) { dialog_.reply(output); }
    // The arguments of the latest run only, without the program's name: element 0 is the window's
    // name.
    std::vector<std::string> recorded() { return dialog_.lastArguments(); }
    std::string file(const std::string& name) const { return dialog_.file(name); }

    KalmoraRig::ScriptedDialog dialog_;
    std::string program_;
};

// Answer lines of the password window and what the adapter makes of them.
struct PasswordCase {
    const char* name;
    const char* output;
    int code;
    const char* password;  // null: none handed out
};

class PasswordAnswerTest : public WxDialogTest, public ::testing::WithParamInterface<PasswordCase> {};

// The last line is split at its first comma into code and password: "window
// opened\n0,pw,with,commas" gives 0 and "pw,with,commas".
TEST_P(PasswordAnswerTest, ReadsTheLastLine) {
    const PasswordCase& c = GetParam();
    script(c.output);
    // Starts as null so that a null after the call shows that no password was handed out.
    char* password = nullptr;
    EXPECT_EQ(KvwxPWDDlg(&password), c.code);
    if (c.password == nullptr) {
        EXPECT_EQ(password, nullptr);
    } else {
        ASSERT_NE(password, nullptr);
        EXPECT_STREQ(password, c.password);
    }
    // The caller owns the password; free accepts the null of the refused cases.
    free(password);
}

// A final line feed belongs to the password and starts no new, empty line. Without a comma, a
// number is the code ("5073"), while letters count as code 0 with an empty password. No output at
// all is 5902.
INSTANTIATE_TEST_SUITE_P(Wx, PasswordAnswerTest,
                         ::testing::Values(PasswordCase{"plain", "0,s3cret", 0, "s3cret"},
                                           PasswordCase{"debug_line_first", "window opened\n0,pw,with,commas",
                                                        0, "pw,with,commas"},
                                           PasswordCase{"line_feed_kept", "0,pw\n", 0, "pw\n"},
                                           PasswordCase{"empty_password", "0,", 0, ""},
                                           PasswordCase{"letters_without_comma", "abc", 0, ""},
                                           PasswordCase{"cancelled", "5070,", 5070, nullptr},
                                           PasswordCase{"bare_code", "5073", 5073, nullptr},
                                           PasswordCase{"no_output", "", 5902, nullptr}),
                         [](const ::testing::TestParamInfo<PasswordCase>& info) {
                             return std::string(info.param.name);
                         });

// Text 51005 alone leaves the command line at its three fixed arguments; once 51007 is set too,
// both are appended in hexadecimal, title first.
TEST_F(WxDialogTest, PasswordWindowGetsTitleAndInfoOnlyWhenBothAreSet) {
    script("0,x");
    char* password = nullptr;
    EXPECT_EQ(SetDialogString(28001, 51005, "Bank \"PFX\" file"), 0);
    ASSERT_EQ(KvwxPWDDlg(&password), 0);
    free(password);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"wxTestPass", "1024", "0"}));

    // The second text for the same number replaces the first, as the recorded arguments show.
    EXPECT_EQ(SetDialogString(28001, 51007, "first"), 0);
    EXPECT_EQ(SetDialogString(28001, 51007, "Type the password, please"), 0);
    ASSERT_EQ(KvwxPWDDlg(&password), 0);
    free(password);
    EXPECT_EQ(recorded(),
              (std::vector<std::string>{"wxTestPass", "1024", "0", commandHex("Bank \"PFX\" file"),
                                        commandHex("Type the password, please")}));
}

TEST_F(WxDialogTest, FileWindow) {
    struct Case {
        std::string output;
        int code;
        const char* path;
    };
    // A path with non-ASCII characters comes back as its UTF-8 bytes.
    const std::string chosen = "/home/user/Desktop/\xE6\x86\x91\xE8\xAD\x89.pfx";
    // Code 0 still needs a usable path: an empty one becomes 5045 and one that is not hexadecimal
    // 5009. A code other than 0 is passed on as it is.
    for (const Case& c : {Case{"0," + commandHex(chosen), 0, chosen.c_str()}, Case{"0,", 5045, nullptr},
                          Case{"5070", 5070, nullptr}, Case{"0,ZZ", 5009, nullptr}}) {
        script(c.output);
        // A value no case expects, so the 0 of the successful case must have been set by
        // SelectFile itself.
        giErrno = 1;
        // An empty caption is replaced by "Select File", which the recorded arguments show below.
        char* path = SelectFile("");
        EXPECT_EQ(giErrno, c.code) << c.output;
        if (c.path != nullptr) {
            ASSERT_NE(path, nullptr) << c.output;
            EXPECT_STREQ(path, c.path);
        } else {
            EXPECT_EQ(path, nullptr) << c.output;
        }
        free(path);
        EXPECT_EQ(recorded(), (std::vector<std::string>{"wxTestSelectFile", commandHex("Select File"), "0"}));
    }
    // 41 is the hexadecimal of "A", a valid path, though only the caption matters here.
    script("0,41");
    free(SelectFile("Choose the bank's file"));
    EXPECT_EQ(recorded()[1], commandHex("Choose the bank's file"));
}

TEST_F(WxDialogTest, MissingProgramAnswers5902) {
    wxUIPath = "./no-such-dialog ";
    char* password = nullptr;
    EXPECT_EQ(KvwxPWDDlg(&password), 5902);
    EXPECT_EQ(SelectFile("x"), nullptr);
    EXPECT_EQ(giErrno, 5902);
}

// Signing from a PFX without a password asks the window before the file is read.
TEST_F(WxDialogTest, SigningWithoutPasswordAsksTheWindow) {
    script("5070,");
    // The file does not exist, yet the code is the window's 5070 and not 5902: the cancelled
    // window ends the call before the file is opened.
    EXPECT_EQ(P12Sign(file("missing.pfx").c_str(), "", "data", 0, 0, 4), nullptr);
    EXPECT_EQ(giErrno, 5070);
    EXPECT_EQ(recorded().at(0), "wxTestPass");

    // With a password answered, the call goes on to the missing file and ends with 5902.
    script("0,pw");
    EXPECT_EQ(P12PureSign(file("missing.pfx").c_str(), nullptr, "data", 0, 0, 4), nullptr);
    EXPECT_EQ(giErrno, 5902);
}

TEST(SplitAnswer, HeadAndTail) {
    char* head = nullptr;
    char* tail = nullptr;
    int headLength = -1;
    int tailLength = -1;
    // Only the first comma splits: "12,a,b" gives "12" with length 2 and "a,b" with length 3.
    ASSERT_EQ(SpliteUIRtn("12,a,b", ',', &head, &headLength, &tail, &tailLength), 0);
    EXPECT_STREQ(head, "12");
    EXPECT_EQ(headLength, 2);
    EXPECT_STREQ(tail, "a,b");
    EXPECT_EQ(tailLength, 3);
    free(head);
    free(tail);
    // Reset to values the call would have to overwrite: without a separator the whole text is the
    // head, and tail and its length are left untouched.
    tail = nullptr;
    tailLength = -1;
    ASSERT_EQ(SpliteUIRtn("nocomma", ',', &head, &headLength, &tail, &tailLength), 0);
    EXPECT_STREQ(head, "nocomma");
    EXPECT_EQ(tail, nullptr);
    EXPECT_EQ(tailLength, -1);
    free(head);
    EXPECT_EQ(SpliteUIRtn(nullptr, ',', &head, &headLength, &tail, &tailLength), 5005);
}

TEST(RemoveWrapTest, DropsLineFeedsKeepsCarriageReturns) {
    char* out = nullptr;
    ASSERT_EQ(RemoveWrap("AB\r\nCD\nEF", &out), 0);
    EXPECT_STREQ(out, "AB\rCDEF");
    free(out);
    // Empty input is refused like null, not answered with an empty text.
    EXPECT_EQ(RemoveWrap("", &out), 5005);
    EXPECT_EQ(RemoveWrap(nullptr, &out), 5005);
}

// The challenge decrypts, under the shared key, to a number whose successor is the response.
TEST(ServerExchange, ChallengeAndResponse) {
    // No challenge has been made yet, so there is nothing to match.
    EXPECT_EQ(VerifyServerResponse("anything"), 5907);
    char* challenge = GetServerAuth();
    ASSERT_NE(challenge, nullptr);
    EXPECT_EQ(giErrno, 0);
    EXPECT_STREQ(challenge, ServerAuth);
    // Sending the challenge back unchanged is not a response; its number has to be raised by one
    // first.
    EXPECT_EQ(VerifyServerResponse(challenge), 5907);
    EXPECT_EQ(VerifyServerResponse(nullptr), 5907);
    // A copy of its own, so the checks below do not depend on the global keeping its text.
    const std::string response = ServerResponse;
    EXPECT_EQ(VerifyServerResponse(response.c_str()), 0);
    EXPECT_EQ(bInitial, 1);
    EXPECT_EQ(rtn, 0);
    // Accepted again until the next challenge.
    EXPECT_EQ(VerifyServerResponse(response.c_str()), 0);
    free(challenge);

    // Another key source makes another challenge for the same number.
    char* first = nullptr;
    char* expected = nullptr;
    ASSERT_EQ(GetM(&first, &expected), 0);
    // The word is read from the environment at each GetM call, so the change takes effect without
    // a restart.
    setenv("KALMORA_SERVER_AUTH_WORD", "AnotherWordHere", 1);
    char* second = nullptr;
    char* secondExpected = nullptr;
    ASSERT_EQ(GetM(&second, &secondExpected), 0);
    // Removed at once, as the environment is shared by the whole process and later tests would
    // derive their key from this word.
    unsetenv("KALMORA_SERVER_AUTH_WORD");
    EXPECT_STRNE(expected, secondExpected);
    for (char* text : {first, expected, second, secondExpected}) KvCryptMemFree(text);
}

}  // namespace
