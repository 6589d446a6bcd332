/* Certificate filters, validity checks and field accessors on certificates the
 * openssl command makes. */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cctype>
#include <string>

#include "KvCryptCert.h"
#include "cert_fixtures.h"

using namespace kvtest;

namespace {

// gtest accepts only letters, digits and underscores in a parameter name, so each other character
// becomes an underscore and letters turn lower-case: "email by E" gives "email_by_e". The length
// stays the same, so two case names that differ only in case or punctuation would collide, and
// gtest demands unique names.
std::string caseName(const char* name) {
    std::string text = name;
    for (char& c : text)
        c = std::isalnum(static_cast<unsigned char>(c))
                ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                : '_';
    return text;
}

/* The certificates of the filter and field tests, made once. */
struct Certs {
    TempDir dir;
    Certs() {
        // The two OU entries let a filter match on either one, and the two usages sit in different
        // bytes of the key usage bit string. The serial 0A1B also has a three-digit spelling, A1B,
        // which the serial cases rely on.
        makeSelfSigned(dir, "alice", "/C=TW/O=Org/OU=Sales/OU=Dev/CN=Alice/emailAddress=alice@x.tw",
                       "-set_serial 0x0A1B -addext keyUsage=digitalSignature,decipherOnly");
        // The CN starts with "Ali" without being equal to "Alice", which separates prefix from
        // exact matching. FF has its top bit set, so DER stores the serial as 00 FF.
        makeSelfSigned(dir, "aliceb", "/C=TW/O=Org/CN=Alice B", "-set_serial 0x00FF");
        makeSelfSigned(dir, "nocn", "/O=Org/C=TW", "-set_serial 0x0102030405060708090A0B0C0D0E0F10");
        // This mask makes openssl store the CN as a BMPString, two bytes per character: "Alice"
        // takes ten bytes, so a filter that compares the stored bytes with the five typed ones
        // does not match.
        writeFile(dir.file("bmp.cnf"),
                  std::string("[req]\ndistinguished_name=dn\nstring_mask=MASK:0x800\nutf8=yes\n[dn]\n"));
        EXPECT_TRUE(openssl(dir, "req -x509 -new -key " + quoted(object("rsa.key")) +
                                     " -config bmp.cnf -subj /CN=Alice -days 1 -out bmp.pem"));
        EXPECT_TRUE(openssl(dir, "x509 -req -in " + quoted(object("req.pem")) + " -signkey " +
                                     quoted(object("rsa.key")) + " -days 1 -out v1.pem"));
        makeSelfSigned(dir, "ec", "/CN=EC", "", object("ec.key"));
    }
    Handle get(const std::string& name) const { return load(KVX_KIND_CERT, dir.file(name + ".pem")); }
};
const Certs& certs() {
    // Built on the first call and shared from then on, so the openssl runs happen once, inside the
    // first test that needs a certificate, where the EXPECT_TRUE checks of the constructor can
    // still be reported.
    static Certs* made = new Certs();
    return *made;
}

struct FilterCase {
    const char* name;
    const char* cert;
    const char* subject;
    const char* issuer;
    int flags;
    int code;
};
class Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filter, HoldsOrRejects) {
    const FilterCase& c = GetParam();
    Handle cert = certs().get(c.cert);
    EXPECT_EQ(KvXCrypt_ValidateCertificateEx(cert.get(), c.subject, c.issuer, c.flags), c.code);
    // Holds for rejected filters too: the error queue belongs to the thread, so an entry left
    // behind would show up in a later, unrelated OpenSSL check.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Each line of a filter must hold, with LF or CRLF between lines, blanks allowed around the equals
// sign and a final line break allowed; an empty line in the middle is refused. A repeated field
// needs one matching entry. A prefix of seven letters cannot match the five of "Alice", while an
// empty prefix matches. Serials are lists split by semicolons, where A1B equals 0A1B, and SN!=
// turns the list into exclusions. A malformed filter and a plain mismatch both give 5014 here.
INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    ::testing::Values(FilterCase{"exact cn", "alice", "CN=Alice", nullptr, 0, 0},
                      FilterCase{"exact cn other", "aliceb", "CN=Alice", nullptr, 0, 5014},
                      FilterCase{"prefix cn", "aliceb", "CN=Ali", nullptr, 0x80000, 0},
                      FilterCase{"prefix longer than value", "alice", "CN=Alicexx", nullptr, 0x80000, 5014},
                      FilterCase{"prefix empty value", "alice", "CN=", nullptr, 0x80000, 0},
                      FilterCase{"two lines both hold", "alice", "CN=Alice\r\nO = Org\n", nullptr, 0, 0},
                      FilterCase{"two lines one fails", "alice", "CN=Alice\nO=Other", nullptr, 0, 5014},
                      FilterCase{"either ou", "alice", "OU=Dev", nullptr, 0, 0},
                      FilterCase{"long name key", "alice", "organizationName=Org", nullptr, 0, 0},
                      FilterCase{"email by E", "alice", "E=alice@x.tw", nullptr, 0, 0},
                      FilterCase{"email by Email", "alice", "Email=alice@x.tw", nullptr, 0, 0},
                      FilterCase{"serial listed", "alice", "SN=00FF;0A1B", nullptr, 0, 0},
                      FilterCase{"serial three digits", "alice", "SN=A1B", nullptr, 0, 0},
                      FilterCase{"serial bad digit", "alice", "SN=0G1B", nullptr, 0, 5014},
                      FilterCase{"serial empty entry", "alice", "SN=;", nullptr, 0, 5014},
                      FilterCase{"serial excluded", "alice", "SN!=0A1B", nullptr, 0, 5014},
                      FilterCase{"serial not excluded", "alice", "SN!=00FF", nullptr, 0, 0},
                      FilterCase{"serial in issuer filter", "alice", nullptr, "SN=0A1B", 0, 0},
                      FilterCase{"issuer cn", "alice", nullptr, "CN=Alice\nC=TW", 0, 0},
                      FilterCase{"issuer fails", "alice", "CN=Alice", "CN=Bob", 0, 5014},
                      FilterCase{"no equals", "alice", "CN", nullptr, 0, 5014},
                      FilterCase{"unknown key", "alice", "XYZ=1", nullptr, 0, 5014},
                      FilterCase{"empty line", "alice", "CN=Alice\n\nO=Org", nullptr, 0, 5014},
                      FilterCase{"bmp bytes differ", "bmp", "CN=Alice", nullptr, 0, 5014},
                      FilterCase{"empty filters are none", "alice", "", "", 0, 0},
                      FilterCase{"validity now", "alice", "CN=Alice", nullptr, 0x10, 0}),
    [](const auto& info) { return caseName(info.param.name); });

// The internal function tells apart what the public call folds into 5014: 1 for a line that does
// not match, -1 for a filter it cannot read. The same two lines give different results in either
// order because reading stops at the first bad one.
TEST(Filter, LinesAfterAFailingOneAreNotRead) {
    Handle cert = certs().get("alice");
    auto* x509 = static_cast<X509*>(cert->object);
    EXPECT_EQ(kvxCrypt_ValidateCertSubject(x509, "CN=Bob\nXYZ=1", 0), 1);
    EXPECT_EQ(kvxCrypt_ValidateCertSubject(x509, "XYZ=1\nCN=Bob", 0), -1);
    EXPECT_EQ(ERR_peek_error(), 0u);  // the failed name lookup leaves nothing queued
    // The three characters of "CN=" plus 1021 make a 1024-character line, which is refused as
    // unreadable instead of being compared and found different.
    EXPECT_EQ(kvxCrypt_ValidateCertSubject(x509, ("CN=" + std::string(1021, 'a')).c_str(), 0), -1);
}

// The last argument is a time in seconds. With -1 there is no time check, so a null filter leaves
// nothing to do and gives 5001, while an empty string still counts as a filter. With 0 a freshly
// made certificate passes, so 0 is not taken as the year 1970.
TEST(Validate, FilterAndTimeRules) {
    Handle cert = certs().get("alice");
    EXPECT_EQ(KvXCrypt_ValidateCertificate(cert.get(), nullptr, -1), 5001);
    EXPECT_EQ(KvXCrypt_ValidateCertificate(cert.get(), "CN=Alice", -1), 0);
    EXPECT_EQ(KvXCrypt_ValidateCertificate(cert.get(), "", -1), 0);
    EXPECT_EQ(KvXCrypt_ValidateCertificate(cert.get(), "CN=Bob", 0), 5014);
    EXPECT_EQ(KvXCrypt_ValidateCertificate(cert.get(), nullptr, 0), 0);
    EXPECT_EQ(KvXCrypt_ValidateCertificate(nullptr, nullptr, 0), 5005);
    Handle key = load(KVX_KIND_PUBLIC_KEY, object("pub.pem"));
    EXPECT_EQ(KvXCrypt_ValidateCertificate(key.get(), nullptr, 0), 5006);
}

TEST(Validate, BoundariesAndUnreadableTimes) {
    Handle cert = certs().get("alice");
    auto* x509 = static_cast<X509*>(cert->object);
    time_t notBefore = 0;
    time_t notAfter = 0;
    ASSERT_TRUE(ASN1_TIME_to_tm(X509_get0_notBefore(x509), nullptr));
    struct tm tm = {};
    ASN1_TIME_to_tm(X509_get0_notBefore(x509), &tm);
    // timegm reads the fields as UTC, the zone certificates use; mktime would shift the boundary
    // by the local offset.
    notBefore = timegm(&tm);
    ASN1_TIME_to_tm(X509_get0_notAfter(x509), &tm);
    notAfter = timegm(&tm);
    // The period is half open: the second of notBefore is inside, the second of notAfter is
    // already expired. 5012 means too early and 5011 too late.
    EXPECT_EQ(kvxCryptValidateCert(x509, notBefore), 0);
    EXPECT_EQ(kvxCryptValidateCert(x509, notBefore - 1), 5012);
    EXPECT_EQ(kvxCryptValidateCert(x509, notAfter - 1), 0);
    EXPECT_EQ(kvxCryptValidateCert(x509, notAfter), 5011);
    EXPECT_EQ(KvXCrypt_ValidateCertificate(cert.get(), nullptr, static_cast<int>(notAfter + 10)), 5011);

    // A time OpenSSL cannot compare fails the check instead of passing it.
    ASN1_TIME* garbage = ASN1_STRING_type_new(V_ASN1_UTCTIME);
    ASN1_STRING_set(garbage, "99999", 5);
    X509* broken = X509_dup(x509);
    X509_set1_notAfter(broken, garbage);
    EXPECT_EQ(kvxCryptValidateCert(broken, 0), 5011);
    // Now both times are unreadable and the result is 5012, which shows that an unreadable
    // notBefore is reported ahead of notAfter.
    X509_set1_notBefore(broken, garbage);
    EXPECT_EQ(kvxCryptValidateCert(broken, 0), 5012);
    X509_free(broken);
    ASN1_STRING_free(garbage);
}

TEST(HexValue, ReadsDigitsIntoCapacity) {
    unsigned char out[4] = {};
    int count = 4;
    // Outer spaces are dropped and an odd number of digits is padded on the left: ABC reads as 0A
    // BC. The count goes in as the capacity and comes back as the bytes written.
    EXPECT_EQ(getHexValue(" ABC ", 5, out, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xBC);
    count = 4;
    EXPECT_EQ(getHexValue("   ", 3, out, &count), 0);
    EXPECT_EQ(count, 0);
    count = 2;
    EXPECT_EQ(getHexValue("0102030", 7, out, &count), -1);
    count = 4;
    EXPECT_EQ(getHexValue("0x12", 4, out, &count), -1);
}

/* ---- Fields ---- */

struct TimeCase {
    const char* name;
    int type;
    const char* stored;
    const char* text; /* null: 5045 */
};
class TimeText : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeText, Converts) {
    const TimeCase& c = GetParam();
    ASN1_STRING* time = ASN1_STRING_type_new(c.type);
    ASN1_STRING_set(time, c.stored, -1);
    char out[KVX_TIME_TEXT_SIZE] = "untouched";
    const int rc = kvxGetCertTimeFormat(time, 0, out);
    ASN1_STRING_free(time);
    if (!c.text) {
        EXPECT_EQ(rc, 5045);
        EXPECT_STREQ(out, "untouched");
        return;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(out, c.text);
}

// Two-digit years up to 49 belong to the 2000s and from 50 to the 1900s. Missing seconds become
// 00, and Z or, for GeneralizedTime, no zone becomes +0000. An offset is copied, not applied:
// 03:04:05+0800 keeps its hour. The UTCTime with ten digits passes with a Z and fails without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeText,
    ::testing::Values(
        TimeCase{"utc 2049", V_ASN1_UTCTIME, "491231235959Z", "20491231235959+0000"},
        TimeCase{"utc 1950", V_ASN1_UTCTIME, "500101000000Z", "19500101000000+0000"},
        TimeCase{"utc no seconds", V_ASN1_UTCTIME, "0901020304Z", "20090102030400+0000"},
        TimeCase{"utc offset", V_ASN1_UTCTIME, "090102030405+0800", "20090102030405+0800"},
        TimeCase{"utc negative offset", V_ASN1_UTCTIME, "090102030405-0330", "20090102030405-0330"},
        TimeCase{"generalized", V_ASN1_GENERALIZEDTIME, "20240101000000Z", "20240101000000+0000"},
        TimeCase{"generalized no zone", V_ASN1_GENERALIZEDTIME, "20240101000000", "20240101000000+0000"},
        TimeCase{"fraction", V_ASN1_GENERALIZEDTIME, "20240101000000.5Z", nullptr},
        TimeCase{"month 13", V_ASN1_UTCTIME, "091302030405Z", nullptr},
        TimeCase{"hour 24", V_ASN1_UTCTIME, "090102240405Z", nullptr},
        TimeCase{"offset hour 13", V_ASN1_UTCTIME, "090102030405+1300", nullptr},
        TimeCase{"short offset", V_ASN1_UTCTIME, "090102030405+080", nullptr},
        TimeCase{"trailing", V_ASN1_UTCTIME, "090102030405Zx", nullptr},
        TimeCase{"too short", V_ASN1_UTCTIME, "0901020304", nullptr},
        TimeCase{"other type", V_ASN1_OCTET_STRING, "20240101000000Z", nullptr}),
    [](const auto& info) { return caseName(info.param.name); });

// Copies the text and then gives it back to the library's own free function, since the library
// allocated it. The pointer is invalid afterwards; tests reuse the variable only as an output.
std::string taken(char* text) {
    std::string result = text ? text : "(null)";
    KvCryptMemFree(text);
    return result;
}

TEST(Fields, SubjectIssuerAndSelection) {
    Handle alice = certs().get("alice");
    char* text = nullptr;
    ASSERT_EQ(KvXCrypt_CertGetSubject(alice.get(), 0, &text), 0);
    EXPECT_EQ(taken(text), "C=TW\r\nO=Org\r\nOU=Sales\r\nOU=Dev\r\nCN=Alice\r\nEmail=alice@x.tw");
    ASSERT_EQ(KvXCrypt_CertGetIssuer(alice.get(), KVX_NAME_EMAIL, &text), 0);
    EXPECT_EQ(taken(text), "alice@x.tw");
    Handle nocn = certs().get("nocn");
    // A selected field the name lacks is no error: the result is an empty string that still has to
    // be freed.
    ASSERT_EQ(KvXCrypt_CertGetSubject(nocn.get(), KVX_NAME_CN, &text), 0);
    EXPECT_EQ(taken(text), "");
    ASSERT_EQ(KvXCrypt_CertGetSubject(nocn.get(), KVX_NAME_CN | KVX_NAME_O, &text), 0);
    EXPECT_EQ(taken(text), "Org");
    EXPECT_EQ(KvXCrypt_CertGetSubject(nocn.get(), 0, nullptr), 5005);
    EXPECT_EQ(KvXCrypt_CertGetSubject(nullptr, 0, &text), 5005);
}

TEST(Fields, TimesMatchOpenssl) {
    Handle alice = certs().get("alice");
    char before[KVX_TIME_TEXT_SIZE] = {};
    char after[KVX_TIME_TEXT_SIZE] = {};
    ASSERT_EQ(KvXCrypt_CertGetNotBefore(alice.get(), 0, before), 0);
    ASSERT_EQ(KvXCrypt_CertGetNotAfter(alice.get(), 0, after), 0);
    // openssl prints e.g. "notAfter=20260125184312Z" with -dateopt iso_8601? Use the raw ASN.1 text.
    const std::string shown = capture("openssl x509 -noout -enddate -dateopt iso_8601 -in " +
                                      quoted(certs().dir.file("alice.pem")));
    // "notAfter=2027-01-25 18:43:12Z"
    ASSERT_GE(shown.size(), 29u) << shown;
    const std::string iso = shown.substr(9, 19);
    std::string digits;
    for (char c : iso)
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    EXPECT_EQ(std::string(after), digits + "+0000");
    EXPECT_STREQ(before + 14, "+0000");
}

TEST(Fields, SerialBytes) {
    Handle nocn = certs().get("nocn");
    unsigned char small[4] = {};
    // The length is the capacity on entry. A 16-byte serial does not fit in 4, and here the length
    // stays 4 instead of reporting the size needed.
    KvXCryptBlob blob = {4, small};
    EXPECT_EQ(KvXCrypt_CertGetSerialNumber(nocn.get(), 0, &blob), 5003);
    EXPECT_EQ(blob.length, 4u);
    KvXCryptBlob own = {0, nullptr};
    ASSERT_EQ(KvXCrypt_CertGetSerialNumber(nocn.get(), 0, &own), 0);
    EXPECT_EQ(hex(take(own)), "0102030405060708090a0b0c0d0e0f10");
    Handle aliceb = certs().get("aliceb");
    ASSERT_EQ(KvXCrypt_CertGetSerialNumber(aliceb.get(), 0, &own), 0);
    EXPECT_EQ(hex(take(own)), "ff");  // DER's leading zero is not part of the value
}

TEST(Fields, VersionKeyUsageAlgorithms) {
    char version[3] = {};
    EXPECT_EQ(KvXCrypt_CertGetVersion(certs().get("v1").get(), 0, version), 0);
    EXPECT_STREQ(version, "V1");
    EXPECT_EQ(KvXCrypt_CertGetVersion(certs().get("alice").get(), 0, version), 0);
    EXPECT_STREQ(version, "V3");

    int usage = -1;
    EXPECT_EQ(KvXCrypt_CertGetKeyUsage(certs().get("alice").get(), &usage), 0);
    // digitalSignature is bit 0, the top bit of the first byte, 0x80. decipherOnly is bit 8, the
    // top bit of the second byte, which lands at 0x8000.
    EXPECT_EQ(usage, 0x80 | 0x8000);
    usage = -1;
    // Without the extension the call fails, yet it also writes 0 over the -1.
    EXPECT_EQ(KvXCrypt_CertGetKeyUsage(certs().get("aliceb").get(), &usage), 5050);
    EXPECT_EQ(usage, 0);

    char* name = nullptr;
    ASSERT_EQ(KvXCrypt_CertGetSignatureAlgorithm(certs().get("alice").get(), 0, &name), 0);
    EXPECT_EQ(taken(name), "RSA-SHA256");
    ASSERT_EQ(KvXCrypt_CertGetSignatureAlgorithm(certs().get("ec").get(), 0, &name), 0);
    EXPECT_EQ(taken(name), "ecdsa-with-SHA256");
}

TEST(Fields, PublicKeyAndDigest) {
    Handle alice = certs().get("alice");
    KvXCryptHandle* key = nullptr;
    ASSERT_EQ(KvXCrypt_CertGetPublicKey(alice.get(), &key), 0);
    Handle keyOwner(key);
    EXPECT_EQ(key->kind, KVX_KIND_PUBLIC_KEY);
    EXPECT_EQ(KvXCrypt_KeySize(key), 256);

    KvXCryptBlob digest = {0, nullptr};
    ASSERT_EQ(KvXCrypt_CertGetDigest(alice.get(), KVX_HASH_SHA256, &digest), 0);
    std::string fingerprint =
        capture("openssl x509 -noout -fingerprint -sha256 -in " + quoted(certs().dir.file("alice.pem")));
    std::string expected;
    for (char c : fingerprint.substr(fingerprint.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) expected += static_cast<char>(std::tolower(c));
    EXPECT_EQ(hex(take(digest)), expected);
    unsigned char small[8];
    KvXCryptBlob shortBlob = {8, small};
    EXPECT_EQ(KvXCrypt_CertGetDigest(alice.get(), KVX_HASH_SHA256, &shortBlob), 5003);
    // Unlike the serial number call, this one reports the 32 bytes it needs, so a caller can
    // allocate and try again.
    EXPECT_EQ(shortBlob.length, 32u);
}

TEST(Fields, SignerDigestAlgorithm) {
    Handle p7 = load(KVX_KIND_PKCS7, object("signed.p7.der"), 0);
    char* name = nullptr;
    ASSERT_EQ(KvXCrypt_SignatureGetAlgorithm(p7.get(), 0, 0, &name), 0);
    EXPECT_EQ(taken(name), "SHA256");
    EXPECT_EQ(KvXCrypt_SignatureGetAlgorithm(p7.get(), 0, -1, &name), 5101);
    EXPECT_EQ(KvXCrypt_SignatureGetAlgorithm(p7.get(), 0, 1, &name), 5101);
    TempDir dir;
    // Encrypted-only PKCS7 data carries no signers; the kind of handle is right, so the code is
    // 5053 and not 5006.
    ASSERT_TRUE(openssl(dir, "smime -encrypt -aes128 -binary -in " + quoted(object("data.txt")) +
                                 " -outform DER -out env.der " + quoted(object("cert.pem"))));
    Handle env = load(KVX_KIND_PKCS7, dir.file("env.der"), 0);
    EXPECT_EQ(KvXCrypt_SignatureGetAlgorithm(env.get(), 0, 0, &name), 5053);
    Handle cert = certs().get("alice");
    EXPECT_EQ(KvXCrypt_SignatureGetAlgorithm(cert.get(), 0, 0, &name), 5006);
}

}  // namespace
