// File log: configuration from the INI file, dated file names, levels, the
// size counter, the line layout and the set-up that ties it to the console.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <unistd.h>

#include "Console.h"
#include "TempDir.h"
#include "Tool.h"
#include "UtilTestSupport.h"
#include "kvlog.h"

namespace {

// kvlog_init is handed non-const text here, so the const is dropped. The pointer belongs to the
// string: a temporary such as dir.file("none.ini") lives until the end of the full expression,
// which covers the call, but the result must not be kept beyond it.
char* c(const std::string& s) {
    return const_cast<char*>(s.c_str());
}

// Local date as eight digits, such as 20240305, the form in which it appears in the log file
// names. The tests work out their expected names from it.
std::string today() {
    std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &now);
    return text;
}

// Asks the logger for the name it really uses, with date and counter, since the configured name is
// not the one on disk. The time text is fetched only because getEnv fills both.
std::string currentLogFile() {
    char path[128], time[128];
    getEnv(path, sizeof path, time, sizeof time);
    return path;
}

// Cuts the file at its newlines. A newline at the very end adds no empty element, so the size of
// the result is the number of log lines.
std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readAll(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The logger's state belongs to the process, not to the fixture, so each test starts from a
// refused configuration and ends with the log switched off. The files live in a folder of the
// test's own.
class Log : public testing::Test {
  protected:
    TempDir dir;
    // Built from dir, so it must stay declared after it.
    std::string ini = dir.file("prog.ini");
    // A configuration without a level leaves the log off and clears the size
    // limit that an earlier test of this process may have set.
    void SetUp() override { ASSERT_EQ(configure("Log File=" + dir.file("unused") + "\n"), 103); }
    // Without this the next test's kvlog_init would answer -1, the code for a logger that is
    // already configured.
    void TearDown() override { noLog(); }
    // Writes the INI file and reads it as the program "prog".
    int configure(const std::string& entries) {
        // The section is spelled "Prog" while the program is "prog", so each test that comes
        // through here also relies on the section's case being ignored.
        writeAll(ini, "[Prog]\n" + entries);
        return kvlog_init(c("prog"), c(ini));
    }
};

// One row: the configured name and the name expected once the date is in it.
struct NameCase {
    const char* name;
    const char* file;   // below the test folder
    const char* dated;  // with DATE for the date
};
class LogName : public Log, public testing::WithParamInterface<NameCase> {};

TEST_P(LogName, DateGoesBeforeLastDot) {
    const NameCase& t = GetParam();
    ASSERT_EQ(configure(std::string("Log File=") + dir.path() + t.file + "\nLog Level=5\n"), 0);
    // The size counter is per process and never goes back: another test of
    // this process may have moved it on.
    std::string expected = dir.path() + t.dated;
    // The expected name is used as a pattern. "/log_DATE" becomes "/log_20240305(_[0-9]+)?", which
    // accepts both "/log_20240305" and "/log_20240305_2". regex_match has to cover the whole name,
    // so anything extra at the end fails.
    expected.replace(expected.find("DATE"), 4, today() + "(_[0-9]+)?");
    EXPECT_TRUE(std::regex_match(currentLogFile(), std::regex(expected))) << currentLogFile();
}

// The date goes before the last dot of the whole path, not of its last part. That is why
// "/a.b/log" turns into "/a_DATE.b/log", where the folder name is changed. The test does not
// create that folder, and configure is still expected to answer 0.
const NameCase NameCases[] = {
    {"extension", "/BankRendwickKalmora.txt", "/BankRendwickKalmora_DATE.txt"},
    {"no_extension", "/log", "/log_DATE"},
    {"last_dot_counts", "/a.b.c", "/a.b_DATE.c"},
    {"dot_in_folder_only", "/a.b/log", "/a_DATE.b/log"},
};
// The row's name becomes the end of the test's name. GoogleTest accepts only letters, digits and
// underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Log, LogName, testing::ValuesIn(NameCases),
                         [](const testing::TestParamInfo<NameCase>& i) { return std::string(i.param.name); });

// On Linux a backslash is an ordinary character in a file name, so the default "C:\KvLog_..." is a
// relative name and the file lands in the working directory.
TEST_F(Log, DefaultFileIsRelativeName) {
    ASSERT_EQ(configure("Log Level=5\n"), 0);
    std::string file = currentLogFile();
    // The name was copied before the log is switched off, and the file is removed before the
    // check, so a mismatch leaves nothing behind in the working directory.
    noLog();
    std::remove(file.c_str());
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(C:\\KvLog_)" + today() + R"((_[0-9]+)?\.log)"))) << file;
}

// Each missing piece has its own code: 101 for no INI file, 102 for no section of the program, 103
// for a section without a level. After all three the log is still off and kvlog answers -2.
TEST_F(Log, MissingConfigurationKeepsLogOff) {
    EXPECT_EQ(kvlog_init(c("prog"), c(dir.file("none.ini"))), 101);
    writeAll(ini, "[Other]\nLog Level=5\n");
    EXPECT_EQ(kvlog_init(c("prog"), c(ini)), 102);
    EXPECT_EQ(configure("Log File=" + dir.file("x.log") + "\n"), 103);
    EXPECT_EQ(kvlog(KVLOG_FATAL, 0, "lost"), -2);
    EXPECT_FALSE(std::filesystem::exists(dir.file("x_" + today() + ".log")));
}

// A bare INI name is looked up in /tmp (a name of this process's own keeps
// parallel tests apart).
TEST_F(Log, BareIniNameIsReadFromTmp) {
    const std::string name = "kalmora-logtest-" + std::to_string(getpid()) + ".ini";
    EXPECT_EQ(kvlog_init(c("prog"), c(name)), 101);  // neither /tmp nor /KvLog holds it
    const std::string tmpIni = "/tmp/" + name;
    std::string file = dir.file("b.log");
    writeAll(tmpIni, "[prog]\nLog File=" + file + "\nLog Level=5\n");
    int result = kvlog_init(c("prog"), c(name));
    // Removed before the ASSERT, which leaves the test at once when it fails and would leave the
    // file in /tmp.
    std::remove(tmpIni.c_str());
    ASSERT_EQ(result, 0);
    auto written = lines(currentLogFile());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("Log Enable '" + tmpIni + "'"), std::string::npos) << written[0];
}

// Level 2 lets ERROR and FATAL through and turns WARN and DEBUG away with -2. With the enable line
// that makes three lines.
TEST_F(Log, LineLayoutAndLevels) {
    std::string file = dir.file("k.log");
    ASSERT_EQ(configure("Log File=" + file + "\nLog Level=2\n"), 0);
    EXPECT_EQ(kvlog_init(c("prog"), c(ini)), -1);  // already configured
    EXPECT_EQ(kvlog(KVLOG_DEBUG, 0, "skipped"), -2);
    EXPECT_EQ(kvlog(KVLOG_WARN, 0, "skipped"), -2);
    // "%n" arrives as an argument and must come out as plain text, which shows that the finished
    // message is not used as a format a second time.
    EXPECT_EQ(kvlog(KVLOG_ERROR, 0, "error %d %s", 7, "%n"), 0);
    EXPECT_EQ(kvlog(KVLOG_FATAL, 1, "fatal"), 0);
    auto written = lines(currentLogFile());
    ASSERT_EQ(written.size(), 3u);
    char ids[32];
    // Both ids are cut to their last five digits and filled with zeros: 1234567 gives 34567 and 42
    // gives 00042.
    std::snprintf(ids, sizeof ids, "[%05lu-%05lu]", static_cast<unsigned long>(getpid()) % 100000,
                  static_cast<unsigned long>(gettid()) % 100000);
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
    // The brackets would open a character class in the pattern, so each gets a backslash:
    // "[00042-00042]" becomes "\[00042-00042\]".
    const std::string id = std::regex_replace(ids, std::regex(R"([\[\]])"), R"(\$&)");
    EXPECT_TRUE(
        std::regex_match(written[0], std::regex(stamp + R"(\[ERROR\] )" + id + " Log Enable '" + ini + "'")))
        << written[0];
    EXPECT_TRUE(std::regex_match(written[1], std::regex(stamp + R"(\[ERROR\] )" + id + " error 7 %n")))
        << written[1];
    EXPECT_TRUE(std::regex_match(written[2], std::regex(stamp + R"(\[FATAL\] )" + id + " fatal")))
        << written[2];
}

// Level 0 is a valid setting, unlike a missing level, which gives 103. The enable line is still
// written, but after it even FATAL is refused.
TEST_F(Log, LevelZeroWritesOnlyTheEnableLine) {
    std::string file = dir.file("z.log");
    ASSERT_EQ(configure("Log File=" + file + "\nLog Level=0\n"), 0);
    EXPECT_EQ(kvlog(KVLOG_FATAL, 0, "skipped"), -2);
    auto written = lines(currentLogFile());
    ASSERT_EQ(written.size(), 1u);
    // With no level word between the time stamp and the ids, two blanks stand side by side before
    // the bracket.
    EXPECT_NE(written[0].find("  ["), std::string::npos) << "empty level word: " << written[0];
}

TEST_F(Log, DumpAndSourceMacro) {
    std::string file = dir.file("d.log");
    ASSERT_EQ(configure("Log File=" + file + "\nLog Level=5\n"), 0);
    const unsigned char data[] = {0x0A, 0xFF};
    // The bytes are printed as upper-case hex after their count. A count of 0 or a null pointer
    // gives "(null)" instead, while the count is still printed as it was passed, hence "5 (null)"
    // below.
    kvlog_dump(KVLOG_DEBUG, "src", 12, "fn", "label", data, sizeof data);
    kvlog_dump(KVLOG_DEBUG, "src", 13, "fn", "empty", data, 0);
    kvlog_dump(KVLOG_DEBUG, "src", 14, "fn", "none", nullptr, 5);
    // Must stay directly above the KVLOG_D line, because the macro records the line on which it
    // stands.
    const int line = __LINE__ + 1;
    KVLOG_D("value %d", 3);
    auto written = lines(currentLogFile());
    ASSERT_EQ(written.size(), 5u);
    // "[DEBUG]" has seven characters, so 8 skips it and the blank after it and lands on the ids.
    // The next "] " ends the ids, and 2 more characters lead to the message.
    auto message = [](const std::string& l) { return l.substr(l.find("] ", l.find("[DEBUG]") + 8) + 2); };
    EXPECT_EQ(message(written[1]), "src 12 fn label 2 0AFF");
    EXPECT_EQ(message(written[2]), "src 13 fn empty 0 (null)");
    EXPECT_EQ(message(written[3]), "src 14 fn none 5 (null)");
    EXPECT_EQ(message(written[4]), "log_test.cpp " + std::to_string(line) + " TestBody value 3");
}

// The counter moves on only when a line is written while the file already
// holds more than the limit, and never goes back.
TEST_F(Log, RotatesBySizeWithCounter) {
    for (const char* base : {"r.log", "plain"}) {
        std::string file = dir.file(base);
        // The second round needs this, as a configured logger would answer -1 to configure.
        noLog();
        ASSERT_EQ(configure("Log File=" + file + "\nLog MaxSize=1000\nLog Level=5\n"), 0);
        std::string first = currentLogFile();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(first, m, std::regex(".*_" + today() + "(_(\\d+))?(\\.log)?"))) << first;
        // Group 2 holds the digits of the counter: "r_20240305_2.log" gives 2, a name without a
        // counter gives 0. The second round starts where the first one left the counter.
        int index = m[2].matched ? std::stoi(m[2]) : 0;
        const std::string ext = std::string(base) == "r.log" ? ".log" : "";
        const std::string stem = dir.file(std::string(base).substr(0, std::string(base).find('.')));
        auto nameOf = [&](int i) { return stem + "_" + today() + (i ? "_" + std::to_string(i) : "") + ext; };
        const std::string filler(70, 'x');
        for (int step = 0; step < 2; ++step) {
            std::string current = nameOf(index);
            while (std::filesystem::file_size(current) <= 1000) kvlog(KVLOG_DEBUG, 0, "%s", filler.c_str());
            // A line has 46 characters before the filler, then the 70 of the filler and a newline,
            // 117 in all. The last write began at 1000 bytes or fewer, so 1117 is the most the
            // file can hold.
            EXPECT_LT(std::filesystem::file_size(current), 1000u + 120u);  // the limit plus one line
            EXPECT_FALSE(std::filesystem::exists(nameOf(index + 1)));
            kvlog(KVLOG_DEBUG, 0, "next");
            ++index;
            // The new file begins with the line that caused the move; no enable line is repeated
            // in it.
            EXPECT_EQ(lines(nameOf(index)).size(), 1u) << nameOf(index);
        }
    }
}

// A name cut to the buffer loses its counter; the writer must not spin on it.
TEST_F(Log, CutNameDoesNotHang) {
    // Fills the name up to 127 characters: a folder path of 20 gives 20 + 1 + 102 + 4. Adding the
    // date makes it too long, so the end with the counter is cut off.
    std::string file = dir.path() + "/" + std::string(127 - dir.path().size() - 1 - 4, 'n') + ".log";
    ASSERT_EQ(file.size(), 127u);
    ASSERT_EQ(configure("Log File=" + file + "\nLog MaxSize=10\nLog Level=5\n"), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kvlog(KVLOG_DEBUG, 0, "line %d", i), 0);
    std::string cut = currentLogFile();
    EXPECT_EQ(cut.size(), 127u);
    // The limit of 10 bytes is passed by the first line, yet the cut name cannot change, so the
    // enable line and all five others stay in one file.
    EXPECT_EQ(lines(cut).size(), 6u);
}

TEST_F(Log, ConcurrentLinesStayWhole) {
    std::string file = dir.file("t.log");
    ASSERT_EQ(configure("Log File=" + file + "\nLog Level=5\n"), 0);
    const std::string payload(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) kvlog(KVLOG_DEBUG, 0, "<%s>", payload.c_str());
        });
    for (auto& t : threads) t.join();
    auto written = lines(currentLogFile());
    // One enable line and 50 lines from each of 8 threads, 401 together. Lines mixed into each
    // other would spoil this count or the payload check below.
    ASSERT_EQ(written.size(), 1u + 8 * 50);
    for (size_t i = 1; i < written.size(); ++i)
        ASSERT_EQ(written[i].substr(written[i].find('<')), "<" + payload + ">");
}

// This way in needs no INI file and writes no enable line, so only the two "kept" lines are
// counted at the end. Level 3 passes WARN but not DEBUG, and level 5 passes DEBUG.
TEST_F(Log, InitializeSwitchesDirectly) {
    std::string file = dir.file("i.log");
    EXPECT_EQ(kvlog_initialize(nullptr, 5), 0);  // a level without a file changes nothing
    EXPECT_EQ(kvlog(KVLOG_DEBUG, 0, "lost"), -2);
    kvlog_initialize(file.c_str(), 3);
    EXPECT_EQ(kvlog(KVLOG_DEBUG, 0, "lost"), -2);
    EXPECT_EQ(kvlog(KVLOG_WARN, 0, "kept"), 0);
    kvlog_setlevel(5);
    EXPECT_EQ(kvlog(KVLOG_DEBUG, 0, "kept"), 0);
    // Level 0 switches a running log off; the lines already in the file stay.
    kvlog_initialize(file.c_str(), 0);
    EXPECT_EQ(kvlog(KVLOG_FATAL, 0, "lost"), -2);
    EXPECT_EQ(lines(currentLogFile()).size(), 2u);
}

// setLog reads /tmp/<name>/<name>.ini; a name of this process's own keeps
// parallel tests apart.
class SetLog : public testing::Test {
  protected:
    std::string name = "kalmora-logtest-" + std::to_string(getpid());
    std::string folder = "/tmp/" + name;
    TempDir logs;
    void TearDown() override {
        noLog();
        // Removes a link itself and not the folder it points to, and does nothing if there is no
        // folder.
        std::filesystem::remove_all(folder);
    }
};

// The prefix is taken over even when no INI file is found. A null program name is refused before
// that, so the earlier prefix stays.
TEST_F(SetLog, WithoutIniStaysOffAndFollowsPrefix) {
    EXPECT_FALSE(setLog(name.c_str(), "First"));
    EXPECT_STREQ(PrefixName, "First");
    EXPECT_FALSE(setLog(name.c_str(), "KalmoraSession"));
    EXPECT_STREQ(PrefixName, "KalmoraSession");
    EXPECT_FALSE(setLog(nullptr, "Other"));
    EXPECT_STREQ(PrefixName, "KalmoraSession");
    EXPECT_EQ(kvlog(KVLOG_FATAL, 0, "lost"), -2);
}

TEST_F(SetLog, WithIniSwitchesOnOnce) {
    std::filesystem::create_directory(folder);
    std::string file = logs.file("s.log");
    // The section is the program's name, its case ignored.
    writeAll(folder + "/" + name + ".ini", "[" + name + "]\nLog File=" + file + "\nLog Level=5\n");
    EXPECT_TRUE(setLog(name.c_str(), name.c_str()));
    // Already on: nothing changes and nothing is printed.
    std::string out = utiltest::captureStdout([&] { EXPECT_TRUE(setLog(name.c_str(), "KalmoraSession")); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::string(PrefixName), name);
    auto written = lines(currentLogFile());
    ASSERT_GE(written.size(), 2u);
    EXPECT_NE(written[0].find("Log Enable '" + folder + "/" + name + ".ini'"), std::string::npos);
    EXPECT_NE(written[1].find("kvlog.cpp"), std::string::npos);
    EXPECT_NE(written[1].find(" setLog Compile Time : "), std::string::npos);
    // Console lines reach the log at level 5.
    printfColorLine("visible: ", "yes");
    EXPECT_NE(readAll(currentLogFile()).find("visible: yes"), std::string::npos);
    EXPECT_EQ(noLog(), 0);
    const std::string prefix70(70, 'p');
    EXPECT_EQ(kvlog(KVLOG_FATAL, 0, "lost"), -2);
    // Switched off, the next set-up reads the INI file again.
    EXPECT_TRUE(setLog(name.c_str(), prefix70.c_str()));
    // Only the first 63 of the 70 characters are kept.
    EXPECT_EQ(std::string(PrefixName), std::string(63, 'p'));
}

// A folder that others may write to, or a link in its place, is not read; the prefix still follows.
TEST_F(SetLog, IniInAFolderOfOthersIsNotRead) {
    std::string file = logs.file("steered.log");
    std::string elsewhere = logs.file("elsewhere");
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory(folder);
    // Both places hold a complete INI file, so a refusal can only come from the state of the
    // folder and not from missing settings.
    for (const std::string& ini : {folder + "/" + name + ".ini", elsewhere + "/" + name + ".ini"})
        writeAll(ini, "[" + name + "]\nLog File=" + file + "\nLog Level=5\n");
    // The cases run in order on the same folder: the first opens it to everybody, the second
    // replaces it by a link.
    struct Case {
        const char* label;
        std::function<void()> prepare;
        const char* why;
    } cases[] = {
        {"writable by all", [&] { std::filesystem::permissions(folder, std::filesystem::perms::all); },
         "group or others may write to it"},
        {"link",
         [&] {
             std::filesystem::remove_all(folder);
             std::filesystem::create_directory_symlink(elsewhere, folder);
         },
         "it is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.prepare();
        std::string out = utiltest::captureStdout([&] { EXPECT_FALSE(setLog(name.c_str(), "Prefix")); });
        EXPECT_NE(out.find("Log INI not read, folder unsafe: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.why), std::string::npos) << out;
        EXPECT_STREQ(PrefixName, "Prefix");
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// The path is made from the name alone, /tmp/<name>/<name>.ini, and no such folder has to exist.
// Without a name the answer is null.
TEST(GetAvailablePath, BuildsIniPath) {
    auto path = Kalmora::to_c_unique(getAvailablePath("BankRendwickKalmora", nullptr));
    EXPECT_STREQ(path.get(), "/tmp/BankRendwickKalmora/BankRendwickKalmora.ini");
    EXPECT_EQ(getAvailablePath(nullptr, nullptr), nullptr);
}

}  // namespace
