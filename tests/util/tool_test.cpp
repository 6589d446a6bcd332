// Owned strings, Base64 (cross-checked with the openssl command), hex text and the JSON scanners.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Tool.h"
#include "ToolText.h"
#include "UtilTestSupport.h"

using Kalmora::to_c_unique;

namespace {

// Takes ownership of the block, copies its text and frees it. A null result becomes <null>, which
// keeps it apart from an empty string.
std::string owned(char* text) {
    auto holder = to_c_unique(text);
    return holder ? std::string(holder.get()) : std::string("<null>");
}

}  // namespace

// The accepted sizes end at 2147483647, which is 2^31 - 1; zero and 2^31 are both refused with
// null. An accepted block arrives zeroed, which is checked by length because a C string would end
// at the first zero byte.
TEST(NewMem, SizeLimits) {
    EXPECT_EQ(newMemSize(0), nullptr);
    EXPECT_EQ(newMemSize(2147483648UL), nullptr);
    EXPECT_EQ(newMemSize(ULONG_MAX), nullptr);
    // The largest size accepted is really asked of the allocator (it maps lazily here).
    auto largest = to_c_unique(newMemSize(2147483647UL));
    EXPECT_NE(largest, nullptr);
    auto small = to_c_unique(newMemSize(16));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(std::string(small.get(), 16), std::string(16, '\0'));
}

// The argument's type picks the overload, hence the cast and the L and f suffixes. Floating values
// are written with six decimals, so 2.5 becomes 2.500000.
TEST(NewMem, Overloads) {
    EXPECT_EQ(owned(newMem("abc")), "abc");
    EXPECT_EQ(newMem(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(owned(newMem(INT_MIN)), "-2147483648");
    EXPECT_EQ(owned(newMem(-7L)), "-7");
    EXPECT_EQ(owned(newMem(ULONG_MAX)), "18446744073709551615");
    EXPECT_EQ(owned(newMem(2.5)), "2.500000");
    EXPECT_EQ(owned(newMem(0.25f)), "0.250000");
    EXPECT_EQ(owned(newMem(true)), "true");
    EXPECT_EQ(owned(newMem(false)), "false");
}

// These pointers hold malloc memory, so their deleter must be free and not delete. An empty
// pointer carries it too, because a block may be put into it later.
TEST(CUniquePtr, FactoriesUseFree) {
    auto bytes = Kalmora::make_c_unique<char>(8);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes.get_deleter(), &std::free);
    auto empty = Kalmora::c_nullptr<char>();
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(empty.get_deleter(), &std::free);
}

// The size counts the terminator: four bytes hold three characters and a NUL, so abcdef is cut to
// abc while abc just fits. A null source leaves the target as it was.
TEST(ArrayCopy, CutsAndTerminates) {
    char small[4] = {'x', 'x', 'x', 'x'};
    ArrayCopy(small, sizeof small, "abcdef");
    EXPECT_STREQ(small, "abc");
    char exact[4];
    ArrayCopy(exact, sizeof exact, "abc");
    EXPECT_STREQ(exact, "abc");
    char untouched[4] = "old";
    ArrayCopy(untouched, sizeof untouched, nullptr);
    EXPECT_STREQ(untouched, "old");
    // ArrayCopyFree also takes over its source, so the block from newMem is not freed here.
    char moved[8];
    ArrayCopyFree(moved, sizeof moved, newMem("secret"));  // the sanitizer build catches a leak here
    EXPECT_STREQ(moved, "secret");
}

struct EncodeCase {
    const char* name;
    std::string text;
    std::string base64;
};

class Base64EncodeTest : public testing::TestWithParam<EncodeCase> {};

// The expected text is checked against openssl as well, so a wrong table row cannot confirm a
// wrong encoder. The encoded length includes the terminator: two bytes give four characters, and
// Base64encode_len returns 5. The input goes through a file, which spares quoting raw bytes for
// the shell, and -A keeps the reference on one line.
TEST_P(Base64EncodeTest, MatchesOpenssl) {
    const auto& c = GetParam();
    EXPECT_EQ(owned(Base64Encode(c.text.c_str())), c.base64);
    EXPECT_STREQ(Base64Encode(gsl::not_null<const char*>(c.text.c_str())).get(), c.base64.c_str());
    EXPECT_EQ(Base64encode_len(static_cast<int>(c.text.size())), static_cast<int>(c.base64.size()) + 1);
    TempDir dir;
    writeAll(dir.file("in"), c.text);
    const std::string reference = utiltest::runCommand("openssl base64 -A -in " + dir.file("in"));
    EXPECT_EQ(reference, c.base64);
}

// Lengths one, two and three cover each remainder of a division by three, giving two, one and no
// pads. A hundred bytes are 33 full groups and one byte over, so 34 groups of four make 136
// characters ending in two pads.
INSTANTIATE_TEST_SUITE_P(
    Tool, Base64EncodeTest,
    testing::Values(EncodeCase{"empty", "", ""}, EncodeCase{"one", "a", "YQ=="},
                    EncodeCase{"two", "ab", "YWI="}, EncodeCase{"three", "abc", "YWJj"},
                    EncodeCase{"high_bytes", "\xff\xfe\x80", "//6A"},
                    EncodeCase{
                        "hundred", std::string(100, 'x'),
                        "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
                        "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA=="}),
    [](const auto& info) { return std::string(info.param.name); });

// The cast selects the pointer overload, since the name is also overloaded for gsl::not_null.
TEST(Base64Encode, NullIsReported) {
    std::string out =
        utiltest::captureStdout([] { EXPECT_EQ(Base64Encode(static_cast<const char*>(nullptr)), nullptr); });
    EXPECT_NE(out.find("Parameter input is null at  Tool:"), std::string::npos);
}

struct DecodeCase {
    const char* name;
    std::string input;
    std::string text;   // the text decoder's result
    std::string bytes;  // the byte decoder's result
};

class Base64DecodeTest : public testing::TestWithParam<DecodeCase> {};

// The two decoders differ on purpose in the table. The text decoder undoes %2B, %2F and %3D and
// stops at a character outside the standard alphabet; the byte decoder takes such a character as
// six zero bits, but accepts - and _ as the URL-safe digits. For YW, a line feed and Jj, the first
// has 12 bits and returns a, while the second reads all five characters and returns four bytes.
TEST_P(Base64DecodeTest, BothDecoders) {
    const auto& c = GetParam();
    EXPECT_EQ(owned(Base64Decode(c.input.c_str())), c.text);
    // An exactly sized heap copy, so the sanitizer build sees any read past the input.
    const std::vector<char> exact(c.input.begin(), c.input.end());
    EXPECT_EQ(Base64Decode(exact.data(), exact.size()), c.bytes);
    EXPECT_EQ(Base64Decode(c.input), c.bytes);
}

// Inputs of odd lengths and padding run under the sanitizer build: no read or write past a buffer.
INSTANTIATE_TEST_SUITE_P(
    Tool, Base64DecodeTest,
    testing::Values(DecodeCase{"plain", "YWJj", "abc", "abc"},
                    DecodeCase{"url_escaped_pad", "YWI%3D", "ab", std::string("ab\x00\xdc", 4)},
                    DecodeCase{"url_escaped_alphabet", "%2B%2F8A", "\xfb\xff",
                               std::string("\x03`@\xd8_\x00", 6)},
                    DecodeCase{"line_end_stops_text", "YW\nJj", "a", "a`\t\x8c"},
                    DecodeCase{"single_char", "Y", "", "`"}, DecodeCase{"five_chars", "YWJjZ", "abc", "abcd"},
                    DecodeCase{"pad", "YWI=", "ab", "ab"}, DecodeCase{"no_pad", "YWI", "ab", "ab"},
                    DecodeCase{"extra_pads", "YQ====", "a", std::string("a\x00\x00\x00", 4)},
                    DecodeCase{"only_pads", "====", "", std::string("\x00", 1)},
                    DecodeCase{"lone_pad", "=", "", std::string("\x00", 1)},
                    DecodeCase{"url_safe", "-_-_", "", "\xfb\xff\xbf"},
                    DecodeCase{"standard", "+/8A", "\xfb\xff", std::string("\xfb\xff\x00", 3)},
                    DecodeCase{"zero_bytes", "AAAA", "", std::string(3, '\0')},
                    DecodeCase{"empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The data starts with a NUL, so its length is given explicitly. The option -w0 leaves out line
// feeds, which the byte decoder would take as further input characters.
TEST(Base64Decode, AgreesWithCoreutils) {
    TempDir dir;
    const std::string data("\x00\x01\xfe\xffhello world\x7f", 16);
    writeAll(dir.file("in"), data);
    const std::string encoded = utiltest::runCommand("base64 -w0 " + dir.file("in"));
    EXPECT_EQ(Base64Decode(encoded), data);
    EXPECT_EQ(Base64Decode(static_cast<const char*>(nullptr)), nullptr);
}

// Base64decode_len counts room for the terminator, while _Base64decode returns the decoded bytes
// alone: 4 against 3 for YWJj. A single character carries six bits, too few for a byte, so it
// gives 0.
TEST(Base64Decode, TextDecoderLength) {
    char out[16];
    EXPECT_EQ(Base64decode_len("YWJj"), 4);
    EXPECT_EQ(_Base64decode(out, "YWJj"), 3);
    EXPECT_EQ(_Base64decode(out, "YWI="), 2);
    EXPECT_EQ(_Base64decode(out, "Y"), 0);
}

struct FixCase {
    const char* name;
    std::string input;
    std::string output;
};

class Base64DecodeFixTest : public testing::TestWithParam<FixCase> {};

TEST_P(Base64DecodeFixTest, UndoesTheSevenEscapes) {
    EXPECT_EQ(owned(Base64DecodeFix(GetParam().input.c_str())), GetParam().output);
}

// Inputs hold a backslash and a letter as two characters, outputs the single byte. A doubled
// backslash is not an escape of its own: in the last case the first backslash stays and the second
// joins the n to become a line feed.
INSTANTIATE_TEST_SUITE_P(Tool, Base64DecodeFixTest,
                         testing::Values(FixCase{"line_feed", "a\\nb", "a\nb"},
                                         FixCase{"cr_tab", "\\r\\t", "\r\t"},
                                         FixCase{"controls", "\\u000f\\u000e\\u001b", "\x0f\x0e\x1b"},
                                         FixCase{"quote", "say \\\"hi\\\"", "say \"hi\""},
                                         FixCase{"other_u_kept", "\\u0041", "\\u0041"},
                                         FixCase{"slash_kept", "a\\/b\\b\\f", "a\\/b\\b\\f"},
                                         FixCase{"double_backslash_n", "\\\\n", "\\\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The length counts input characters: four of them cover a, the two of the escape and b, so c is
// left out. A NUL ends the text earlier, even when the length reaches further.
TEST(Base64DecodeFix, RangeEndsAtItsLengthOrANul) {
    EXPECT_EQ(owned(Base64DecodeFix("a\\nbc", 4)), "a\nb");
    EXPECT_EQ(owned(Base64DecodeFix("a\\u001b", 4)), "a\\u0");  // an escape cut by the range is kept
    EXPECT_EQ(owned(Base64DecodeFix("ab\0\\n", 5)), "ab");
    EXPECT_EQ(owned(Base64DecodeFix("", 0)), "");
    EXPECT_EQ(Base64DecodeFix(nullptr, 3), nullptr);
}

// Both decoders undo their escapes in one pass; undoing them one after the other over the
// whole text, as pages have always been answered, must give the same. Random texts made of
// the escapes' own characters find any order in which the two could part.
TEST(Base64Decode, OnePassAgreesWithEscapesUndoneInTurn) {
    // A fixed seed makes every run use the same texts, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed](size_t bound) {
        seed = seed * 1103515245u + 12345u;
        // The low eight bits are dropped because the low bits of such a generator repeat after
        // short periods.
        return (seed >> 8) % bound;
    };
    auto randomText = [&](const std::string& alphabet) {
        std::string text;
        for (size_t n = next(40); n > 0; --n) text += alphabet[next(alphabet.size())];
        return text;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string json = randomText("\\rntu0feb1\"x");
        std::string fixed = json;
        // A byte put in by one replacement must not complete a later escape. The control bytes
        // occur in no pattern, and the quote, which does, is replaced last.
        for (const auto& [escape, byte] : {std::pair<const char*, const char*>{"\\r", "\r"},
                                           {"\\n", "\n"},
                                           {"\\t", "\t"},
                                           {"\\u000f", "\x0f"},
                                           {"\\u000e", "\x0e"},
                                           {"\\u001b", "\x1b"},
                                           {"\\\"", "\""}})
            replaceAll(fixed, escape, byte);
        ASSERT_EQ(owned(Base64DecodeFix(json.c_str())), fixed) << json;

        const std::string body = randomText("%2BF3DYWJj=+/");
        std::string unescaped = body;
        replaceAll(unescaped, "%2B", "+");
        replaceAll(unescaped, "%2F", "/");
        replaceAll(unescaped, "%3D", "=");
        // The whole block as a decoder of its own would leave it: the bytes, then zeros.
        std::vector<char> expected(static_cast<size_t>(Base64decode_len(unescaped.c_str())) + 1, '\0');
        _Base64decode(expected.data(), unescaped.c_str());
        auto decoded = to_c_unique(Base64Decode(body.c_str()));
        ASSERT_NE(decoded, nullptr);
        // The comparison covers the zeros behind the decoded bytes too, so leftovers of the
        // escaped input in the block would show.
        ASSERT_EQ(std::string(decoded.get(), expected.size()), std::string(expected.data(), expected.size()))
            << body;
        // A body block as the daemon hands it on: a NUL byte inside ends the run, and every byte
        // after the decoded ones is wiped, up to the block's end.
        const std::string block = body + std::string(1, '\0') + body;
        // The block has one byte more than the length passed on, and that byte is left unset. Only
        // the returned pointer is freed, so ownership passes to Base64DecodeInPlace with the call.
        char* heap = static_cast<char*>(malloc(block.size() + 1));
        memcpy(heap, block.data(), block.size());
        auto inPlace = to_c_unique(Base64DecodeInPlace(heap, block.size()));
        ASSERT_NE(inPlace, nullptr);
        // The picture of the finished block: decoded bytes, then zeros through the extra byte. The
        // larger of the two sizes is taken so that the copy of expected fits.
        std::vector<char> whole(std::max(expected.size(), block.size() + 1), '\0');
        memcpy(whole.data(), expected.data(), expected.size());
        ASSERT_EQ(std::string(inPlace.get(), whole.size()), std::string(whole.data(), whole.size())) << body;
    }
}

// Inserted text is not searched again; otherwise replacing a by aa would never end. An empty
// pattern changes nothing, and a null replacement removes the match.
TEST(ReplaceAll, LeftToRightWithoutRescan) {
    std::string text = "aaa";
    replaceAll(text, "a", "aa");
    EXPECT_EQ(text, "aaaaaa");
    std::string unchanged = "abc";
    replaceAll(unchanged, "", "x");
    EXPECT_EQ(unchanged, "abc");
    replaceAll(unchanged, "b", nullptr);
    EXPECT_EQ(unchanged, "ac");
}

TEST(Hex, EncodeAndDecode) {
    const unsigned char bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(owned(HexEncode(bytes, 2)), "0AFF");
    EXPECT_EQ(owned(HexEncode(bytes, 0)), "");

    // An odd last digit is dropped, so ABC gives the one byte 0xAB, and a character that is no hex
    // digit counts as 0. The decoder returns no length, so the loop compares the expected count of
    // bytes and then looks for the terminator at half the text's length, which is 1 for ABC.
    struct {
        const char* text;
        std::string bytes;
    } decodes[] = {{"0aff", "\x0a\xff"}, {"ABC", "\xab"}, {"zz", std::string("\x00", 1)}, {"", ""}};
    for (const auto& d : decodes) {
        auto out = to_c_unique(HexDecode(d.text));
        ASSERT_NE(out, nullptr) << d.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), d.bytes.size()), d.bytes) << d.text;
        EXPECT_EQ(out.get()[strlen(d.text) / 2], 0) << d.text;
    }
    EXPECT_EQ(CharToByte('f'), 15);
    EXPECT_EQ(CharToByte('G'), 0);
    std::string out = utiltest::captureStdout([] {
        EXPECT_EQ(HexDecode(nullptr), nullptr);
        EXPECT_EQ(HexEncode(nullptr, 3), nullptr);
    });
    EXPECT_NE(out.find("Parameter input is null at  Tool:"), std::string::npos);
}

// Number lookups share the error flag of charToLong, so it is read right after each lookup. A
// value that is not a number gives 0 and sets the flag.
TEST(JsonScanner, FindsKeysIgnoringCase) {
    const char* json = R"({"Name": "x", "q": "say \"hi\"\n", "flag": TRUE, "n": 12, "bad": "x"})";
    EXPECT_EQ(owned(getJsonCharValue(json, "name")), "x");
    EXPECT_EQ(owned(getJsonCharValue(json, "NAME")), "x");
    EXPECT_EQ(owned(getJsonCharValue(json, "q")), "say \"hi\"\\n");  // only \" is undone
    EXPECT_EQ(getJsonCharValue(json, "missing"), nullptr);
    EXPECT_TRUE(getJsonBoolValue(json, "flag"));
    EXPECT_FALSE(getJsonBoolValue(json, "name"));
    EXPECT_EQ(getJsonLongValue(json, "n"), 12);
    EXPECT_FALSE(isCharToLongError());
    EXPECT_EQ(getJsonLongValue(json, "bad"), 0);
    EXPECT_TRUE(isCharToLongError());
    // A name in the last token has no value token.
    EXPECT_EQ(owned(getJsonCharValue(R"(["b"])", "B")), "");
}

// The key k0 comes first in the text and still is not found, because the token limit fails the
// whole scan. With a null argument, the lookups return null, false or 0 according to their type.
TEST(JsonScanner, LimitsAndNulls) {
    std::string big = "{";
    for (int i = 0; i < 40; ++i) big += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 1";
    big += "}";
    EXPECT_EQ(getJsonCharValue(big.c_str(), "k0"), nullptr);  // 81 tokens: more than the scanner takes
    std::string out = utiltest::captureStdout([] {
        EXPECT_EQ(getJsonCharValue(nullptr, "a"), nullptr);
        EXPECT_FALSE(getJsonBoolValue("{}", nullptr));
        EXPECT_EQ(getJsonLongValue("{}", nullptr), 0);
        EXPECT_EQ(getJsonLongValue(R"({"a": 1})", "b"), 0);
    });
    EXPECT_NE(out.find("Parameter inputJSONObj is null at  Tool:"), std::string::npos);
    EXPECT_NE(out.find("Parameter inputKey is null at  Tool:"), std::string::npos);
    EXPECT_NE(out.find("Memory allocation fail at file: Tool:"), std::string::npos);
}
