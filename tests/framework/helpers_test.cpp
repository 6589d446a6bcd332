// The adapters' C helper routines: Base64 with both buffer styles, copies, character
// removal, files, folders and text-encoding conversion.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "AdapterHelpers.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

// Gives the Base64 text, or "#<code>" on failure; "#" is outside the Base64 alphabet, so the two
// cannot be confused.
std::string encode(const std::string& bytes) {
    // A null pointer asks the routine to allocate the result, which is then the caller's to
    // free(). The length it sets does not count the NUL.
    char* text = nullptr;
    unsigned long length = 0;
    int rc = Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &text, &length);
    if (rc != 0) return "#" + std::to_string(rc);
    std::string out(text, length);
    free(text);
    return out;
}

// The decoded bytes, or "#<code>".
std::string decode(const std::string& text) {
    // Allocated by the routine, as in encode(). The result is built from the length and not up to
    // a NUL, because decoded bytes may hold zeros.
    unsigned char* bytes = nullptr;
    unsigned long length = 0;
    int rc = Base64Decode(text.c_str(), text.size(), &bytes, &length);
    if (rc != 0) return "#" + std::to_string(rc);
    std::string out(reinterpret_cast<char*>(bytes), length);
    free(bytes);
    return out;
}

struct Base64Case {
    const char* name;
    std::string text;
    std::string bytes;  // "#<code>" for a failure
};
// CTest shows the case by its name.
void PrintTo(const Base64Case& c, std::ostream* os) {
    *os << c.name;
}

class Base64DecodeTest : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64DecodeTest, Decodes) {
    EXPECT_EQ(decode(GetParam().text), GetParam().bytes);
}

// Line ends are dropped before the length is checked: "YW\r\nJj\nYQ==" leaves 8 characters and
// passes, while "YWJ\n" has four but leaves 3 and fails. A blank counts as "+": in " w==" the
// values 62 and 48 give (62 << 2) | (48 >> 4) = 251, the byte 0xfb. Decoding ends at the first
// padded group, so what follows "YQ==" is ignored.
const Base64Case kDecodeCases[] = {
    {"plain", "YWJj", "abc"},
    {"one_pad", "YWI=", "ab"},
    {"two_pads", "YQ==", "a"},
    {"line_breaks_anywhere", "YW\r\nJj\nYQ==", "abca"},
    {"blank_is_plus", " w==", "\xfb"},
    {"stops_at_first_pad", "YQ==YWJj", "a"},
    {"zero_bytes_kept", "AAA=", std::string(2, '\0')},
    {"empty", "", ""},
    {"length_not_multiple_of_four", "YWJjY", "#5008"},
    {"length_without_line_ends_not_multiple", "YWJ\n", "#5008"},
    {"one_data_character_three_pads", "A===", "#5008"},
    {"only_pads", "====", "#5008"},
    {"character_outside_alphabet", "YW*j", "#5008"},
    {"url_safe_character", "YW-j", "#5008"},
};

INSTANTIATE_TEST_SUITE_P(Helpers, Base64DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("a"), "YQ==");
    EXPECT_EQ(encode("ab"), "YWI=");
    EXPECT_EQ(encode("abc"), "YWJj");
    // 100 bytes make 34 groups of three, the last one short, and 34 * 4 = 136; a single line break
    // would make it longer.
    EXPECT_EQ(encode(std::string(100, 'x')).size(), 136u);
    EXPECT_EQ(Base64Encode(nullptr, 1, nullptr, nullptr), 5005);
    EXPECT_EQ(Base64Decode(nullptr, 0, nullptr, nullptr), 5005);
}

TEST(Base64, AgreesWithOpenssl) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    // 1001 is 3 * 333 + 2, so the last group is short and the padding is compared too.
    std::string bytes(1001, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    char path[] = "/tmp/kalmora-b64-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    // -A keeps the output on one line, as Base64Encode() writes it.
    std::string command = std::string("openssl base64 -A -in ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string expected;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) expected.append(buffer, n);
    pclose(pipe);
    unlink(path);
    EXPECT_EQ(encode(bytes), expected);
    EXPECT_EQ(decode(expected), bytes);
}

TEST(Base64, CallerBuffers) {
    // Encoding needs room for the NUL too.
    char small[4];
    // A pointer that is not null means the caller's own buffer. The length then carries its size
    // in, and brings back the size needed on 5003 or the size written on success.
    char* text = small;
    unsigned long length = sizeof(small);
    EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>("abc"), 3, &text, &length), 5003);
    // Four characters and the NUL are needed; after success the length is 4, without the NUL.
    EXPECT_EQ(length, 5u);
    char room[5];
    text = room;
    length = sizeof(room);
    ASSERT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>("abc"), 3, &text, &length), 0);
    EXPECT_EQ(std::string(room), "YWJj");
    EXPECT_EQ(length, 4u);

    unsigned char two[2];
    unsigned char* bytes = two;
    length = sizeof(two);
    // Decoding adds no NUL, so a buffer of exactly three bytes is enough for "abc".
    EXPECT_EQ(Base64Decode("YWJj", 4, &bytes, &length), 5003);
    EXPECT_EQ(length, 3u);
    unsigned char three[3];
    bytes = three;
    length = sizeof(three);
    ASSERT_EQ(Base64Decode("YWJj", 4, &bytes, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(three), 3), "abc");
}

struct CopyCase {
    const char* name;
    long length;
    std::string copy;
};
// CTest shows the case by its name.
void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class CopyStrTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyStrTest, CopiesAndZeroFills) {
    char* copy = copyStr("abcdef", GetParam().length);
    ASSERT_NE(copy, nullptr);
    // The whole block is compared, zeros included: length + 1 bytes, or 7 for a negative length,
    // which copies all of "abcdef" and its NUL. Length 10 gives 11 bytes, six of text and five
    // zeros.
    size_t size = GetParam().length < 0 ? 7 : static_cast<size_t>(GetParam().length) + 1;
    EXPECT_EQ(std::string(copy, size), GetParam().copy);
    free(copy);
}

const CopyCase kCopyCases[] = {
    {"prefix", 3, std::string("abc\0", 4)},
    {"negative", -1, std::string("abcdef\0", 7)},
    {"longer", 10, std::string("abcdef\0\0\0\0\0", 11)},
    {"zero", 0, std::string("\0", 1)},
};

INSTANTIATE_TEST_SUITE_P(Helpers, CopyStrTest, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Helpers, CopiesAndRemoval) {
    EXPECT_EQ(copyStr(nullptr, 3), nullptr);
    // A length of -1 takes the whole text, as in copyStr().
    char* bstr = makeBSTR(0, "xyz", -1);
    EXPECT_STREQ(bstr, "xyz");
    free(bstr);

    EXPECT_EQ(copyMem("ab", 0), nullptr);
    EXPECT_EQ(copyMem(nullptr, 2), nullptr);
    // Unlike the text copies, this one goes by the size alone and carries the zero byte in the
    // middle.
    void* block = copyMem("a\0b", 3);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(block), 3), std::string("a\0b", 3));

    block = SafeRealloc(block, 4096);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(block), 3), std::string("a\0b", 3));
    // Size 0 releases the block once, and a null block allocates nothing.
    EXPECT_EQ(SafeRealloc(block, 0), nullptr);
    EXPECT_EQ(SafeRealloc(nullptr, 16), nullptr);

    const char card[] = "1234-5678 9012";
    // The last argument is a set of characters, each removed wherever it occurs; it is not a text
    // to search for.
    char* digits = RemoveSymbol(card, sizeof(card) - 1, "- ");
    EXPECT_STREQ(digits, "123456789012");
    free(digits);
    char* prefix = RemoveSymbol("a-b\0-c", 6, "-");
    EXPECT_STREQ(prefix, "ab");
    free(prefix);
    EXPECT_EQ(RemoveSymbol("abc", 0, "-"), nullptr);
}

TEST(Helpers, PathsAndFolders) {
    // A bare file name is accepted. What is refused here is a path that starts with "./" or "..\",
    // and null.
    EXPECT_EQ(CheckAbsolutePath("libGovCard_p11v1_V1351.so"), 0);
    EXPECT_EQ(CheckAbsolutePath("./libGovCard.so"), 5005);
    EXPECT_EQ(CheckAbsolutePath("..\\lib.so"), 5005);
    EXPECT_EQ(CheckAbsolutePath(nullptr), 5005);

    KalmoraRig::TempDir temp("kalmora-list");
    const fs::path dir = temp.path();
    // The unnamed stream creates an empty file and closes it at the end of the statement.
    std::ofstream(dir / "one.p12");
    std::ofstream(dir / "two.P12");
    EXPECT_EQ(IsFileExist((dir / "one.p12").c_str()), 1);
    EXPECT_EQ(IsFileExist((dir / "three").c_str()), 0);
    EXPECT_EQ(IsFileExist(nullptr), 0);

    char* list = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(ListFiles(dir.c_str(), ".p12", &list, &size), 0);
    // Each name ends with a NUL and one more ends the list: 7 + 1 + 1 = 9 bytes. "two.P12" is
    // absent, so the search text is matched with its case.
    EXPECT_EQ(std::string(list, size), std::string("one.p12\0\0", 9));
    // The pointer must be null on entry. The refusal leaves the first list in place, and it is
    // freed below.
    EXPECT_EQ(ListFiles(dir.c_str(), ".p12", &list, &size), 5005);  // the list pointer already holds one
    free(list);
    list = nullptr;
    ASSERT_EQ(ListFiles(dir.c_str(), "none", &list, &size), 0);
    // With no match the list is just its closing NUL, still allocated and still to be freed; only
    // a missing folder is an error.
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(list[0], '\0');
    free(list);
    list = nullptr;
    EXPECT_EQ(ListFiles((dir / "missing").c_str(), "x", &list, &size), 5902);
    EXPECT_EQ(ListFiles(dir.c_str(), nullptr, &list, &size), 5005);

    char home[4096] = {};
    ASSERT_EQ(GetUserHomeDir(home), 0);
    // The expected value comes from the password database and not from HOME, which may be set to
    // something else.
    EXPECT_STREQ(home, getpwuid(getuid())->pw_dir);
    EXPECT_EQ(GetUserHomeDir(nullptr), 5005);
}

TEST(Helpers, TextEncodingConversion) {
    const std::string utf8 = "\xe4\xb8\xad\xe6\x96\x87 ok";  // two Chinese characters
    // The target encoding comes first and the source second. Each character takes three bytes in
    // UTF-8 and two in Big5.
    char* big5 = textcodeConvert("BIG5", "UTF-8", utf8.data(), utf8.size());
    ASSERT_NE(big5, nullptr);
    EXPECT_EQ(std::string(big5), "\xa4\xa4\xa4\xe5 ok");
    // strlen() can be used because the converted text ends with a NUL.
    char* back = textcodeConvert("UTF-8", "BIG5", big5, strlen(big5));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), utf8);
    free(big5);
    free(back);

    // Growing past twice the input: one byte to four.
    char* wide = textcodeConvert("UTF-32LE", "ISO-8859-1", "abc", 3);
    ASSERT_NE(wide, nullptr);
    // Three bytes become twelve. The length is given outright, since UTF-32 text holds zero bytes
    // that would end a C string early.
    EXPECT_EQ(std::string(wide, 12), std::string("a\0\0\0b\0\0\0c\0\0\0", 12));
    free(wide);

    // 0xff occurs in no valid UTF-8 text, so the conversion fails as a whole and gives no partial
    // result. An unknown encoding and an empty input give null too.
    EXPECT_EQ(textcodeConvert("UTF-16", "UTF-8", "\xff\xfe", 2), nullptr);
    EXPECT_EQ(textcodeConvert("NO-SUCH-CODE", "UTF-8", "a", 1), nullptr);
    EXPECT_EQ(textcodeConvert("UTF-8", "UTF-8", "a", 0), nullptr);
}

}  // namespace
