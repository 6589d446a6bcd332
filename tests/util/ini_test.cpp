// INI profile: lookups over tricky syntax, and the exact text each writer leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "IniProfile.h"
#include "TempDir.h"

namespace {

using KalmoraRig::TempDir;

// Casts without copying, since the profile functions take char* even for text they are given to
// read. The pointer lives as long as the string: c("s") is good within the call it is an argument
// of, but must not be kept in a variable, because the temporary string ends with that statement.
char* c(const std::string& s) {
    return const_cast<char*>(s.c_str());
}

// One lookup and its outcome. The size is what the function is told, not the size of the real
// buffer, which stays at 512 bytes, so the cases for 16 and 0 can check the limit without a
// smaller array.
struct ReadCase {
    const char* name;
    const char* content;  // null: no file
    const char* section;
    const char* key;
    int size;
    int code;
    const char* value;
};

class IniRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FindsValueOrCode) {
    const ReadCase& t = GetParam();
    TempDir dir;
    std::string path = dir.file("p.ini");
    if (t.content) writeAll(path, t.content);
    // The preset text shows whether the lookup touched the buffer. A missing file (101) or section
    // (102) leaves "sentinel", while a key missing from a found section (103) leaves an empty
    // string.
    char buffer[512] = "sentinel";
    EXPECT_EQ(GetIniProfileString(c(t.section), t.key, buffer, t.size, path.c_str()), t.code);
    EXPECT_STREQ(buffer, t.value);
}

// Fifteen characters and the terminating zero fill a buffer of 16 exactly. Line16 adds a "y", so
// its value needs 17 bytes and must answer 104 with an empty buffer rather than a cut value. These
// strings stand above the table because it keeps pointers into them and initialization runs in the
// order of definition.
const std::string Value15(15, 'x');
const std::string Line15 = "[s]\nk=" + Value15 + "\n";
const std::string Line16 = "[s]\nk=" + Value15 + "y\n";

// A section is searched from its first matching header to the next header, so a second [s] further
// down adds nothing. A line such as "[s] ; note" does not open a section, which is why that case
// ends in 102 and not 103. With size 0 the answer is 103 and not even a terminator is written.
const ReadCase ReadCases[] = {
    {"missing_file", nullptr, "s", "k", 64, 101, "sentinel"},
    {"missing_section", "[t]\nk=1\n", "s", "k", 64, 102, "sentinel"},
    {"missing_key", "[s]\nj=1\n", "s", "k", 64, 103, ""},
    {"blanks_in_brackets_and_case", "  [  LoG \t]  \nk=1\n", "log", "k", 64, 0, "1"},
    {"blank_before_equals_is_other_key", "[s]\nLog Level =5\n", "s", "Log Level", 64, 103, ""},
    {"leading_blanks_before_key", "[s]\n   Log Level=5\n", "s", "log level", 64, 0, "5"},
    {"double_quoted_with_remark", "[s]\nf=\"/a b/c.txt\" remark\n", "s", "f", 64, 0, "/a b/c.txt"},
    {"single_quote_unclosed", "[s]\nf='abc \n", "s", "f", 64, 0, "'abc "},
    {"leading_blank_kept", "[s]\nk= 5\n", "s", "k", 64, 0, " 5"},
    {"crlf_removed", "[s]\r\nk=v\r\n", "s", "k", 64, 0, "v"},
    {"comment_is_no_entry", "[s]\n  ;k=1\n", "s", "k", 64, 103, ""},
    {"blank_and_plain_lines_skipped", "[s]\n\nno equals\nk=2\n", "s", "k", 64, 0, "2"},
    {"text_after_bracket_is_no_header", "[s] ; note\nk=1\n", "s", "k", 64, 102, "sentinel"},
    {"empty_brackets_no_header", "[ ]\nk=1\n[s]\nk=2\n", "s", "k", 64, 0, "2"},
    {"wanted_section_only", "[a]\nk=1\n[s]\nk=2\n", "s", "k", 64, 0, "2"},
    {"ends_at_next_header", "[s]\nj=1\n[t]\nk=2\n", "s", "k", 64, 103, ""},
    {"later_same_header_not_searched", "[s]\nj=1\n[t]\n[s]\nk=2\n", "s", "k", 64, 103, ""},
    {"first_key_wins", "[s]\nk=1\nK=2\n", "s", "k", 64, 0, "1"},
    {"section_name_length_matters", "[ss]\nk=1\n", "s", "k", 64, 102, "sentinel"},
    {"fits_buffer_of_16", Line15.c_str(), "s", "k", 16, 0, Value15.c_str()},
    {"too_long_for_16", Line16.c_str(), "s", "k", 16, 104, ""},
    {"size_zero", "[s]\nk=1\n", "s", "k", 0, 103, "sentinel"},
};

// The name field becomes part of the test name, so each must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ini, IniRead, testing::ValuesIn(ReadCases),
                         [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// A null key and a null buffer both give 103, the code of a missing key. The string lookup keeps
// the blank of "k= 5", but the integer one still reads 5. For an absent key the integer lookup
// gives 0, not a code.
TEST(IniRead, NullArgumentsAnswer103AndIntReadsThroughBlanks) {
    TempDir dir;
    std::string path = dir.file("p.ini");
    writeAll(path, "[s]\nk= 5\n");
    char buffer[8];
    EXPECT_EQ(GetIniProfileString(c("s"), nullptr, buffer, sizeof buffer, path.c_str()), 103);
    EXPECT_EQ(GetIniProfileString(c("s"), "k", nullptr, 8, path.c_str()), 103);
    EXPECT_EQ(GetIniProfileInt(c("s"), c("k"), c(path)), 5);
    EXPECT_EQ(GetIniProfileInt(c("s"), c("none"), c(path)), 0);
}

enum class Op { Write, Delete, DeleteSection, Update, Rename };

// One change to a file and the exact bytes expected afterwards. Fields that an operation does not
// use hold an empty string. When no file exists before or after, as in delete_missing_file, the
// expected text is empty too.
struct WriteCase {
    const char* name;
    Op op;
    const char* before;  // null: no file
    const char* section;
    const char* key;
    const char* value;  // new value, or new key for Rename
    int code;
    const char* after;
};

class IniWrite : public testing::TestWithParam<WriteCase> {};

int run(const WriteCase& t, const std::string& path) {
    // The pointer goes into the caller's string, which outlives the call, so it may be kept here,
    // unlike one made from a literal.
    char* p = c(path);
    switch (t.op) {
        case Op::Write:
            return WriteIniProfileString(c(t.section), c(t.key), c(t.value), p);
        case Op::Delete:
            return DeleteIniProfileEntry(c(t.section), c(t.key), p);
        case Op::DeleteSection:
            return DeleteIniProfileSection(c(t.section), p);
        case Op::Update:
            return UpdateIniProfileEntry(c(t.section), c(t.key), c(t.value), p);
        case Op::Rename:
            return RenameIniProfileEntry(c(t.section), c(t.key), c(t.value), p);
    }
    // Reached only by a value outside the enumeration; no case expects -1, so such a row would
    // fail.
    return -1;
}

TEST_P(IniWrite, RewritesExactly) {
    const WriteCase& t = GetParam();
    TempDir dir;
    std::string path = dir.file("p.ini");
    if (t.before) writeAll(path, t.before);
    EXPECT_EQ(run(t, path), t.code);
    EXPECT_EQ(readAll(path), t.after);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}),
              std::filesystem::exists(path) ? 1 : 0);
}

// With "k=" and the line end this entry takes 303 bytes, more than one piece of 255. Deleting,
// updating or renaming must treat all its pieces as one line; otherwise the rest of the value
// would stay behind as a line of its own or be lost.
const std::string LongValue(300, 'v');
const std::string LongBefore = "[a]\nk=" + LongValue + "\nz=1\n";
const std::string LongRenamed = "[a]\nn=" + LongValue + "\nz=1\n";

// 255 characters: the line end comes as a piece of its own.
const std::string Line255 = "x=" + std::string(253, 'v');
// The 255 characters fill one piece, so the next piece is a lone line end that looks like a blank
// line. Were it dropped as the blanks before a header are, "k=v" would be joined to the long line.
const std::string Line255Before = "[a]\n" + Line255 + "\n[b]\n";
const std::string Line255After = "[a]\n" + Line255 + "\nk=v\n\n[b]\n";

// A new entry goes after the last line of its section, and blank lines before the next header
// become exactly one: "x=1", two blanks and [b] turn into "x=1", "k=v", one blank and [b]. At the
// end of the file no blank is added, but a missing line end is. A new section gets a blank line
// before and after it, even in a new file. Deleting an absent entry answers 103, while deleting an
// absent section answers 0; only the first section of the name goes.
const WriteCase WriteCases[] = {
    {"write_creates_missing_file", Op::Write, nullptr, "s", "k", "v", 0, "\n[s]\nk=v\n\n"},
    {"write_appends_new_section", Op::Write, "[a]\nx=1\n", "s", "k", "v", 0, "[a]\nx=1\n\n[s]\nk=v\n\n"},
    {"write_before_next_header_drops_blanks", Op::Write, "[a]\nx=1\n\n\n[b]\ny=2\n", "a", "k", "v", 0,
     "[a]\nx=1\nk=v\n\n[b]\ny=2\n"},
    {"write_replaces_in_place", Op::Write, "[a]\nK=1\nz=2\n\n[b]\n", "a", "k", "v", 0,
     "[a]\nk=v\nz=2\n\n[b]\n"},
    {"write_at_end_of_file", Op::Write, "[a]\nx=1\n", "a", "k", "v", 0, "[a]\nx=1\nk=v\n"},
    {"write_into_empty_section", Op::Write, "[a]\n", "a", "n", "-7", 0, "[a]\nn=-7\n"},
    {"write_keeps_line_end_of_full_piece", Op::Write, Line255Before.c_str(), "a", "k", "v", 0,
     Line255After.c_str()},
    {"write_after_last_line_without_end", Op::Write, "[a]\nx=1", "a", "k", "v", 0, "[a]\nx=1\nk=v\n"},
    {"write_after_header_without_end", Op::Write, "[a]", "a", "k", "v", 0, "[a]\nk=v\n"},
    {"delete_keeps_blank_lines", Op::Delete, "[a]\n\nx=1\nk=2\n\n[b]\nk=3\n", "a", "k", "", 0,
     "[a]\n\nx=1\n\n[b]\nk=3\n"},
    {"delete_absent_key", Op::Delete, "[a]\nx=1\n[b]\nk=3\n", "a", "k", "", 103, "[a]\nx=1\n[b]\nk=3\n"},
    {"delete_absent_section", Op::Delete, "[a]\nk=1\n", "b", "k", "", 103, "[a]\nk=1\n"},
    {"delete_over_long_line", Op::Delete, LongBefore.c_str(), "a", "k", "", 0, "[a]\nz=1\n"},
    {"delete_missing_file", Op::Delete, nullptr, "a", "k", "", 101, ""},
    {"delete_section", Op::DeleteSection, "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n", "A", "", "", 0,
     "[b]\ny=2\n[a]\nz=3\n"},
    {"delete_absent_section_ok", Op::DeleteSection, "[a]\nx=1\n", "b", "", "", 0, "[a]\nx=1\n"},
    {"update_in_place", Op::Update, "[a]\n\nk=old\nz=1\n", "a", "k", "new", 0, "[a]\n\nk=new\nz=1\n"},
    {"update_over_long_line", Op::Update, LongBefore.c_str(), "a", "k", "s", 0, "[a]\nk=s\nz=1\n"},
    {"update_absent", Op::Update, "[a]\nz=1\n", "a", "k", "new", 103, "[a]\nz=1\n"},
    {"rename_keeps_value_bytes", Op::Rename, "[a]\nk=  \"v\" ;x\r\n", "a", "k", "n", 0,
     "[a]\nn=  \"v\" ;x\r\n"},
    {"rename_over_long_line", Op::Rename, LongBefore.c_str(), "a", "k", "n", 0, LongRenamed.c_str()},
};

INSTANTIATE_TEST_SUITE_P(Ini, IniWrite, testing::ValuesIn(WriteCases),
                         [](const testing::TestParamInfo<WriteCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(IniWrite, IntWriterWritesDecimal) {
    TempDir dir;
    std::string path = dir.file("p.ini");
    EXPECT_EQ(WriteIniProfileInt(c("s"), c("n"), -42, c(path)), 0);
    EXPECT_EQ(GetIniProfileInt(c("s"), c("n"), c(path)), -42);
}

// The file cannot be replaced (immutable): the writers answer 101, the file
// keeps its text and no temporary file is left.
TEST(IniWrite, FailedReplaceAnswers101AndKeepsFile) {
    TempDir dir;
    std::string path = dir.file("p.ini");
    writeAll(path, "[a]\nk=1\n");
    // The flag is set through a descriptor, for which read access is enough. Setting it needs a
    // privilege and a file system that supports it, hence the skip.
    int fd = open(path.c_str(), O_RDONLY);
    int flags = FS_IMMUTABLE_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        close(fd);
        GTEST_SKIP() << "immutable files are not available here";
    }
    // The answers are collected first and checked after the flag is cleared. An immutable file
    // cannot be unlinked, so the temporary directory could not be removed while the flag is set.
    int results[] = {
        WriteIniProfileString(c("a"), c("k"), c("2"), c(path)),
        UpdateIniProfileEntry(c("a"), c("k"), c("2"), c(path)),
        DeleteIniProfileEntry(c("a"), c("k"), c(path)),
        RenameIniProfileEntry(c("a"), c("k"), c("j"), c(path)),
        DeleteIniProfileSection(c("a"), c(path)),
    };
    flags = 0;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    for (int r : results) EXPECT_EQ(r, 101);
    EXPECT_EQ(readAll(path), "[a]\nk=1\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Only a missing file counts as empty; one that cannot be read (here a link to
// itself) is not replaced by the new entry alone.
TEST(IniWrite, UnreadableFileIsNotReplaced) {
    TempDir dir;
    std::string path = dir.file("p.ini");
    // Opening the link fails with too many levels of links, not with "no such file", so the writer
    // must not start from an empty text.
    std::filesystem::create_symlink(path, path);
    EXPECT_EQ(WriteIniProfileString(c("a"), c("k"), c("v"), c(path)), 101);
    // This looks at the link itself and does not follow it, so the loop is no obstacle.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The profile is missing, which alone would count as empty, but its directory is missing too, so
// no new file can be made there.
TEST(IniWrite, UncreatableTemporaryFileAnswers101) {
    EXPECT_EQ(WriteIniProfileString(c("a"), c("k"), c("v"), c("/nonexistent-dir/p.ini")), 101);
}

TEST(IniWrite, KeepsFileMode) {
    TempDir dir;
    std::string path = dir.file("p.ini");
    writeAll(path, "[a]\n");
    // Set explicitly, so the umask has no say in the starting mode. A replacement file has a mode
    // of its own, and the writer must carry 0640 over to it; 0600 or 0644 would fail the
    // comparison.
    chmod(path.c_str(), 0640);
    ASSERT_EQ(WriteIniProfileString(c("a"), c("k"), c("v"), c(path)), 0);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write |
                                                               std::filesystem::perms::group_read);
}

}  // namespace
