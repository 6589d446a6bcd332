// The dialog launcher against small fake dialog programs, and the split of reply lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FakeDialog.h"
#include "KvConnectUI.h"

namespace {

// Checks how a dialog program is started and how its answer is read back. The fixture sets a
// scripted dialog's reply, runs a program through KvConnectUIExec and folds the failure code or
// reply text into one string; a test can then read the arguments and environment the dialog
// recorded. Tests that change signals or variables put them back before they judge the reply. The
// reply parsers are checked on fixed lines, without starting a program.
class LauncherTest : public ::testing::Test {
  protected:
    void script(const std::string& output) { dialog_.reply(output); }

    // Runs the launcher; the reply text, or "#<code>" when it fails.
    std::string run(const std::string& program, const std::vector<const char*>& args = {}) {
        // The list must end in a null entry, so it is copied before one is added.
        std::vector<const char*> list = args;
        list.push_back(nullptr);
        char* reply = nullptr;
        int rc = KvConnectUIExec(program.c_str(), list.data(), &reply);
        if (rc != 0) return "#" + std::to_string(rc);
        // A std::string cannot be built from a null pointer, so success without a reply gets its
        // own text.
        std::string text = reply != nullptr ? reply : "(none)";
        free(reply);
        return text;
    }

    std::vector<std::string> recordedArguments() { return dialog_.lastArguments(); }

    KalmoraRig::ScriptedDialog dialog_;
    // Members are initialised in declaration order, so dialog_ has to stay above this line.
    const std::string kFakeDialog = dialog_.program();
};

struct LastLineCase {
    const char* name;
    std::string output;
    std::string reply;
};
// CTest shows the case by its name.
void PrintTo(const LastLineCase& c, std::ostream* os) {
    *os << c.name;
}

class LastLineTest : public LauncherTest, public ::testing::WithParamInterface<LastLineCase> {};

TEST_P(LastLineTest, KeepsOnlyTheLastPiece) {
    script(GetParam().output);
    EXPECT_EQ(run(kFakeDialog), GetParam().reply);
}

// Output is taken in pieces that end at a newline or after 254 characters, and the last one wins:
// 300 characters without a newline leave the final 46. No piece at all is failure 5902, which
// run() shows as "#5902".
const LastLineCase kLastLineCases[] = {
    {"debug_lines_before_the_result", "argc = 4\n0,secret\n", "0,secret\n"},
    {"no_newline", "5070,", "5070,"},
    {"long_line_without_newline", std::string(254, 'x') + std::string(46, 'y'), std::string(46, 'y')},
    {"long_line_with_newline", "0,first\n" + std::string(254, 'x') + "0,tail\n", "0,tail\n"},
    {"exactly_one_piece", std::string(254, 'z'), std::string(254, 'z')},
    {"no_output", "", "#5902"},
};

INSTANTIATE_TEST_SUITE_P(Launcher, LastLineTest, ::testing::ValuesIn(kLastLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, MissingProgramGivesNoAnswer) {
    EXPECT_EQ(run(dialog_.file("KvMess_missing")), "#5902");
    EXPECT_EQ(KvConnectUIExec(nullptr, nullptr, nullptr), 5902);
}

// Quotes, a semicolon, command substitutions and a final empty string would be altered or lost if
// a shell parsed the arguments.
TEST_F(LauncherTest, ArgumentsReachTheProgramUnchanged) {
    script("0\n");
    std::vector<const char*> args = {
        "qtTestPass", "2", "0", "Title \"quoted\" 'x'", "a; rm -rf /tmp/x $(id) `id`", ""};
    ASSERT_EQ(run(kFakeDialog, args), "0\n");
    EXPECT_EQ(recordedArguments(), std::vector<std::string>(args.begin(), args.end()));
}

TEST_F(LauncherTest, HostDescriptorsStayWithTheHost) {
    // Opened without close-on-exec, as a library in the host might.
    int fd = open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard streams, so only a higher one can show that host descriptors
    // are closed.
    ASSERT_GE(fd, 3);
    std::string number = std::to_string(fd);
    EXPECT_EQ(run(std::string(KALMORA_TEST_DIR) + "/probe_fd.sh", {number.c_str()}), "0,closed\n");
    // The counter-check: standard output reads as open, so "closed" is not the probe's answer to
    // everything.
    EXPECT_EQ(run(std::string(KALMORA_TEST_DIR) + "/probe_fd.sh", {"1"}), "0,open\n");
    close(fd);
}

TEST_F(LauncherTest, DialogStartsWithDefaultSignals) {
    // As the daemon leaves them: termination signals blocked, SIGPIPE ignored.
    sigset_t blocked;
    sigset_t saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    std::string reply = run(std::string(KALMORA_TEST_DIR) + "/probe_signals.sh");
    // Both settings go back before the reply is judged, because a failing ASSERT leaves the test
    // at once and later tests in the process would inherit them.
    sigaction(SIGPIPE, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    unsigned long long masks[2] = {~0ull, ~0ull};
    ASSERT_EQ(std::sscanf(reply.c_str(), "0,%llx,%llx", &masks[0], &masks[1]), 2) << reply;
    EXPECT_EQ(masks[0], 0u) << "blocked";
    // The C library keeps its two internal signals ignored in every spawned child.
    EXPECT_EQ(masks[1] & (1ull << (SIGPIPE - 1)), 0u) << "ignored";
}

TEST_F(LauncherTest, DialogGetsItsSettingsButNoSecrets) {
    struct Setting {
        const char* name;
        bool passed;
    };
    const Setting settings[] = {
        {"DISPLAY", true},
        {"XAUTHORITY", true},
        {"LANG", true},
        {"LC_MESSAGES", true},
        {"QT_QPA_PLATFORM", true},
        {"DBUS_SESSION_BUS_ADDRESS", true},
        {"KALMORA_MAC_AKEY", false},
        {"KALMORA_MAC_BKEY", false},
        {"KALMORA_SERVER_AUTH_WORD", false},
        {"KALMORA_ATM_ADV_SALT", false},
        {"DISPLAYX", false},
        {"SSH_AUTH_SOCK", false},
    };
    std::vector<std::pair<const char*, std::string>> saved;
    for (const Setting& s : settings) {
        if (const char* value = getenv(s.name)) saved.emplace_back(s.name, value);
        setenv(s.name, "value-of-test", 1);
    }
    script("0\n");
    const std::string reply = run(kFakeDialog);
    // Unsetting comes first, so a variable that did not exist before ends up absent; the saved
    // ones are then set again.
    for (const Setting& s : settings) unsetenv(s.name);
    for (const auto& [name, value] : saved) setenv(name, value.c_str(), 1);
    ASSERT_EQ(reply, "0\n");
    // The added newline lets the first entry match the same pattern as the rest. Matching from the
    // line start up to '=' keeps DISPLAY and DISPLAYX apart.
    const std::string seen = "\n" + dialog_.lastEnvironment();
    for (const Setting& s : settings)
        EXPECT_EQ(seen.find("\n" + std::string(s.name) + "=value-of-test\n") != std::string::npos, s.passed)
            << s.name;
    EXPECT_NE(seen.find("\nHOME="), std::string::npos);
    EXPECT_NE(seen.find("\nPATH="), std::string::npos);
}

TEST_F(LauncherTest, ReapsEveryChild) {
    script("0\n");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(run(kFakeDialog), "0\n");
    errno = 0;
    // With WNOHANG a running child would give 0 and an unreaped one its pid; -1 with ECHILD means
    // no child is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

struct ReplyCase {
    const char* name;
    const char* line;
    int code;
    const char* first;  // null: no first field
};
// CTest shows the case by its name.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplySplitTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplySplitTest, CodeAndFirstField) {
    const ReplyCase& c = GetParam();
    EXPECT_EQ(KvUIReplyCode(c.line), c.code);
    char* field = KvUIReplyField(c.line, 1);
    if (c.first == nullptr) {
        EXPECT_EQ(field, nullptr);
    } else {
        ASSERT_NE(field, nullptr);
        EXPECT_STREQ(field, c.first);
    }
    free(field);
}

// Text without a leading number gives 5005, and so does " 0,x", whose zero is not the first
// character, though its field still splits off. Nothing after the comma is an empty field, while
// no comma at all gives null.
const ReplyCase kReplyCases[] = {
    {"password", "0,secret\n", 0, "secret"},
    {"password_cut_at_comma", "0,sec,ret", 0, "sec"},
    {"cancelled_empty", "5070,", 5070, ""},
    {"code_only", "5038\n", 5038, nullptr},
    {"not_a_number", "abc", 5005, nullptr},
    {"zero_without_leading_zero", " 0,x", 5005, "x"},
    {"empty", "", 5005, nullptr},
    {"negative", "-3,x", -3, "x"},
    {"carriage_return", "0,pin\r\n", 0, "pin"},
};

INSTANTIATE_TEST_SUITE_P(Launcher, ReplySplitTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplySplit, LaterFieldsAndNull) {
    char* second = KvUIReplyField("0,a,b\n", 2);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second, "b");
    free(second);
    // Asking past the last field gives null, not an empty string.
    EXPECT_EQ(KvUIReplyField("0,a", 2), nullptr);
    EXPECT_EQ(KvUIReplyField(nullptr, 1), nullptr);
    EXPECT_EQ(KvUIReplyCode(nullptr), 5005);
}

}  // namespace
