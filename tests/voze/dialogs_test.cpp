// The government-card dialogs against the fake dialog program: command lines, reply
// codes, the password and the hex-coded file path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FakeDialog.h"
#include "VozeDialogs.h"

namespace {

// Checks the dialog functions by what they send to a scripted dialog program and what they make of
// its output. The fixture points qtUIPath at that program. A test usually scripts the output
// first, makes one call, then compares the returned code, the text handed out, the global rtn and
// the recorded argument list. The scripted output has to be in place before the call, because the
// call itself runs the program and reads its reply. Two parameterised suites run tables of replies
// through the password and file dialogs.
class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Kept in a member so that the pointer from c_str() stays valid for the whole test.
        program_ = dialog_.program();
        qtUIPath = program_.c_str();
        // A preset that shows whether a call writes rtn: the captcha test still finds 5001 here
        // after three calls.
        rtn = 5001;
    }
    void TearDown() override {
        // The titles point into strings local to a test, which are gone by now; the next test must
        // not inherit them.
        PWDDlgTitle = nullptr;
        PWDDlgInfo = nullptr;
    }

    void script(const std::string& output) { dialog_.reply(output); }
    std::vector<std::string> recorded() { return dialog_.lastArguments(); }
    bool ran() { return dialog_.ran(); }

    KalmoraRig::ScriptedDialog dialog_;
    std::string program_;
};

TEST_F(DialogTest, PasswordFromTheLastLine) {
    script("argc = 4\n0,s3cret\n");
    char* password = nullptr;
    ASSERT_EQ(KvPwdDlg(&password), 0);
    ASSERT_NE(password, nullptr);
    EXPECT_STREQ(password, "s3cret");
    // The caller owns the password and releases it with free.
    free(password);
    EXPECT_EQ(rtn, 0);
    // With no title or info set the list ends after "0"; the next test sees both texts appended.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"qtTestPass", "2", "0"}));
}

TEST_F(DialogTest, PasswordWindowTextsGoAsTheyAre) {
    script("0,x\n");
    // Quotes and $(id) would be altered by a shell, so equality below shows each text arriving
    // unchanged as one argument.
    std::string title = "Sign \"now\"";
    std::string info = "PIN for 'card' $(id)";
    PWDDlgTitle = title.data();
    PWDDlgInfo = info.data();
    char* password = nullptr;
    ASSERT_EQ(KvPwdDlg(&password), 0);
    free(password);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"qtTestPass", "2", "0", title, info}));
}

struct PwdFailure {
    const char* name;
    const char* output;
    int code;
};
// CTest shows the case by its name.
void PrintTo(const PwdFailure& c, std::ostream* os) {
    *os << c.name;
}

class PwdFailureTest : public DialogTest, public ::testing::WithParamInterface<PwdFailure> {};

TEST_P(PwdFailureTest, HandsOutNoPassword) {
    script(GetParam().output);
    char* password = nullptr;
    EXPECT_EQ(KvPwdDlg(&password), GetParam().code);
    EXPECT_EQ(password, nullptr);
    EXPECT_EQ(rtn, GetParam().code);
}

// A code the program reports itself, such as 5070, passes through; a line without a comma or a
// number gives 5005, and no output gives 5902.
const PwdFailure kPwdFailures[] = {
    {"cancelled", "5070,\n", 5070},
    {"no_comma", "0\n", 5005},
    {"not_a_code", "abc,def\n", 5005},
    {"no_output", "", 5902},
};

INSTANTIATE_TEST_SUITE_P(Dialogs, PwdFailureTest, ::testing::ValuesIn(kPwdFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, Captcha) {
    script("5038\n");
    EXPECT_EQ(KvCaptchaDlg(7), 5038);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"qtTestCaptcha", "1", "1", "0", "1", "0"}));
    script("0\n");
    EXPECT_EQ(KvCaptchaDlg(0), 0);
    script("abc\n");
    EXPECT_EQ(KvCaptchaDlg(0), 5005);
    // The captcha and re-plug dialogs leave the last result code alone.
    EXPECT_EQ(rtn, 5001);
}

TEST_F(DialogTest, ReplugShownOnlyForCardOrTokenFlags) {
    script("5073\n");
    // The flag goes out in decimal: 0x10000 is 65536.
    EXPECT_EQ(KvwxReplugDlg(0x10000, 60), 5073);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"qtTestDeviceDetect", "60", "0", "65536"}));
    dialog_.forget();
    // 0x810000 contains the 0x10000 bit and is still refused, so a single matching bit is not
    // enough.
    EXPECT_EQ(KvwxReplugDlg(0x810000, 60), 5001);
    EXPECT_EQ(KvwxReplugDlg(0x40000, 60), 5001);
    EXPECT_FALSE(ran());
    script("0\n");
    EXPECT_EQ(KvwxReplugDlg(0x20000, 60), 0);
}

std::string repeat(const char* text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}
// Has to be defined before kFileCases, which keeps a pointer into it.
const std::string kLongPath = "/" + std::string(300, 'a');

struct FileCase {
    const char* name;
    std::string output;
    int code;
    const char* path;  // null: none handed out
};
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class FileDialogTest : public DialogTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileDialogTest, PathFromHex) {
    script(GetParam().output);
    char* path = nullptr;
    EXPECT_EQ(KvwxSelectFileDlg(&path), GetParam().code);
    EXPECT_EQ(rtn, GetParam().code);
    if (GetParam().path == nullptr) {
        EXPECT_EQ(path, nullptr);
    } else {
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path, GetParam().path);
    }
    // Covers both branches, since free accepts null.
    free(path);
}

// Pairs of hex digits become bytes, so 2F61 gives "/a". Undecodable hex still returns 0 with a
// null path, so a caller has to check the pointer too. Unlike the password dialog, a cancel comes
// back as 5001, not 5070.
const FileCase kFileCases[] = {
    // "/tmp/" and a Chinese character as UTF-8, then ".txt".
    {"utf8_path", "0,2F746D702FE4B8AD2E747874\n", 0, "/tmp/\xe4\xb8\xad.txt"},
    {"blanks_and_commas_separate", "debug\n0 , ,2F61\n", 0, "/a"},
    {"longer_than_the_launcher_keeps", "0,2F" + repeat("61", 300) + "\n", 0, kLongPath.c_str()},
    {"hex_that_does_not_decode", "0,zz\n", 0, nullptr},
    {"cancelled", "5070\n", 5001, nullptr},
    {"no_path", "0\n", 5001, nullptr},
    {"not_a_code", "x,2F61\n", 5001, nullptr},
    {"no_output", "", 5001, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Dialogs, FileDialogTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, MissingProgram) {
    qtUIPath = "./KvMess_qt_VOZE_missing";
    char* text = nullptr;
    EXPECT_EQ(KvPwdDlg(&text), 5902);
    EXPECT_EQ(KvCaptchaDlg(0), 5902);
    // The file dialog reports a missing program as 5001, where the other two give 5902.
    EXPECT_EQ(KvwxSelectFileDlg(&text), 5001);
    EXPECT_EQ(text, nullptr);
}

}  // namespace
