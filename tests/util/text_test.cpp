// Text, number and version helpers: conversions with their error codes,
// replacing, splitting, ranges, padding, ids and version comparison.
#include <gtest/gtest.h>

#include <climits>
#include <regex>

#include "SecureRandom.h"
#include "Tool.h"
#include "ToolText.h"

namespace {

using Owned = Kalmora::c_unique_ptr<char>;
// Takes over a block that a helper returned, so it is freed even when an expectation fails. In
// text(own(...)) the temporary owner outlives the copy made by text.
Owned own(char* p) {
    return Kalmora::to_c_unique(p);
}
std::string text(const Owned& p) {
    return p ? std::string(p.get()) : "<null>";
}

template <typename T>
std::string caseName(const testing::TestParamInfo<T>& i) {
    return i.param.name;
}

// Picks the charToLong overload: text alone, text with the bool true, or text with an int base.
// The base column is read for Base rows only.
enum class Mode { Plain, Strict, Base };
struct NumberCase {
    const char* name;
    const char* text;
    Mode mode;
    int base;
    long value;
    int error;
};

class CharToLong : public testing::TestWithParam<NumberCase> {};

// The error flag outlives the call that set it. Converting "1" clears it and converting null sets
// it, so a row passes only if its own conversion updates the flag.
TEST_P(CharToLong, ValueAndErrorCode) {
    const NumberCase& t = GetParam();
    charToLong(t.error ? "1" : nullptr);  // leave the opposite state behind first
    long value = t.mode == Mode::Plain    ? charToLong(t.text)
                 : t.mode == Mode::Strict ? charToLong(t.text, true)
                                          : charToLong(t.text, t.base);
    EXPECT_EQ(value, t.value);
    EXPECT_EQ(isCharToLongError(), t.error != 0);
}

// A failed conversion returns 0, so only the flag tells it from a real zero. Outside strict mode,
// reading stops at the first character that is no digit of the base: 4x2 gives 4, and 102 in base
// 2 is read as binary 10, which is 2. Base 0 takes the base from the prefix, so 0x10 is 16.
const NumberCase NumberCases[] = {
    {"plain", "42", Mode::Plain, 10, 42, 0},
    {"leading_digits", "4x2", Mode::Plain, 10, 4, 0},
    {"blank_and_sign", "  -8", Mode::Plain, 10, -8, 0},
    {"no_digits", "x", Mode::Plain, 10, 0, 61003},
    {"empty", "", Mode::Plain, 10, 0, 61003},
    {"beyond_long", "99999999999999999999", Mode::Plain, 10, 0, 61003},
    {"null", nullptr, Mode::Plain, 10, 0, 61004},
    {"strict_refuses_letters", "4x2", Mode::Strict, 10, 0, 61003},
    {"strict_negative", "-17", Mode::Strict, 10, -17, 0},
    {"strict_refuses_blank", " 5", Mode::Strict, 10, 0, 61003},
    {"strict_refuses_late_minus", "1-", Mode::Strict, 10, 0, 61003},
    {"strict_empty", "", Mode::Strict, 10, 0, 61003},
    {"strict_null", nullptr, Mode::Strict, 10, 0, 61004},
    {"base_16", "ff", Mode::Base, 16, 255, 0},
    {"base_0_prefix", "0x10", Mode::Base, 0, 16, 0},
    {"base_2_stops_at_2", "102", Mode::Base, 2, 2, 0},
    {"bad_base", "12", Mode::Base, 1, 0, 61003},
};
INSTANTIATE_TEST_SUITE_P(Text, CharToLong, testing::ValuesIn(NumberCases), caseName<NumberCase>);

struct ReplaceCase {
    const char* name;
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
};
class Replace : public testing::TestWithParam<ReplaceCase> {};

// The result is handed to free, so rows that leave the text unchanged still need a block of their
// own, not the literal passed in.
TEST_P(Replace, ReplacesEveryOccurrence) {
    const ReplaceCase& t = GetParam();
    EXPECT_EQ(text(own(replace(t.text, t.pattern, t.replacement))), t.expected);
}

const ReplaceCase ReplaceCases[] = {
    {"star_by_backslash", "a*b*c", "*", "\\", "a\\b\\c"},
    {"absent_pattern", "abc", "x", "y", "abc"},
    {"empty_pattern_unchanged", "abc", "", "y", "abc"},
    {"null_pattern_unchanged", "abc", nullptr, "y", "abc"},
    {"null_replacement_removes", "a*b", "*", nullptr, "ab"},
    {"no_overlap", "aaa", "aa", "b", "ba"},
    {"longer_replacement", "abab", "b", "xyz", "axyzaxyz"},
    {"whole_text", "ab", "ab", "", ""},
    {"null_text", nullptr, "a", "b", "<null>"},
};
INSTANTIATE_TEST_SUITE_P(Text, Replace, testing::ValuesIn(ReplaceCases), caseName<ReplaceCase>);

TEST(Split, DropsEmptyRuns) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split(".1..2.", "."), (V{"1", "2"}));
    EXPECT_EQ(split("a,b;c", ",;"), (V{"a", "b", "c"}));
    EXPECT_EQ(split("...", "."), V{});
    EXPECT_EQ(split("", "."), V{});
    EXPECT_EQ(split("abc", ""), V{"abc"});
}

// Here the separator is one whole string, and pieces are appended to what the vector already
// holds. An empty piece between two separators is kept, the one after a final separator is not.
TEST(Split, SplitStringKeepsInnerEmptyPieces) {
    using V = std::vector<std::string>;
    V out{"kept"};
    splitString("a;;b;", out, ";");
    EXPECT_EQ(out, (V{"kept", "a", "", "b"}));
    out.clear();
    splitString("a--b", out, "--");
    EXPECT_EQ(out, (V{"a", "b"}));
    out.clear();
    splitString("ab", out, "");
    EXPECT_EQ(out, V{"ab"});
}

// Copies and frees a null-terminated list. The array goes last because the loop still reads its
// entries. A null list gets a marker, so it cannot pass for an empty one.
std::vector<std::string> pieces(char** list) {
    std::vector<std::string> out;
    if (list == nullptr) return {"<null list>"};
    for (char** p = list; *p; ++p) {
        out.emplace_back(*p);
        std::free(*p);
    }
    std::free(list);
    return out;
}

// Unlike with splitString, a final separator adds an empty piece. Empty or null text and an empty
// separator give a list holding only its terminator, not a null pointer.
TEST(Split, SubStringListAddsTrailingEmptyPiece) {
    using V = std::vector<std::string>;
    EXPECT_EQ(pieces(getSubStringList("a;b", ";")), (V{"a", "b"}));
    EXPECT_EQ(pieces(getSubStringList("a;", ";")), (V{"a", ""}));
    EXPECT_EQ(pieces(getSubStringList("a;;b;", ";")), (V{"a", "", "b", ""}));
    EXPECT_EQ(pieces(getSubStringList("", ";")), V{});
    EXPECT_EQ(pieces(getSubStringList(nullptr, ";")), V{});
    EXPECT_EQ(pieces(getSubStringList("a;b", "")), V{});
}

TEST(Affix, PatternComesFirst) {
    EXPECT_TRUE(startsWith(nullptr, "abc"));
    EXPECT_FALSE(startsWith("a", nullptr));
    EXPECT_TRUE(startsWith("ab", "abc"));
    EXPECT_FALSE(startsWith("abc", "ab"));
    EXPECT_TRUE(startsWith("", "x"));
    EXPECT_TRUE(endsWith(nullptr, nullptr));
    EXPECT_TRUE(endsWith("bc", "abc"));
    EXPECT_FALSE(endsWith("abc", "ab"));
    EXPECT_FALSE(endsWith("ab", "abc"));
}

// The end index is exclusive: 1 to 3 of hello copies positions 1 and 2. Equal bounds give an empty
// string, reversed bounds null.
TEST(Range, CopiesHalfOpenRange) {
    EXPECT_EQ(text(own(getRangeValue("hello", 1, 3))), "el");
    EXPECT_EQ(text(own(getRangeValue("hello", 3, 1))), "<null>");
    EXPECT_EQ(text(own(getRangeValue("hello", 2, 2))), "");
    EXPECT_EQ(text(own(getRangeValue(nullptr, 0, 1))), "<null>");
    EXPECT_EQ(text(own(getRangeValue("ab", 0, 10))), "ab");  // never reads past the text
    EXPECT_EQ(text(own(getRangeValue("ab", 0, ULONG_MAX))), "<null>");
    std::string_view whole = "abc";
    EXPECT_STREQ(getRangeValue(whole.substr(1)).get(), "bc");
    EXPECT_STREQ(getRangeValue(std::string_view()).get(), "");
}

// In ASCII, @ comes just before A and [ just after Z, so they catch a range that is one too wide.
TEST(Case, LowersAsciiOnly) {
    EXPECT_EQ(text(own(UpToLow("AbC-Z@[\xC3\x84"))), "abc-z@[\xC3\x84");
    EXPECT_EQ(text(own(UpToLow(nullptr))), "<null>");
}

// Short text is filled on the left, and long text loses its left end: abc at width 2 gives bc.
TEST(Padding, RightAlignsOverFill) {
    EXPECT_EQ(text(own(PaddingWith(5, 2, ' '))), " 5");
    EXPECT_EQ(text(own(PaddingWith("abc", 2, ' '))), "bc");
    EXPECT_EQ(text(own(PaddingWith("ab", 4, '0'))), "00ab");
    EXPECT_EQ(text(own(PaddingWith(INT_MIN, 11, ' '))), "-2147483648");
    EXPECT_EQ(text(own(PaddingWith("ab", 0, ' '))), "");
    EXPECT_EQ(text(own(PaddingWith(nullptr, 4, ' '))), "<null>");
}

TEST(Random, SessionIdsAndRandomBytes) {
    const std::regex form("[0-9A-Z]{8}_SID");
    std::string first = text(own(genUUID())), second = text(own(genUUID()));
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    EXPECT_NE(first, second);
    // Starts as zeros, so a call that reports success without writing leaves 64 zero bytes and
    // fails the count below.
    unsigned char bytes[64] = {};
    ASSERT_TRUE(getSecureRandom(bytes, sizeof bytes));
    EXPECT_NE(std::count(bytes, bytes + sizeof bytes, 0), 64);
}

struct VersionCase {
    const char* name;
    const char* a;
    const char* b;
    int result;
};
class CheckVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(CheckVersion, Compares) {
    const VersionCase& t = GetParam();
    EXPECT_EQ(checkVersion(t.a, t.b), t.result);
}

const VersionCase VersionCases[] = {
    {"equal", "1.3.23.1214", "1.3.23.1214", 0},
    {"numeric_not_lexical", "1.2", "1.10", -1},
    {"comma_as_dot", "1.3,24", "1.3.23", 1},
    {"different_part_count", "1.3", "1.3.0", 3},
    {"letters", "1.a", "1.0", 3},
    {"trailing_letters_ignored", "1.3b", "1.3", 0},
    {"int_overflow", "1.99999999999", "1.0", 3},
    {"double_dot_counts_once", "1..2", "1.2", 0},
    {"first_blank_removed", "1. 3.5", "1.3.5", 0},
    {"first_part_decides", "2.0", "10.0", -1},
    {"larger", "1.3.25.1020", "1.3.24.9999", 1},
    {"null_a", nullptr, "1.0", 61001},
    {"null_b", "1.0", nullptr, 61001},
};
INSTANTIATE_TEST_SUITE_P(Text, CheckVersion, testing::ValuesIn(VersionCases), caseName<VersionCase>);

TEST(RemoveSubstring, RemovesFirstOccurrenceOnly) {
    std::string s = "1. 3.5";
    remove_substring(s, " ");
    EXPECT_EQ(s, "1.3.5");
    s = "a b c";
    remove_substring(s, " ");
    EXPECT_EQ(s, "ab c");
    remove_substring(s, "x");
    EXPECT_EQ(s, "ab c");
}

}  // namespace
