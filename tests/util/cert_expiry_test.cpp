// Certificate expiry reader: certificates made by the openssl command, hand-built
// encodings for each notAfter form, and every truncation of a real certificate.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "CertExpiry.h"
#include "Tool.h"
#include "UtilTestSupport.h"

namespace {

// Builds certificates of known shape and checks the expiry text, the time in seconds and the
// low-level walkers that find them. tlv nests into certificateDer, pemOf wraps the result as text,
// and the table tests feed it to both readers. The fixture instead gets a real certificate from
// openssl, whose make must run before the methods that read the file back. The truncation test
// joins both worlds by cutting real DER at each byte.
std::string tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        // From 128 bytes the first length byte only says how many follow: 150 becomes 81 96.
        out += {'\x81', static_cast<char>(n)};
    } else {
        // Two length bytes, high byte first, which limits content to 65535 bytes.
        out += {'\x82', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    }
    return out + content;
}

// A certificate shape with the given notAfter node; the long issuer forces long-form lengths.
std::string certificateDer(unsigned char notAfterTag, const std::string& notAfter) {
    const std::string algorithm = tlv(0x30, tlv(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02"));
    // The 150-character name needs the 81 form, and using it twice pushes the enclosing nodes past
    // 255 bytes into the 82 form.
    const std::string name =
        tlv(0x30, tlv(0x31, tlv(0x30, tlv(0x06, "\x55\x04\x03") + tlv(0x0c, std::string(150, 'n')))));
    // The start date is always tag 0x17; only the end date takes the caller's tag, so a row can
    // pair any tag with any text.
    const std::string validity = tlv(0x30, tlv(0x17, "200101000000Z") + tlv(notAfterTag, notAfter));
    // Field order matters, since the reader reaches the validity by stepping over the nodes before
    // it. The same name stands on both sides of it, and nothing follows the second one.
    const std::string tbs =
        tlv(0x30, tlv(0xa0, tlv(0x02, "\x02")) + tlv(0x02, "\x01") + algorithm + name + validity + name);
    // The explicit size 2 keeps the leading NUL, which would otherwise end the literal at once.
    return tlv(0x30, tbs + algorithm + tlv(0x03, std::string("\x00\x01", 2)));
}

std::string pemOf(const std::string& der, const char* lineEnd = "\n") {
    std::string base64(Base64encode_len(static_cast<int>(der.size())), '\0');
    // The returned count includes the terminating NUL, so one is taken off; otherwise a zero byte
    // would land in the PEM body.
    base64.resize(_Base64encode(base64.data(), der.data(), static_cast<int>(der.size())) - 1);
    std::string pem = std::string("-----BEGIN CERTIFICATE-----") + lineEnd;
    for (size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + lineEnd;
    return pem + "-----END CERTIFICATE-----" + lineEnd;
}

struct NotAfterCase {
    const char* name;
    unsigned char tag;
    const char* text;
    // Empty when the text can be read but must not convert to a time.
    std::optional<long> expected;
};

// Two-digit years from 50 mean 19xx and below 50 mean 20xx. A zone offset is subtracted to reach
// UTC: +0130 takes 5400 seconds from 1924991999, giving 1924986599, while -0500 adds 18000.
const NotAfterCase kNotAfter[] = {
    {"utc_time", 0x17, "301231235959Z", 1924991999L},
    {"utc_time_without_seconds", 0x17, "3012312359Z", 1924991940L},
    {"year_99_is_1999", 0x17, "991231235959Z", 946684799L},
    {"year_50_is_1950", 0x17, "500101000000Z", -631152000L},
    {"year_49_is_2049", 0x17, "491231235959Z", 2524607999L},
    {"zone_ahead_of_utc", 0x17, "301231235959+0130", 1924986599L},
    {"zone_behind_utc", 0x17, "301231235959-0500", 1925009999L},
    {"generalized_time", 0x18, "20301231235959Z", std::nullopt},
    {"month_13", 0x17, "301331235959Z", std::nullopt},
    {"letter_in_digits", 0x17, "30123123595aZ", std::nullopt},
    {"missing_zone", 0x17, "301231235959", std::nullopt},
};

class NotAfterForms : public testing::TestWithParam<NotAfterCase> {};

TEST_P(NotAfterForms, ReadsTextAndTime) {
    const NotAfterCase& c = GetParam();
    const std::string pem = pemOf(certificateDer(c.tag, c.text));
    std::optional<std::string> text;
    std::optional<long> time;
    const std::string printed = utiltest::captureStdout([&] {
        text = getCertNotAfterString(pem);
        time = getCertNotAfter(pem);
    });
    // The text is required even in rows without a time, because reading the field and interpreting
    // it are separate steps.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(time, c.expected);
    if (!c.expected) {
        EXPECT_NE(printed.find("Invalid UTCTime format: "), std::string::npos) << printed;
    }
}

INSTANTIATE_TEST_SUITE_P(CertExpiry, NotAfterForms, testing::ValuesIn(kNotAfter),
                         [](const testing::TestParamInfo<NotAfterCase>& info) {
                             return std::string(info.param.name);
                         });

class OpensslCertificate : public testing::Test {
  protected:
    TempDir dir;
    // A self-signed certificate from openssl req; returns its PEM text.
    std::string make(const std::string& validity) {
        // The certificate always goes to the same file, which is how the two methods below find
        // it. Errors from openssl are hidden, so a failed run has to be noticed through the
        // returned text.
        const std::string cert = dir.file("c.pem");
        utiltest::runCommand(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=t -keyout " +
            dir.file("k.pem") + " -out " + cert + " " + validity + " 2>/dev/null");
        return readAll(cert);
    }
    // notAfter as openssl prints it, turned into seconds by date(1).
    long opensslNotAfter() {
        const std::string cert = dir.file("c.pem");
        // The cut drops the label before the equals sign, and date, told to use UTC, parses the
        // rest. An empty answer makes stol throw.
        return std::stol(utiltest::runCommand("date -u +%s -d \"$(openssl x509 -noout -enddate -in " + cert +
                                              " | cut -d= -f2)\""));
    }
    std::string der() {
        const std::string cert = dir.file("c.pem");
        return utiltest::runCommand("openssl x509 -outform DER -in " + cert);
    }
};

TEST_F(OpensslCertificate, UtcTimeMatchesOpensslWithEitherLineEnd) {
    const std::string pem = make("-days 30");
    ASSERT_FALSE(pem.empty());
    std::string windows;
    // Each bare line feed becomes a CR LF pair, as in a file saved on Windows.
    for (char c : pem) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    utiltest::captureStdout([&] {
        const std::optional<std::string> text = getCertNotAfterString(pem);
        // A fatal assertion inside a lambda leaves only the lambda; here that still avoids reading
        // an empty optional.
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->size(), 13u);
        EXPECT_EQ(text->back(), 'Z');
        const std::optional<long> time = getCertNotAfter(pem);
        ASSERT_TRUE(time.has_value());
        EXPECT_EQ(*time, opensslNotAfter());
        EXPECT_EQ(getCertNotAfter(windows), time);
        EXPECT_EQ(getCertNotAfterString(windows), text);
    });
}

TEST_F(OpensslCertificate, GeneralizedTimeGivesNoTime) {
    const std::string pem = make("-days 20000");  // beyond 2049: GeneralizedTime
    ASSERT_FALSE(pem.empty());
    const std::string printed = utiltest::captureStdout([&] {
        const std::optional<std::string> text = getCertNotAfterString(pem);
        ASSERT_TRUE(text.has_value());
        // A four-digit year makes this form two characters longer than the 13 of UTCTime.
        EXPECT_EQ(text->size(), 15u);
        EXPECT_FALSE(getCertNotAfter(pem).has_value());
    });
    EXPECT_NE(printed.find("Invalid UTCTime format: "), std::string::npos);
}

TEST_F(OpensslCertificate, EveryTruncationStaysInsideTheBuffer) {
    make("-days 30");
    const std::string full = der();
    ASSERT_GT(full.size(), 100u);
    std::string copy = full;
    unsigned char* p = reinterpret_cast<unsigned char*>(copy.data());
    unsigned remaining = static_cast<unsigned>(copy.size());
    // The call moves p to the first byte of the date and returns the date's length, so end below
    // is the offset just past it.
    const int length = getNotAfter(p, &remaining);
    ASSERT_EQ(length, 13);
    const size_t end = (p - reinterpret_cast<unsigned char*>(copy.data())) + length;

    for (size_t n = 0; n < full.size(); ++n) {
        // An exact-size heap copy, so the sanitizer build sees any read past the end.
        std::unique_ptr<unsigned char[]> bytes(new unsigned char[n]);
        std::copy(full.begin(), full.begin() + n, bytes.get());
        unsigned char* q = bytes.get();
        unsigned left = static_cast<unsigned>(n);
        const int got = getNotAfter(q, &left);
        // The date is found as soon as its last byte is present, even though the rest of the
        // certificate is missing. One byte fewer must give 0, never a shortened date.
        EXPECT_EQ(got, n >= end ? 13 : 0) << "truncated to " << n;
        if (got) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(q), 13), full.substr(end - 13, 13));
        }
    }
    // Repeats the longest failing cut through the PEM reader, so the failure must also survive
    // decoding.
    utiltest::captureStdout(
        [&] { EXPECT_FALSE(getCertNotAfter(pemOf(full.substr(0, end - 1))).has_value()); });
}

TEST(CertExpiry, TextsThatAreNoCertificate) {
    // The expected message tells at which stage a text was refused. The huge-length row claims
    // four and eight length bytes full of ones, which would overflow if simply added to an offset.
    struct {
        const char* name;
        std::string pem;
        const char* message;
    } cases[] = {
        {"empty body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "invalid Base64 string"},
        {"not base64", "!!!!", "invalid certificate encoding"},
        {"huge length",
         pemOf(std::string("\x30\x84\xff\xff\xff\xff\x30\x88\xff\xff\xff\xff\xff\xff\xff\xff", 16)),
         "invalid certificate encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string printed =
            utiltest::captureStdout([&] { EXPECT_FALSE(getCertNotAfter(c.pem).has_value()); });
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    }
}

TEST(CertExpiry, DerWalkers) {
    // Two neighbouring nodes: one with a two-byte value, then one with an empty value.
    const unsigned char shortForm[] = {0x04, 0x02, 0xaa, 0xbb, 0x05, 0x00};
    // DER_lol counts length bytes and DER_lov value bytes; both answer 0 when the node does not
    // fit in the given size.
    EXPECT_EQ(DER_lol(shortForm, 6), 1u);
    EXPECT_EQ(DER_lov(shortForm, 6), 2u);
    EXPECT_EQ(DER_lov(shortForm, 3), 0u);  // value does not fit
    unsigned remaining = 6;
    // Stepping over the node skips tag, length and value, 1 + 1 + 2 = 4 bytes, and lowers
    // remaining by the same amount.
    unsigned char* next = DER_SNode(const_cast<unsigned char*>(shortForm), &remaining);
    EXPECT_EQ(next, shortForm + 4);
    EXPECT_EQ(remaining, 2u);
    // A node with an empty value is stepped over, not taken for a misfit.
    EXPECT_EQ(DER_SNode(next, &remaining), shortForm + 6);
    EXPECT_EQ(remaining, 0u);
    // With nothing left, the pointer is already past the array and must not be read.
    EXPECT_EQ(DER_lol(shortForm + 6, 0), 0u);

    const unsigned char longForm[] = {0x30, 0x82, 0x00, 0x01, 0xcc};
    // The count includes the 0x82 byte itself, so the two bytes after it make three.
    EXPECT_EQ(DER_lol(longForm, 5), 3u);
    EXPECT_EQ(DER_lov(longForm, 5), 1u);
    EXPECT_EQ(DER_lol(longForm, 3), 0u);
    remaining = 5;
    // DER_CNode skips only the tag and length, landing on the value, where DER_SNode would go past
    // it.
    EXPECT_EQ(DER_CNode(const_cast<unsigned char*>(longForm), &remaining), longForm + 4);
    EXPECT_EQ(remaining, 1u);
    // The header fits in four bytes but its one-byte value does not, so there is no next node.
    remaining = 4;
    EXPECT_EQ(DER_SNode(const_cast<unsigned char*>(longForm), &remaining), nullptr);

    std::tm fields{};
    fields.tm_hour = 10;
    fields.tm_min = 0;
    toUtcTime("+0230", fields);
    EXPECT_EQ(fields.tm_hour, 8);
    // Offsets are subtracted field by field without borrowing: 10:00 at +0230 becomes hour 8 and
    // minute -30, which together still mean 07:30.
    EXPECT_EQ(fields.tm_min, -30);
}

}  // namespace
