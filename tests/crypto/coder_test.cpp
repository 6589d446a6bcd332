// Base64, PEM and hex coder, checked against the openssl command and the
// coder's own edge cases.
#include <gtest/gtest.h>

#include <cstring>

#include "KvCryptLib.h"
#include "fixtures.h"

using kvtest::Bytes;

namespace {

// The blob starts as length 0 with null data, which asks the library to allocate the output. A
// null label gives bare Base64 lines, any other label gives PEM armour around them. The result
// check is an EXPECT, so a failed encode still returns and the caller's comparison reports it too.
std::string encodeText(const Bytes& data, const char* label) {
    KvXCryptBlob out = {0, nullptr};
    EXPECT_EQ(KvXCrypt_Encode(data.data(), data.size(), &out, label), 0);
    Bytes text = kvtest::take(out);
    return std::string(text.begin(), text.end());
}

// Writes *bytes only when the decode returns 0. On any other code it checks that the blob's data
// is still null, so each failing case that comes through here also proves that no buffer was
// handed out.
int decodeText(const std::string& text, const char* labels, Bytes* bytes) {
    KvXCryptBlob out = {0, nullptr};
    int rc = KvXCrypt_Decode(text.data(), text.size(), &out, labels);
    if (rc == 0)
        *bytes = kvtest::take(out);
    else
        EXPECT_EQ(out.data, nullptr);
    return rc;
}

}  // namespace

TEST(Base64, LinesMatchOpensslBase64) {
    kvtest::TempDir dir;
    // 48 input bytes make exactly one 64-character line, so 47, 48 and 49 straddle the line break
    // and 96 fills two lines. Lengths 1, 2 and 3 end in two, one and no pad characters. 1000 is 20
    // full lines plus 40 bytes.
    for (std::size_t n : {1u, 2u, 3u, 47u, 48u, 49u, 96u, 1000u}) {
        const Bytes data = kvtest::randomBytes(n, static_cast<unsigned>(n));
        kvtest::writeFile(dir.file("in"), data);
        ASSERT_TRUE(kvtest::openssl(dir, "base64 -in in -out out"));
        EXPECT_EQ(encodeText(data, nullptr), kvtest::readText(dir.file("out"))) << n << " bytes";
        Bytes back;
        // Decodes the text openssl wrote, not our own, so an error shared by encoder and decoder
        // cannot cancel out.
        EXPECT_EQ(decodeText(kvtest::readText(dir.file("out")), nullptr, &back), 0);
        EXPECT_EQ(back, data) << n << " bytes";
    }
}

TEST(Base64, PemMatchesOpensslCertificateOutput) {
    const Bytes der = kvtest::readFile(kvtest::object("cert.der"));
    EXPECT_EQ(encodeText(der, "CERTIFICATE"), kvtest::readText(kvtest::object("cert.pem")));
}

TEST(Base64, LineAndArmourSizes) {
    // 48 bytes become 64 characters, and the LF that ends the line makes 65.
    EXPECT_EQ(encodeText(Bytes(48, 1), nullptr).size(), 65u);
    const std::string two = encodeText(Bytes(49, 1), nullptr);
    EXPECT_EQ(two.size(), 70u);
    // The 49th byte needs a line of its own: 65 + 4 characters + LF = 70. Offset 64 is the LF of
    // the first line, and a lone 0x01 encodes as "AQ==".
    EXPECT_EQ(two.substr(64), "\nAQ==\n");

    KvXCryptBlob out = {0, nullptr};
    const unsigned char one = 'A';
    ASSERT_EQ(KvXCrypt_Encode(&one, 1, &out, "CERTIFICATE"), 0);
    // 28 bytes of header with its LF, 5 for "QQ==" and LF, and 26 of footer with its LF make 59.
    EXPECT_EQ(out.length, 59u);
    // The allocated buffer holds a NUL just past the counted length, which the conversion to
    // std::string below relies on.
    EXPECT_EQ(out.data[59], '\0');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data)),
              "-----BEGIN CERTIFICATE-----\nQQ==\n-----END CERTIFICATE-----\n");
    KvXCryptFreeBlob(&out);
}

TEST(Base64, CallerBuffersFollowTheBlobRules) {
    const Bytes data = kvtest::bytesOf("ABCD");
    // Lines: 8 characters and a LF, no NUL.
    unsigned char buffer[16];
    // Four bytes encode to 8 characters plus LF, so a buffer of 8 is one short. The refusal is
    // 5003 and the needed size, 9, is written back to the length.
    KvXCryptBlob out = {8, buffer};
    EXPECT_EQ(KvXCrypt_Encode(data.data(), data.size(), &out, nullptr), 5003);
    EXPECT_EQ(out.length, 9u);
    // Filling the buffer first makes an overrun visible: the tenth byte must still be '#' after
    // nine bytes are written.
    std::memset(buffer, '#', sizeof buffer);
    out.length = 9;
    ASSERT_EQ(KvXCrypt_Encode(data.data(), data.size(), &out, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "QUJDRA==\n#");

    // Armoured into an exact buffer: the footer's LF is the last byte.
    out = {59, buffer};
    // Exactly the armoured size, with no room for a NUL: in a caller's buffer Encode asks for
    // none, unlike EncodeEx below.
    unsigned char pem[59];
    out.data = pem;
    ASSERT_EQ(KvXCrypt_Encode(data.data(), 1, &out, "CERTIFICATE"), 0);
    EXPECT_EQ(pem[58], '\n');
    out = {58, pem};
    EXPECT_EQ(KvXCrypt_Encode(data.data(), 1, &out, "CERTIFICATE"), 5003);
    EXPECT_EQ(out.length, 59u);

    // One line: the NUL needs room too.
    out = {8, buffer};
    EXPECT_EQ(KvXCrypt_EncodeEx(data.data(), data.size(), &out, nullptr), 5003);
    EXPECT_EQ(out.length, 9u);
    // Relies on the length of 9 left by the refused call just above. On success the length drops
    // to 8, because the NUL takes up room but is not counted.
    ASSERT_EQ(KvXCrypt_EncodeEx(data.data(), data.size(), &out, nullptr), 0);
    EXPECT_EQ(out.length, 8u);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "QUJDRA==");

    KvXCryptBlob empty = {0, nullptr};
    // Zero bytes are valid input for EncodeEx and yield an allocated empty string. Encode refuses
    // the same length with 5005 below.
    ASSERT_EQ(KvXCrypt_EncodeEx(data.data(), 0, &empty, nullptr), 0);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_EQ(empty.data[0], '\0');
    KvXCryptFreeBlob(&empty);

    EXPECT_EQ(KvXCrypt_Encode(data.data(), 0, &empty, nullptr), 5005);
    EXPECT_EQ(KvXCrypt_Encode(nullptr, 4, &empty, nullptr), 5005);
    EXPECT_EQ(KvXCrypt_EncodeEx(nullptr, 4, &empty, nullptr), 5005);
}

// The text is a std::string because some rows hold NUL bytes. The expected bytes matter only in
// rows whose code is 0.
struct DecodeCase {
    const char* name;
    std::string text;
    const char* labels;
    int code;
    std::string bytes;
};

// Short names in test output.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, Case) {
    const DecodeCase& c = GetParam();
    Bytes bytes;
    ASSERT_EQ(decodeText(c.text, c.labels, &bytes), c.code);
    if (c.code == 0) {
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
    }
}

// Accepted PEM labels, separated by semicolons. A block matches if its label is any one of them,
// as the second_label row shows.
const char* const kCertLabels = "CERTIFICATE;X509 CERTIFICATE";

// In blank_is_plus the inner blank is read as '+', so "Q UJ" gives the values 16, 62, 20, 9 and
// the bytes 43 E5 09. Rows with a NUL pass an explicit length, as the literal would otherwise stop
// there. They show that bytes after the NUL are not decoded but still count towards whole groups
// of four: 8 bytes pass, 9 fail.
INSTANTIATE_TEST_SUITE_P(
    Coder, Base64Decode,
    ::testing::Values(
        DecodeCase{"blanks_and_crlf", "  QUJD\r\n", nullptr, 0, "ABC"},
        DecodeCase{"one_pad", "QUI=", nullptr, 0, "AB"},
        DecodeCase{"two_pads_and_lf", "QQ==\n", nullptr, 0, "A"},
        DecodeCase{"incomplete_group", "QUI", nullptr, 5008, ""},
        DecodeCase{"blank_is_plus", "Q UJ", nullptr, 0, "\x43\xe5\x09"},
        DecodeCase{"text_after_pad_ignored", "QQ==QUJD", nullptr, 0, "A"},
        DecodeCase{"trailing_equals", "QUJD====", nullptr, 5008, ""},
        // Extra padding must never shrink the output below the body.
        DecodeCase{"padding_longer_than_body", "QUJDQUJD========", nullptr, 5008, ""},
        DecodeCase{"long_padding_after_pair", "QQ======", nullptr, 0, "A"},
        DecodeCase{"bad_character", "QU*D", nullptr, 5008, ""},
        DecodeCase{"nul_ends_text", std::string("QUJD\0QUJD", 9), nullptr, 5008, ""},
        DecodeCase{"nul_then_groups_of_four", std::string("QUJD\0QUJ", 8), nullptr, 0, "ABC"},
        DecodeCase{"line_end_after_nul_counts", std::string("QUJD\0\nAB", 8), nullptr, 5008, ""},
        DecodeCase{"second_label", "-----BEGIN X509 CERTIFICATE-----\nQUJD\n-----END X509 CERTIFICATE-----\n",
                   kCertLabels, 0, "ABC"},
        DecodeCase{"unlisted_label", "-----BEGIN PKCS7-----\nQUJD\n-----END PKCS7-----\n", kCertLabels, 5008,
                   ""},
        DecodeCase{"header_without_footer", "-----BEGIN CERTIFICATE-----\nQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD\n",
                   kCertLabels, 5045, ""},
        DecodeCase{"other_footer", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END X509 CERTIFICATE-----\n",
                   kCertLabels, 5045, ""},
        DecodeCase{"label_too_long", "-----BEGIN A-----\nQUJD\n-----END A-----\n",
                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                   5045, ""},
        DecodeCase{"bare_base64_with_labels", "QUJD", kCertLabels, 0, "ABC"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Base64, DecodeIntoCallerBuffer) {
    const std::string text = "QUJDQUJD====";
    unsigned char buffer[6];
    // Too small on purpose. "QUJDRA==" holds 6 - 2 = 4 bytes, the refusal stores that 4 in the
    // length, and the next call succeeds with it.
    KvXCryptBlob out = {2, buffer};
    EXPECT_EQ(KvXCrypt_Decode("QUJDRA==", 8, &out, nullptr), 5003);
    EXPECT_EQ(out.length, 4u);
    ASSERT_EQ(KvXCrypt_Decode("QUJDRA==", 8, &out, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "ABCD");
    // Sized from the body, so the buffer asked for always holds the result.
    out = {6, buffer};
    // The eight body characters need 6 bytes, which fit, so the answer is 5008 for the padding and
    // not 5003 for the size.
    EXPECT_EQ(KvXCrypt_Decode(text.data(), text.size(), &out, nullptr), 5008);
    KvXCryptBlob none = {0, nullptr};
    EXPECT_EQ(KvXCrypt_Decode("", 0, &none, nullptr), 5005);
    EXPECT_EQ(KvXCrypt_Decode(nullptr, 4, &none, nullptr), 5005);
    EXPECT_EQ(KvXCrypt_Decode("QUJD", 4, nullptr, nullptr), 5005);
}

// The cursor is both input and output: each successful call moves it past the block it returned,
// and that is how the second round reaches the second copy.
TEST(Pem, WalkerTakesEveryBlock) {
    const std::string one = kvtest::readText(kvtest::object("cert.pem"));
    const std::string text = one + "\n" + one;
    const char* cursor = text.c_str();
    const char* end = text.c_str() + text.size();
    const Bytes der = kvtest::readFile(kvtest::object("cert.der"));
    for (int i = 0; i < 2; ++i) {
        unsigned char* block = nullptr;
        int length = 0;
        ASSERT_EQ(getDERfromPEM(&cursor, end, "CERTIFICATE", &block, &length), 0);
        EXPECT_EQ(Bytes(block, block + length), der);
        // Each block is a separate allocation that the caller releases with KvCryptMemFree.
        KvCryptMemFree(block);
    }
    unsigned char* block = nullptr;
    int length = 0;
    EXPECT_EQ(getDERfromPEM(&cursor, end, "CERTIFICATE", &block, &length), -1);
    // Rewinds to the start, so that the -1 for "PKCS7" comes from the label and not from the text
    // being used up.
    cursor = text.c_str();
    EXPECT_EQ(getDERfromPEM(&cursor, end, "PKCS7", &block, &length), -1);
    EXPECT_EQ(getDERfromPEM(&cursor, end, nullptr, &block, &length), -1);
}

struct HexCase {
    const char* name;
    std::string text;
    int code;
    Bytes bytes;
};

// Short names in test output.
void PrintTo(const HexCase& c, std::ostream* os) {
    *os << c.name;
}

class HexDecode : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexDecode, Case) {
    const HexCase& c = GetParam();
    // A non-null marker that is never dereferenced. It lets the bad-digit row prove that the call
    // itself sets the pointer to null.
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    // The empty row needs the call to replace this -1 with 0, or the range built from data and
    // length would run backwards.
    int length = -1;
    ASSERT_EQ(KvXCrypt_HexDecode(c.text.data(), static_cast<int>(c.text.size()), &data, &length), c.code);
    if (c.code == 0) {
        EXPECT_EQ(Bytes(data, data + length), c.bytes);
        KvCryptMemFree(data);
    } else if (c.code == 5009) {
        EXPECT_EQ(data, nullptr);
    }
}

// An odd number of digits is an argument error, 5005, while a character that is no hex digit gives
// 5009.
INSTANTIATE_TEST_SUITE_P(Coder, HexDecode,
                         ::testing::Values(HexCase{"mixed_case", "0aFF", 0, {0x0A, 0xFF}},
                                           HexCase{"empty", "", 0, {}}, HexCase{"bad_digit", "0G", 5009, {}},
                                           HexCase{"odd_length", "ABC", 5005, {}}),
                         [](const ::testing::TestParamInfo<HexCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Hex, EncodeIsUpperCaseAndRoundTrips) {
    const Bytes data = kvtest::randomBytes(300, 7);
    char* text = nullptr;
    int length = 0;
    ASSERT_EQ(KvXCrypt_HexEncode(data.data(), static_cast<int>(data.size()), &text, &length), 0);
    ASSERT_EQ(length, 600);
    EXPECT_EQ(text[600], '\0');
    std::string expected = kvtest::hex(data);
    // Makes the expected text upper case whatever case kvtest::hex uses. The cast to unsigned char
    // is needed because std::toupper is undefined for negative char values.
    for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string(text), expected);
    KvCryptMemFree(text);
    EXPECT_EQ(KvXCrypt_HexEncode(nullptr, 1, &text, &length), 5002);
    EXPECT_EQ(HexToInt('f'), 15);
    // Digit values and the error share one return value, so a caller has to test for 5009 before
    // using the result as a digit.
    EXPECT_EQ(HexToInt('g'), 5009);
}
