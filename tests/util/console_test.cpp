// Console lines: layout, colours per level, literal printing of caller texts, the copy in the file log.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Console.h"
#include "Tool.h"
#include "ToolFile.h"
#include "UtilTestSupport.h"
#include "kvlog.h"

namespace {

// Captures what the console functions write and compares it byte by byte, colour codes included,
// then reads the copy that goes to the file log. These constants spell the expected escape
// sequences, and withoutStamp removes the one part that changes from run to run. PrefixName is a
// global that appears in each decorated line, so tests clear it before relying on "[]" and after
// filling it. Later tests cover buffering order, concurrent writers, the prefix limit and the
// report helpers.
const std::string ESC = "\x1b";
const std::string BOLD = ESC + "[1m";
const std::string RESET = ESC + "[0m";
const std::string GREEN = ESC + "[32m";
const std::string YELLOW = ESC + "[33m";
const std::string RED = ESC + "[31m";

// Console output without the leading time stamp piece (bold, stamp, reset).
std::string withoutStamp(const std::string& out) {
    // Anchored at the start and applied once, so a stamp-like text inside a value stays visible to
    // the comparison. Output without a proper stamp comes back unchanged and fails there.
    static const std::regex stamp("^\x1b\\[1m\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]\x1b\\[0m");
    return std::regex_replace(out, stamp, "", std::regex_constants::format_first_only);
}

// Switches the file log on into a private folder for one test and reads back what it wrote.
class ConsoleLog : public testing::Test {
  protected:
    // The log is opened in the test's own folder, so logText sees nothing written by other tests.
    void SetUp() override {
        PrefixName[0] = '\0';
        kvlog_initialize(dir.file("console.log").c_str(), KVLOG_DEBUG);
    }
    void TearDown() override {
        // Switches the log off while the folder still exists: dir is a member and is destroyed
        // only after TearDown.
        kvlog_initialize(nullptr, 0);
        PrefixName[0] = '\0';
    }
    std::string logText() const {
        std::string text;
        // Reads whatever files the folder holds, so the tests do not depend on how the logger
        // names them.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            text += readAll(entry.path());
        return text;
    }
    TempDir dir;
};

}  // namespace

TEST_F(ConsoleLog, NormalLineLayoutBeforeSetLog) {
    const std::string out = utiltest::captureStdout([] { printfColorLine("Log state: ", "Enable"); });
    EXPECT_TRUE(
        std::regex_search(out, std::regex("^\x1b\\[1m\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]")))
        << out;
    // Text is bold and the value has the level's colour, each closed by its own reset. The empty
    // brackets are the cleared prefix.
    EXPECT_EQ(withoutStamp(out), BOLD + "[][Normal] Log state: " + RESET + GREEN + "Enable" + RESET + "\n");
    // The log copy holds line text and value, not the console time stamp.
    const std::string log = logText();
    EXPECT_NE(log.find("[DEBUG] ["), std::string::npos) << log;
    // The colour codes are absent here: text and value follow each other directly.
    EXPECT_NE(log.find("] [][Normal] Log state: Enable\n"), std::string::npos) << log;
}

struct LineCase {
    const char* name;
    // Stored as a callable so that the printing happens inside the capture, not while the table is
    // built.
    std::function<void()> print;
    std::string expected;  // console output after the time stamp
};

class ConsoleLines : public testing::TestWithParam<LineCase> {};

TEST_P(ConsoleLines, ColourAndText) {
    // This fixture has no SetUp of its own, so the prefix is cleared here for every row.
    PrefixName[0] = '\0';
    EXPECT_EQ(withoutStamp(utiltest::captureStdout(GetParam().print)), GetParam().expected);
}

// Rows pin exact bytes. A colour number passed by the caller drops the prefix and level: 138 and
// 10 give green, 4 red, 14 yellow, 15 bold, and 7 just a reset. The show functions choose the
// level from the flag, so a false warning state prints as Warning and a true one as Normal. For
// the cut, 4095 letters, a two-byte character and three more letters make 4100 bytes; the 4096
// limit falls inside that character, so 4095 are shown. The masked row has one-byte stars and
// shows all 4096.
INSTANTIATE_TEST_SUITE_P(
    Members, ConsoleLines,
    testing::Values(
        LineCase{"warning", [] { printfColorWarningLine("w: ", "v"); },
                 BOLD + "[][Warning] w: " + RESET + YELLOW + "v" + RESET + "\n"},
        LineCase{"error", [] { printfColorErrorLine("e: ", "v"); },
                 BOLD + "[][Error] e: " + RESET + RED + "v" + RESET + "\n"},
        LineCase{"int_min", [] { printfColorLine("n: ", INT_MIN); },
                 BOLD + "[][Normal] n: " + RESET + GREEN + "-2147483648" + RESET + "\n"},
        LineCase{"int_max_warning", [] { printfColorWarningLine("n: ", INT_MAX); },
                 BOLD + "[][Warning] n: " + RESET + YELLOW + "2147483647" + RESET + "\n"},
        LineCase{"int_error", [] { printfColorErrorLine("n: ", -1); },
                 BOLD + "[][Error] n: " + RESET + RED + "-1" + RESET + "\n"},
        LineCase{"undecorated_138", [] { printfColorLine(" Component result: ", 138, "0"); },
                 BOLD + " Component result: " + RESET + GREEN + "0" + RESET + "\n"},
        LineCase{"undecorated_red_4", [] { printfColorLine("t", 4, "v"); },
                 BOLD + "t" + RESET + RED + "v" + RESET + "\n"},
        LineCase{"other_colour_resets", [] { printfColorLine("t", 7, "v"); },
                 BOLD + "t" + RESET + RESET + "v" + RESET + "\n"},
        LineCase{"null_value", [] { printfColorLine("text only", static_cast<const char*>(nullptr)); },
                 BOLD + "[][Normal] text only" + RESET + GREEN + RESET + "\n"},
        LineCase{"null_text", [] { printfColorErrorLine(nullptr, "v"); },
                 BOLD + "[][Error] " + RESET + RED + "v" + RESET + "\n"},
        LineCase{"format_chars_literal", [] { printfColorLine("%s%n%x: ", "%s%n%d"); },
                 BOLD + "[][Normal] %s%n%x: " + RESET + GREEN + "%s%n%d" + RESET + "\n"},
        LineCase{"show_normal_off", [] { showNormalState("s: ", false, "on", "off"); },
                 BOLD + "[][Normal] s: " + RESET + GREEN + "off" + RESET + "\n"},
        LineCase{"show_warning_ok", [] { showWarningState("s: ", true, "ok", "bad"); },
                 BOLD + "[][Normal] s: " + RESET + GREEN + "ok" + RESET + "\n"},
        LineCase{"show_warning_fail", [] { showWarningState("s: ", false, "ok", "bad"); },
                 BOLD + "[][Warning] s: " + RESET + YELLOW + "bad" + RESET + "\n"},
        LineCase{"show_error_fail_int", [] { showErrorState("s: ", false, 0, 5001); },
                 BOLD + "[][Error] s: " + RESET + RED + "5001" + RESET + "\n"},
        LineCase{"printf_warning_on", [] { printfWarning("p: ", true, "v"); },
                 BOLD + "[][Warning] p: " + RESET + YELLOW + "v" + RESET + "\n"},
        // A page's value or name may not write lines or terminal commands of its own.
        LineCase{"forged_line_in_value",
                 [] { printfColorLine("v: ", "x\n[2026-01-01 00:00:00][][Error] forged\r\x1b[2J\t\x7f"); },
                 BOLD + "[][Normal] v: " + RESET + GREEN +
                     "x\\n[2026-01-01 00:00:00][][Error] forged\\r\\x1b[2J\t\\x7f" + RESET + "\n"},
        LineCase{"forged_line_in_name", [] { printfColorWarningLine("a\nb: ", "v"); },
                 BOLD + "[][Warning] a\\nb: " + RESET + YELLOW + "v" + RESET + "\n"},
        LineCase{"c1_control_escaped_other_text_kept",
                 [] {
                     // The literal is split because a hex escape swallows every hex digit after
                     // it, and the 2 would join \x9b. The control character's two bytes are
                     // escaped, the accented letter stays, and a backslash already in the text is
                     // not doubled.
                     printfColorErrorLine("e: ",
                                          "\xc2\x9b"
                                          "2J \xc3\xa9\\n");
                 },
                 BOLD + "[][Error] e: " + RESET + RED + "\\xc2\\x9b2J \xc3\xa9\\n" + RESET + "\n"},
        // Longer than a line's stack text: still written whole.
        LineCase{"long_value_whole",
                 [] { printfColorLine(std::string(1500, 't').c_str(), std::string(3000, 'v').c_str()); },
                 BOLD + "[][Normal] " + std::string(1500, 't') + RESET + GREEN + std::string(3000, 'v') +
                     RESET + "\n"},
        // A value of megabytes would hold its request up: its start and its length are shown,
        // cut before a character, not inside it.
        LineCase{"long_value_cut_at_a_character",
                 [] { printfColorLine("v: ", (std::string(4095, 'a') + "\xc3\xa9" + "bbb").c_str()); },
                 BOLD + "[][Normal] v: " + RESET + GREEN + std::string(4095, 'a') + "... (4100 bytes)" +
                     RESET + "\n"},
        LineCase{"masked_value_cut", [] { printfColorMaskedLine("pin: ", 5000); },
                 BOLD + "[][Normal] pin: " + RESET + GREEN + std::string(4096, '*') + "... (5000 bytes)" +
                     RESET + "\n"},
        LineCase{"undecorated_value_escaped", [] { printfColorLine(" Component result: ", 138, "a\n[t] b"); },
                 BOLD + " Component result: " + RESET + GREEN + "a\\n[t] b" + RESET + "\n"},
        LineCase{"colour_text_no_line_end", [] { printfColor(14, "50%s"); }, YELLOW + "50%s" + RESET},
        LineCase{"colour_null_text", [] { printfColor(15, static_cast<const char*>(nullptr)); }, BOLD},
        LineCase{"colour_number", [] { printfColor(10, -12); }, GREEN + "-12" + RESET}),
    [](const auto& info) { return std::string(info.param.name); });

// Percent sequences such as %n would read or write through missing arguments if a text were ever
// used as a format, so they must arrive in the log unchanged.
TEST_F(ConsoleLog, CallerTextsAreLoggedLiterally) {
    const std::string out = utiltest::captureStdout([] {
        printfColorLine("%s%n: ", "%s%n%p");
        printfColorLine("null value: ", static_cast<const char*>(nullptr));
        printfColor(14, "colour %d");
        printfWarning("quiet", false, "never");
        printfColor(15, static_cast<const char*>(nullptr));
    });
    const std::string log = logText();
    EXPECT_NE(log.find("[][Normal] %s%n: %s%n%p\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[][Normal] null value: \n"), std::string::npos) << log;
    // Text printed without a line end on the console still gets a line of its own in the log.
    EXPECT_NE(log.find("] colour %d\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("quiet"), std::string::npos) << log;
    EXPECT_EQ(log.find("never"), std::string::npos) << log;
    // Five calls, three log lines: the disabled warning and the null text write none.
    size_t lines = 0;
    // Counting line ends also catches an entry that is empty or split in two, which the searches
    // above would miss.
    for (char c : log) lines += c == '\n';
    EXPECT_EQ(lines, 3u) << log;
}

// A page's control characters are escaped in the log copy too, not only on the console.
TEST_F(ConsoleLog, EscapedValueInTheLogCopy) {
    // Both name and value carry a control character, since either could otherwise start a false
    // log entry.
    utiltest::captureStdout([] { printfColorWarningLine("v\r: ", "x\n[][Error] forged"); });
    const std::string log = logText();
    EXPECT_NE(log.find("[][Warning] v\\r: x\\n[][Error] forged\n"), std::string::npos) << log;
}

// A line is written at once, yet after text left in the stdio buffer before it: a coloured
// piece without a line end (the request separator) and a library's printf.
TEST(ConsoleOrder, LineComesAfterBufferedText) {
    PrefixName[0] = '\0';
    const std::string out = utiltest::captureStdout([] {
        // The line end sits inside the coloured text, so the reset follows it and comes right
        // before the library message.
        printfColor(15, "====\n");
        printf("library message\n");
        printfColorLine("a: ", "b");
        printfColorLine("c: ", "d");
    });
    // The whole output has to match, so a piece out of order, lost or repeated fails, not just a
    // missing one.
    static const std::regex expected(
        "\x1b\\[1m====\n\x1b\\[0mlibrary message\n"
        "\x1b\\[1m\\[[-0-9: ]+\\]\x1b\\[0m\x1b\\[1m\\[\\]\\[Normal\\] a: \x1b\\[0m\x1b\\[32mb\x1b\\[0m\n"
        "\x1b\\[1m\\[[-0-9: ]+\\]\x1b\\[0m\x1b\\[1m\\[\\]\\[Normal\\] c: \x1b\\[0m\x1b\\[32md\x1b\\[0m\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

// Lines printed by several threads at once come out whole, short and long ones (the longest
// leave the stack): each one is written in one piece.
TEST(ConsoleThreads, LinesOfThreadsDoNotInterleave) {
    PrefixName[0] = '\0';
    constexpr int Threads = 6;
    constexpr int Lines = 300;
    const std::string out = utiltest::captureStdout([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([t] {
                // Each thread has its own letter and length, from 40 for thread 0 to 1040 for
                // thread 5, so a foreign fragment inside a value can be recognised.
                const std::string value(40 + t * 200, static_cast<char>('a' + t));
                for (int i = 0; i < Lines; ++i) {
                    // Alternating long warnings with short numbers mixes line sizes and colours
                    // between the threads.
                    if (i % 2)
                        printfColorWarningLine("thread: ", value.c_str());
                    else
                        printfColorLine("thread: ", i);
                }
            });
        // All threads finish inside the capture, so no line is written after stdout is restored
        // and none touches the dead vector.
        for (auto& thread : threads) thread.join();
    });
    // The back-reference \2 demands that a value repeat one single letter; a piece of another
    // thread's value breaks the match.
    static const std::regex line(
        "\x1b\\[1m\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]\x1b\\[0m\x1b\\[1m\\[\\]"
        "(\\[Normal\\] thread: \x1b\\[0m\x1b\\[32m\\d+|\\[Warning\\] thread: \x1b\\[0m\x1b\\[33m([a-f])\\2*)"
        "\x1b\\[0m");
    size_t count = 0;
    // Cuts the output at line ends and checks each piece; the count then shows that none of the 6
    // * 300 = 1800 lines was lost or merged.
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1, ++count)
        ASSERT_TRUE(std::regex_match(out.substr(start, end - start), line)) << out.substr(start, end - start);
    EXPECT_EQ(count, static_cast<size_t>(Threads * Lines));
}

TEST(ConsolePrefix, LongPrefixShowsItsFirst63Characters) {
    // The copy is bounded by the array, so 70 characters are shortened and the terminator still
    // fits.
    ArrayCopy(PrefixName, sizeof PrefixName, std::string(70, 'p').c_str());
    auto line = Kalmora::to_c_unique(formatLog("Normal", "t"));
    EXPECT_EQ(std::string(line.get()), "[" + std::string(63, 'p') + "][Normal] t");
    // A prefix array without its terminator is still read within its 63 characters.
    memset(PrefixName, 'q', sizeof PrefixName);
    line = Kalmora::to_c_unique(formatLog(nullptr, nullptr));
    // A null level is shown as Undefined and a null text as nothing.
    EXPECT_EQ(std::string(line.get()), "[" + std::string(63, 'q') + "][Undefined] ");
    // The array has no terminator at this point, and other code reads it as a prefix, so it must
    // be cleared before the test ends.
    PrefixName[0] = '\0';
}

TEST(ConsoleHelpers, CheckNoValueAndTime) {
    EXPECT_TRUE(checkNoValue(nullptr));
    EXPECT_TRUE(checkNoValue(""));
    // A blank counts as a value; only null and the empty string do not.
    EXPECT_FALSE(checkNoValue(" "));
    // The returned text is released by the wrapper. The pattern must match it whole, so the
    // brackets are part of the stamp and nothing follows them.
    auto stamp = Kalmora::to_c_unique(getTime());
    ASSERT_NE(stamp, nullptr);
    EXPECT_TRUE(std::regex_match(stamp.get(), std::regex("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]")))
        << stamp.get();
}

TEST(ConsoleReports, BothStyles) {
    PrefixName[0] = '\0';
    const std::string out = utiltest::captureStdout([] {
        reportToolNullArgument("input", 12);
        reportNullArgument("inputKey", "Json", 34);
        reportAllocFailure("Json", 56);
    });
    // This style puts the line number in the coloured value, after a text that ends in a colon.
    EXPECT_NE(out.find("[][Error] Parameter input is null at  Tool:" + RESET + RED + "12"), std::string::npos)
        << out;
    // The formatted report is the line's text; the value stays empty.
    EXPECT_NE(out.find("[][Warning] Parameter inputKey is null at Json 34" + RESET + YELLOW + RESET + "\n"),
              std::string::npos)
        << out;
    // An allocation failure prints two lines, file and line number, each with its own value.
    EXPECT_NE(out.find("Memory allocate fail at file: " + RESET + RED + "Json"), std::string::npos) << out;
    EXPECT_NE(out.find("Memory allocate fail at line: " + RESET + RED + "56"), std::string::npos) << out;
}
