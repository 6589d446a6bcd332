/* Certificates built field by field and certificate requests, read back by
 * `openssl x509 -text` and `openssl req -text`; the field writers in tables. */
#include <openssl/x509.h>

#include "KvCryptBuild.h"
#include "KvCryptKey.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

// Drives the certificate and request builder through its C-style calls, checks each numeric return
// code, and then reads the result back in one of two ways. Either the X509 or X509_REQ behind a
// handle's object pointer is inspected directly, or the handle is encoded to DER, written into a
// temporary folder and printed or verified by the openssl command line. Fields go in first and
// signing comes last, because a signature covers what was set before it. Refusal cases expect a
// specific code and, where it matters, that the object kept its earlier state.
Handle newCert() {
    KvXCryptHandle* out = nullptr;
    EXPECT_EQ(KvXCrypt_CreateCertificate(&out), 0);
    return Handle(out);
}

/* `openssl x509 -text` of the handle's DER (kept unsigned here); the fields
 * a certificate cannot be encoded without are filled in when missing. */
std::string certText(const TempDir& dir, KvXCryptHandle* cert) {
    // The handle's object pointer is the OpenSSL structure itself, so the getters below see
    // exactly what the setters stored.
    X509* x = static_cast<X509*>(cert->object);
    // Tests about a single field need no key of their own. Throughout these tests, kind 7 loads a
    // .pub file and kind 6 a .key file.
    if (!X509_get0_pubkey(x)) {
        makeKey(dir, "fill", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        Handle key = load(7, dir.file("fill.pub"));
        EXPECT_EQ(KvXCrypt_CertSetPublicKey(cert, key.get()), 0);
    }
    // A fresh certificate has empty times. Only notBefore is looked at, yet both are written, so a
    // test that sets notAfter must set notBefore too or its value is replaced here.
    if (ASN1_STRING_length(X509_get0_notBefore(x)) == 0) {
        EXPECT_EQ(KvXCrypt_CertSetNotBefore(cert, "20240101000000+0000"), 0);
        EXPECT_EQ(KvXCrypt_CertSetNotAfter(cert, "20340101000000+0000"), 0);
    }
    // Kind 1 encodes a certificate and kind 2 a request. The blob starts empty and the encoder
    // fills it in.
    KvXCryptBlob der = {0, nullptr};
    EXPECT_EQ(KvXCrypt_EncodeObject(cert, 1, &der, 0, nullptr), 0);
    writeFile(dir.file("c.der"), take(der));
    return capture("openssl x509 -inform DER -in " + quoted(dir.file("c.der")) + " -text -noout");
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// X.509 stores the version as one less than its name, so 0 is version 1 and 2 is version 3.
// Extensions exist only in version 3, which is why adding the first one has to raise the number.
TEST(Build, NewCertificateIsVersionOneWithSha1Rsa) {
    TempDir dir;
    Handle cert = newCert();
    X509* x = static_cast<X509*>(cert->object);
    EXPECT_EQ(X509_get_version(x), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_get0_tbs_sigalg(x)->algorithm), NID_sha1WithRSAEncryption);
    // The byte holds key usage flags from the top bit down: 0x86 is 0x80 (digital signature) plus
    // 0x04 (certificate sign) plus 0x02 (CRL sign), the three names expected in the text.
    KvXCryptBlob ku = {1, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("\x86"))};
    ASSERT_EQ(KvXCrypt_CertSetExtension(cert.get(), "keyUsage", &ku, 1), 0);
    EXPECT_EQ(X509_get_version(x), 2);
    const std::string text = certText(dir, cert.get());
    EXPECT_TRUE(has(text, "Version: 3")) << text;
    EXPECT_TRUE(has(text, "Digital Signature, Certificate Sign, CRL Sign")) << text;
}

TEST(Build, FieldsAsOpensslShowsThem) {
    TempDir dir;
    makeKey(dir, "k", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    Handle pub = load(7, dir.file("k.pub"));
    Handle cert = newCert();
    // Leading zeros are dropped, so this is serial 10.
    ASSERT_EQ(KvXCrypt_CertSetSerialNumber(cert.get(), "00000A"), 0);
    ASSERT_EQ(KvXCrypt_CertSetSubjectName(cert.get(), "CN=Leaf\nO=Kalmora\nC=TW"), 0);
    ASSERT_EQ(KvXCrypt_CertSetIssuerName(cert.get(), "CN=Issuer"), 0);
    ASSERT_EQ(KvXCrypt_CertSetNotBefore(cert.get(), "20240101000000+0000"), 0);
    // Twelve digits before the offset give a two-digit year, and 49 reads as 2049. At eight hours
    // ahead of GMT, 23:59:59 is 15:59:59 GMT, the time expected in the text.
    ASSERT_EQ(KvXCrypt_CertSetNotAfter(cert.get(), "491231235959+0800"), 0);
    ASSERT_EQ(KvXCrypt_CertSetPublicKey(cert.get(), pub.get()), 0);
    // Alternative names are TYPE=value entries separated by tabs, unlike the newlines between the
    // parts of a subject name.
    ASSERT_EQ(KvXCrypt_CertSetExtension(cert.get(), "subjectAltName",
                                        "DNS=host.example\tEmail=user@example.com", 0),
              0);
    ASSERT_EQ(KvXCrypt_CertSetExtension(cert.get(), "basicConstraints", "CA:TRUE,pathlen:0", 1), 0);
    // The two low bits together give the server and client authentication purposes.
    const unsigned char eku[] = {0x03};
    KvXCryptBlob ekuBlob = {1, const_cast<unsigned char*>(eku)};
    ASSERT_EQ(KvXCrypt_CertSetExtension(cert.get(), "extendedKeyUsage", &ekuBlob, 0), 0);
    ASSERT_EQ(
        KvXCrypt_CertSetExtension(cert.get(), "crlDistributionPoints", "URI=http://crl.example/a.crl", 0), 0);
    // The three members are the key identifier bytes, the issuer's names and the issuer's serial
    // in hex. Each must show up in the printed extension, as keyid:01:02:03:04, DNS:ca.example and
    // serial:01:02.
    unsigned char keyId[] = {1, 2, 3, 4};
    KvXCryptBlob keyIdBlob = {4, keyId};
    KvXCryptAuthorityKeyId aki = {&keyIdBlob, const_cast<char*>("DNS=ca.example"), const_cast<char*>("0102")};
    ASSERT_EQ(KvXCrypt_CertSetExtension(cert.get(), "authorityKeyIdentifier", &aki, 0), 0);
    // The value is the extension's raw DER in hex, with or without colons. 0C 03 41 42 43 is a
    // UTF8String of three bytes, "ABC"; the next call passes a one-byte string in the undelimited
    // form.
    ASSERT_EQ(KvXCrypt_CertSetOIDExtension(cert.get(), "1.3.6.1.4.1.55555.7", "0C:03:41:42:43", 0), 0);
    ASSERT_EQ(KvXCrypt_CertSetOIDExtension(cert.get(), "1.3.6.1.4.1.55555.7", "0C0144", 0),
              0);  // twice is fine
    const std::string text = certText(dir, cert.get());
    for (const char* part :
         {"Serial Number: 10 (0xa)", "Subject: CN = Leaf, O = Kalmora, C = TW", "Issuer: CN = Issuer",
          "Not Before: Jan  1 00:00:00 2024 GMT", "Not After : Dec 31 15:59:59 2049 GMT",
          "DNS:host.example, email:user@example.com", "CA:TRUE, pathlen:0",
          "TLS Web Server Authentication, TLS Web Client Authentication", "URI:http://crl.example/a.crl",
          "keyid:01:02:03:04"}) {
        EXPECT_TRUE(has(text, part)) << part << "\n" << text;
    }
    EXPECT_TRUE(has(text, "DNS:ca.example")) << text;
    EXPECT_TRUE(has(text, "serial:01:02")) << text;
    EXPECT_TRUE(has(text, "1.3.6.1.4.1.55555.7")) << text;
    // The stored times: a zero offset became Z, another offset stayed.
    X509* x = static_cast<X509*>(cert->object);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notBefore(x)))),
              "20240101000000Z");
    // The ASN.1 type follows the digits given: fourteen before the offset make a GeneralizedTime,
    // twelve a UTCTime. The printed text looks the same for both, so the type is checked on the
    // structure.
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(x)), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notAfter(x)))),
              "491231235959+0800");
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(x)), V_ASN1_UTCTIME);
}

// One failing call and the code it must return. The call is a plain function pointer, so the
// lambdas in the table cannot capture anything and work only on the handle they are given.
struct Refusal {
    const char* name;
    int (*call)(KvXCryptHandle*);
    int code;
};
class BuildRefuses : public ::testing::TestWithParam<Refusal> {};

// The serial is set to 1 first so that a setter which fails halfway is noticed. With "0G", for
// example, the call returns 5045 and the serial must still read 1. A version still at 0 shows that
// a refused extension did not raise it.
TEST_P(BuildRefuses, AndLeavesTheCertificate) {
    Handle cert = newCert();
    ASSERT_EQ(KvXCrypt_CertSetSerialNumber(cert.get(), "01"), 0);
    EXPECT_EQ(GetParam().call(cert.get()), GetParam().code);
    EXPECT_EQ(X509_get_version(static_cast<X509*>(cert->object)), 0);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(static_cast<X509*>(cert->object))), 1);
}

// The codes separate the causes: an extension name that is not recognised gives 5005, while
// certificatePolicies, a name OpenSSL knows, gives 5004. The row names become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Build, BuildRefuses,
    ::testing::Values(
        Refusal{
            "serial_2049_digits",
            [](KvXCryptHandle* c) { return KvXCrypt_CertSetSerialNumber(c, std::string(2049, 'A').c_str()); },
            5003},
        Refusal{"serial_bad_digit", [](KvXCryptHandle* c) { return KvXCrypt_CertSetSerialNumber(c, "0G"); },
                5045},
        Refusal{"time_18_chars",
                [](KvXCryptHandle* c) { return KvXCrypt_CertSetNotBefore(c, "2024010100000+0000"); }, 5045},
        Refusal{"time_not_digits",
                [](KvXCryptHandle* c) { return KvXCrypt_CertSetNotAfter(c, "2024AB01000000+0000"); }, 5045},
        Refusal{"name_without_type",
                [](KvXCryptHandle* c) { return KvXCrypt_CertSetSubjectName(c, "NOPE=x"); }, 5045},
        Refusal{"extension_unknown",
                [](KvXCryptHandle* c) { return KvXCrypt_CertSetExtension(c, "no such extension", "x", 0); },
                5005},
        Refusal{"extension_unsupported",
                [](KvXCryptHandle* c) { return KvXCrypt_CertSetExtension(c, "certificatePolicies", "x", 0); },
                5004},
        Refusal{
            "basic_constraints_maybe",
            [](KvXCryptHandle* c) { return KvXCrypt_CertSetExtension(c, "basicConstraints", "CA:maybe", 0); },
            5001},
        Refusal{"alt_name_unreadable",
                [](KvXCryptHandle* c) { return KvXCrypt_CertSetExtension(c, "subjectAltName", "NOPE=x", 0); },
                5045},
        Refusal{"oid_hex_unreadable",
                [](KvXCryptHandle* c) { return KvXCrypt_CertSetOIDExtension(c, "1.2.3.4.99", "ZZ", 0); },
                5001}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Returns the whole DER element, tag and length included, so padding bytes can be checked. Given a
// null pointer, i2d_ASN1_INTEGER allocates the buffer, which must be released with OPENSSL_free
// after copying.
Bytes serialOf(KvXCryptHandle* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(static_cast<X509*>(cert->object));
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(serial, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

TEST(Build, SerialTexts) {
    // "80" gains a zero byte because DER integers are signed and a leading 0x80 would read as
    // negative. "ABC" has an odd number of digits, so the first stands alone: 0A BC. Lower case
    // gives the same bytes.
    struct Row {
        const char* text;
        const char* der;
    } rows[] = {{"00000A", "02010a"}, {"80", "02020080"}, {"ABC", "02020abc"}, {"abc", "02020abc"}};
    for (const Row& row : rows) {
        Handle cert = newCert();
        ASSERT_EQ(KvXCrypt_CertSetSerialNumber(cert.get(), row.text), 0) << row.text;
        EXPECT_EQ(hex(serialOf(cert.get())), row.der) << row.text;
    }
}

int extensionCount(KvXCryptHandle* cert, int nid) {
    int count = 0;
    // The search resumes after the position passed in, so -1 starts at the first extension, and a
    // negative result ends the loop.
    for (int at = -1; (at = X509_get_ext_by_NID(static_cast<X509*>(cert->object), nid, at)) >= 0;) ++count;
    return count;
}

TEST(Build, ExtensionsReplaceAndAccumulate) {
    TempDir dir;
    Handle cert = newCert();
    unsigned char first[] = {1, 1}, second[] = {2, 2, 2};
    KvXCryptBlob a = {2, first}, b = {3, second};
    ASSERT_EQ(KvXCrypt_CertSetExtension(cert.get(), "subjectKeyIdentifier", &a, 0), 0);
    ASSERT_EQ(KvXCrypt_CertSetExtension(cert.get(), "keyUsage", &a, 0), 0);
    // Setting the same extension again removes the old one and appends the new one. The count
    // stays 1, and the last extension is now the subject key identifier although keyUsage was
    // added after the first.
    ASSERT_EQ(KvXCrypt_CertSetExtension(cert.get(), "subjectKeyIdentifier", &b, 0), 0);
    X509* x = static_cast<X509*>(cert->object);
    EXPECT_EQ(extensionCount(cert.get(), NID_subject_key_identifier), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, X509_get_ext_count(x) - 1))),
              NID_subject_key_identifier);
    // Purposes accumulate inside one extension instead of replacing it. The first call creates it
    // as non-critical; the second adds its OID and, by passing 1, makes the whole extension
    // critical.
    ASSERT_EQ(KvXCrypt_CertAddExtendedKeyUsage(cert.get(), "1.3.6.1.5.5.7.3.4", 0), 0);
    ASSERT_EQ(KvXCrypt_CertAddExtendedKeyUsage(cert.get(), "1.3.6.1.4.1.55555.9", 1), 0);
    EXPECT_EQ(extensionCount(cert.get(), NID_ext_key_usage), 1);
    const std::string text = certText(dir, cert.get());
    EXPECT_TRUE(has(text, "X509v3 Subject Key Identifier: \n                02:02:02")) << text;
    EXPECT_TRUE(has(
        text, "X509v3 Extended Key Usage: critical\n                E-mail Protection, 1.3.6.1.4.1.55555.9"))
        << text;
    // The purpose list writer refuses any other extension before reading it.
    STACK_OF(X509_EXTENSION)* list = nullptr;
    // This works on a bare extension list with no certificate around it. The list starts null and
    // is created by the first call; the refused second call must leave its one entry alone.
    ASSERT_EQ(kvxCryptSetExtension(&list, "keyUsage", &a, 0), 0);
    EXPECT_EQ(kvxCryptAddExtension(&list, "keyUsage", "1.2.3", 0), 5004);
    EXPECT_EQ(X509v3_get_ext_count(list), 1);
    // The test owns the list, so both the entries and the stack are freed here.
    sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
}

TEST(Build, CompactValues) {
    TempDir dir;
    // Usage values may span several bytes. In {0x80, 0x00} the zero byte adds no usage, which the
    // newline in the expected text proves. A bit in the second byte selects a further purpose, and
    // crlNumber is read as a big-endian number: 01 00 is 256.
    struct Row {
        const char* name;
        Bytes value;
        const char* shown;
    } rows[] = {
        {"keyUsage", {0x80, 0x00}, "Digital Signature\n"},
        {"extendedKeyUsage", {0x40}, "Microsoft Smartcard Login"},
        {"extendedKeyUsage", {0x00, 0x01}, "Microsoft Individual Code Signing"},
        {"crlNumber", {0x01, 0x00}, "X509v3 CRL Number: \n                256"},
    };
    for (const Row& row : rows) {
        Handle cert = newCert();
        // The blob only points into the row's vector, which outlives the call.
        KvXCryptBlob blob = {row.value.size(), const_cast<unsigned char*>(row.value.data())};
        ASSERT_EQ(KvXCrypt_CertSetExtension(cert.get(), row.name, &blob, 0), 0) << row.name;
        const std::string text = certText(dir, cert.get());
        EXPECT_TRUE(has(text, row.shown)) << row.name << "\n" << text;
    }
    Handle cert = newCert();
    // msUPN becomes an otherName entry rather than one of the plain name types, and an email value
    // without an @ is accepted.
    ASSERT_EQ(KvXCrypt_CertSetExtension(cert.get(), "subjectAltName", "msUPN=user\tEmail=user", 0), 0);
    const std::string text = certText(dir, cert.get());
    EXPECT_TRUE(has(text, "othername: UPN::user, email:user")) << text;
}

TEST(Build, HexHelpers) {
    unsigned char bytes[4];
    // The result is the number of bytes written, or a negative code. Ten digits need five bytes
    // and do not fit in four, giving -1. A character that is not a hex digit gives -2, so a 0x
    // prefix is not skipped.
    EXPECT_EQ(hex2bin("ABC", 3, bytes, 4), 2);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xBC);
    EXPECT_EQ(hex2bin("0102030405", 10, bytes, 4), -1);
    EXPECT_EQ(hex2bin("0x", 2, bytes, 4), -2);
    const unsigned char data[] = {0x01, 0xAB};
    char text[8];
    // With a separator, room is needed for three characters per byte plus the terminator: 2 * 3 +
    // 1 = 7. Six is refused even though "01:AB" and its terminator would fit. Without a separator,
    // 2 * 2 + 1 = 5 is enough.
    EXPECT_EQ(bin2hex(data, 2, text, 6, ':'), 5003);
    ASSERT_EQ(bin2hex(data, 2, text, 7, ':'), 0);
    EXPECT_STREQ(text, "01:AB");
    ASSERT_EQ(bin2hex(data, 2, text, 5, 0), 0);
    EXPECT_STREQ(text, "01AB");
}

/* `openssl req -text` of an unsigned request made here. */
std::string requestText(const TempDir& dir, KvXCryptHandle* request) {
    KvXCryptBlob der = {0, nullptr};
    EXPECT_EQ(KvXCrypt_EncodeObject(request, 2, &der, 0, nullptr), 0);
    writeFile(dir.file("r.der"), take(der));
    return capture("openssl req -inform DER -in " + quoted(dir.file("r.der")) + " -text -noout");
}

TEST(Request, UnsignedRequestsCarryWhatWasAsked) {
    TempDir dir;
    makeKey(dir, "k", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    Handle pub = load(7, dir.file("k.pub"));
    Handle priv = load(6, dir.file("k.key"));
    // 0xB0 is 0x80 plus 0x20 plus 0x10, the three usages expected in the first row. A usage of
    // 0x40 alone writes no Key Usage extension, and an unreadable alternative name list is left
    // out without failing the call.
    struct Row {
        const char* name;
        KvXCryptHandle* privateKey;
        KvXCryptHandle* publicKey;
        const char* subject;
        const char* alt;
        int keyUsage;
        std::vector<const char*> shown;
        std::vector<const char*> absent;
    } rows[] = {
        {"usage_alt_challenge",
         nullptr,
         pub.get(),
         "CN=Req\nO=Kalmora",
         "email:user@example.com,DNS:host",
         0xB0,
         {"Subject: CN = Req, O = Kalmora", "Digital Signature, Key Encipherment, Data Encipherment",
          "email:user@example.com, DNS:host", "challengePassword        :pw"},
         {}},
        {"usage_0x40_only", priv.get(), nullptr, "", nullptr, 0x40, {"Subject: \n"}, {"Key Usage"}},
        {"malformed_alt", priv.get(), pub.get(), "CN=X", "nonsense", 0, {"Subject: CN = X"}, {"Alternative"}},
    };
    for (const Row& row : rows) {
        KvXCryptHandle* out = nullptr;
        // The 0x1 flag leaves the request unsigned, so a public key alone is enough, as in the
        // first row. Only that row passes a challenge password.
        ASSERT_EQ(
            KvXCrypt_GenerateCertRequest(row.privateKey, row.publicKey, row.subject, row.alt,
                                         std::string(row.name) == "usage_alt_challenge" ? "pw" : nullptr, 0x1,
                                         row.keyUsage, 4, &out),
            0)
            << row.name;
        Handle request(out);
        // Certificate requests have a single version, stored as 0.
        EXPECT_EQ(X509_REQ_get_version(static_cast<X509_REQ*>(request->object)), 0);
        const std::string text = requestText(dir, request.get());
        for (const char* part : row.shown)
            EXPECT_TRUE(has(text, part)) << row.name << ": " << part << "\n" << text;
        for (const char* part : row.absent) EXPECT_FALSE(has(text, part)) << row.name << ": " << part;
    }
}

TEST(Request, StepByStepAndRefusals) {
    TempDir dir;
    makeKey(dir, "k", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    Handle pub = load(7, dir.file("k.pub"));
    Handle priv = load(6, dir.file("k.key"));
    KvXCryptHandle* out = nullptr;
    ASSERT_EQ(
        KvXCrypt_GenerateCertRequest(nullptr, pub.get(), "CN=Steps", nullptr, nullptr, 0x1, 0x80, 0, &out),
        0);
    Handle request(out);
    // The request already carries a Key Usage extension from its creation, and adding names must
    // keep it. The malformed and empty lists that follow both return 0 and leave DNS:a.example in
    // place.
    ASSERT_EQ(KvXCrypt_CertReqSetSubjectAltNames(request.get(), "DNS:a.example"), 0);
    EXPECT_EQ(KvXCrypt_CertReqSetSubjectAltNames(request.get(), "not a list"), 0);  // logged, nothing changes
    EXPECT_EQ(KvXCrypt_CertReqSetSubjectAltNames(request.get(), ""), 0);
    std::string text = requestText(dir, request.get());
    EXPECT_TRUE(has(text, "X509v3 Key Usage")) << text;
    EXPECT_TRUE(has(text, "DNS:a.example")) << text;
    ASSERT_EQ(KvXCrypt_CertReqSetSubject(request.get(), "CN=Renamed\nC=TW"), 0);
    char* subject = nullptr;
    // The subject comes back as a new string to be freed with KvCryptMemFree. Its parts are joined
    // by CR LF although they were set with a bare newline.
    ASSERT_EQ(KvXCrypt_CertReqGetSubject(request.get(), 0, &subject), 0);
    EXPECT_STREQ(subject, "CN=Renamed\r\nC=TW");
    KvCryptMemFree(subject);
    EXPECT_EQ(KvXCrypt_CertReqSetSubject(request.get(), "NOPE=1"), 5045);

    ASSERT_EQ(KvXCrypt_CreateCertReq(&out), 0);
    Handle empty(out);
    ASSERT_EQ(KvXCrypt_CertReqSetPublicKey(empty.get(), pub.get()), 0);
    // A private key is refused where a public one belongs, and the key set just before stays in
    // the request.
    EXPECT_EQ(KvXCrypt_CertReqSetPublicKey(empty.get(), priv.get()), 5006);
    EXPECT_TRUE(has(requestText(dir, empty.get()), "Public Key Algorithm: id-ecPublicKey"));

    // Cleared so that the check after these calls proves none of them stored a handle. In this
    // group 5006 means a key of the wrong kind for its slot, and 5005 means that both keys or the
    // output pointer are missing.
    out = nullptr;
    EXPECT_EQ(KvXCrypt_GenerateCertRequest(priv.get(), nullptr, "NOPE=1", nullptr, nullptr, 0x1, 0, 0, &out),
              5045);
    EXPECT_EQ(KvXCrypt_GenerateCertRequest(pub.get(), nullptr, "CN=x", nullptr, nullptr, 0, 0, 0, &out),
              5006);
    EXPECT_EQ(KvXCrypt_GenerateCertRequest(nullptr, nullptr, "CN=x", nullptr, nullptr, 0x1, 0, 0, &out),
              5005);
    EXPECT_EQ(KvXCrypt_GenerateCertRequest(nullptr, priv.get(), "CN=x", nullptr, nullptr, 0x1, 0, 0, &out),
              5006);
    EXPECT_EQ(KvXCrypt_GenerateCertRequest(priv.get(), nullptr, "CN=x", nullptr, nullptr, 0x1, 0, 0, nullptr),
              5005);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KvXCrypt_SignObject(empty.get(), pub.get(), 4), 5006);
    EXPECT_EQ(KvXCrypt_SignObject(nullptr, priv.get(), 4), 5005);
    EXPECT_EQ(KvXCrypt_VerifyObject(empty.get(), priv.get(), 0), 5006);
}

/* DER of a handle written to a file in dir. */
void writeDer(const TempDir& dir, KvXCryptHandle* handle, int kind, const std::string& name) {
    KvXCryptBlob der = {0, nullptr};
    // A fatal assertion returns without a value, so it fits this void helper but not those
    // returning text. It leaves only the helper; the calling test goes on.
    ASSERT_EQ(KvXCrypt_EncodeObject(handle, kind, &der, 0, nullptr), 0);
    writeFile(dir.file(name), take(der));
}

TEST(Request, SignedRequestsVerifyWithOpenssl) {
    TempDir dir;
    // RSA and EC keys take the same path. Each round overwrites the previous key and request
    // files.
    for (const char* genpkey :
         {"-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"}) {
        makeKey(dir, "k", genpkey);
        Handle priv = load(6, dir.file("k.key"));
        Handle pub = load(7, dir.file("k.pub"));
        KvXCryptHandle* out = nullptr;
        // With flag 0 the request is signed with the private key. No public key is passed, so it
        // is derived from the private one; the key pair check at the end of the round confirms
        // that.
        ASSERT_EQ(KvXCrypt_GenerateCertRequest(priv.get(), nullptr, "CN=Signed\nO=Kalmora",
                                               "DNS:signed.example", "challenge", 0, 0x80, 4, &out),
                  0)
            << genpkey;
        Handle request(out);
        writeDer(dir, request.get(), 2, "r.der");
        // The request's own public key checks its signature, so openssl needs no key file.
        EXPECT_TRUE(openssl(dir, "req -inform DER -in r.der -verify -noout")) << genpkey;
        EXPECT_EQ(KvXCrypt_VerifyObject(request.get(), pub.get(), 0), 0);
        KvXCryptHandle* fromRequest = nullptr;
        ASSERT_EQ(KvXCrypt_CertReqGetPublicKey(request.get(), &fromRequest), 0);
        Handle requestKey(fromRequest);
        EXPECT_EQ(KvXCrypt_CheckKeyPair(priv.get(), requestKey.get()), 0);
    }
}

TEST(Request, SignedOutsideTheLibrary) {
    TempDir dir;
    makeKey(dir, "k", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    Handle priv = load(6, dir.file("k.key"));
    Handle pub = load(7, dir.file("k.pub"));
    KvXCryptHandle* out = nullptr;
    ASSERT_EQ(KvXCrypt_GenerateCertRequest(nullptr, pub.get(), "CN=Token", nullptr, nullptr, 0x1, 0, 4, &out),
              0);
    Handle request(out);
    unsigned char digest[64];
    // The length is the buffer's capacity going in and the digest size coming out: 64 becomes 32.
    // Algorithm 4 is SHA-256, and the same number must be used for hashing, signing and storing
    // the signature.
    KvXCryptBlob hash = {sizeof digest, digest};
    ASSERT_EQ(KvXCrypt_CertReqGetHash(request.get(), 4, &hash), 0);
    ASSERT_EQ(hash.length, 32u);
    // The digest signed elsewhere, as a token would.
    KvXCryptBlob signature = {0, nullptr};
    // Signs the digest as given, without hashing it again. Changing a request field after the
    // digest was taken would make this signature invalid.
    ASSERT_EQ(KvXCrypt_PureSign(priv.get(), digest, 32, 4, &signature), 0);
    const Bytes sig = take(signature);
    // A signature of 15 bytes is refused as an argument error before the real one is stored.
    EXPECT_EQ(KvXCrypt_CertReqSetSignature(request.get(), sig.data(), 15, 4), 5005);
    ASSERT_EQ(KvXCrypt_CertReqSetSignature(request.get(), sig.data(), static_cast<int>(sig.size()), 4), 0);
    EXPECT_EQ(KvXCrypt_VerifyObject(request.get(), pub.get(), 0), 0);
    writeDer(dir, request.get(), 2, "r.der");
    EXPECT_TRUE(openssl(dir, "req -inform DER -in r.der -verify -noout"));
    EXPECT_EQ(KvXCrypt_SignObject(request.get(), pub.get(), 4), 5006);
}

TEST(Build, SignedCertificatesVerifyWithOpenssl) {
    TempDir dir;
    makeKey(dir, "ca", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    makeKey(dir, "leaf", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    Handle caKey = load(6, dir.file("ca.key"));
    Handle caPub = load(7, dir.file("ca.pub"));
    Handle leafPub = load(7, dir.file("leaf.pub"));
    // Builds and signs a certificate with the CA key. Without an issuer the subject doubles as
    // issuer name, so the result is self-signed only if the CA's public key is passed as the
    // subject key. With one, the issuer name is taken from that certificate's subject.
    auto build = [&](KvXCryptHandle* subjectKey, const char* subject, const char* serial, bool ca,
                     KvXCryptHandle* issuer) {
        Handle cert = newCert();
        EXPECT_EQ(KvXCrypt_CertSetSerialNumber(cert.get(), serial), 0);
        EXPECT_EQ(KvXCrypt_CertSetSubjectName(cert.get(), subject), 0);
        if (issuer) {
            EXPECT_EQ(KvXCrypt_CertSetIssuer(cert.get(), issuer), 0);
        } else {
            EXPECT_EQ(KvXCrypt_CertSetIssuerName(cert.get(), subject), 0);
        }
        EXPECT_EQ(KvXCrypt_CertSetNotBefore(cert.get(), "20240101000000+0000"), 0);
        EXPECT_EQ(KvXCrypt_CertSetNotAfter(cert.get(), "20490101000000+0000"), 0);
        EXPECT_EQ(KvXCrypt_CertSetPublicKey(cert.get(), subjectKey), 0);
        if (ca) {
            EXPECT_EQ(KvXCrypt_CertSetExtension(cert.get(), "basicConstraints", "CA:TRUE", 1), 0);
            // 0x04 (certificate sign) plus 0x02 (CRL sign). A CA whose key usage lacked
            // certificate signing would fail openssl's chain check.
            const unsigned char usage[] = {0x06};
            KvXCryptBlob blob = {1, const_cast<unsigned char*>(usage)};
            EXPECT_EQ(KvXCrypt_CertSetExtension(cert.get(), "keyUsage", &blob, 1), 0);
        }
        // Signing comes after all fields are set; a later change would break the signature.
        EXPECT_EQ(KvXCrypt_SignObject(cert.get(), caKey.get(), 4), 0);
        return cert;
    };
    Handle root = build(caPub.get(), "CN=Built Root", "01", true, nullptr);
    Handle leaf = build(leafPub.get(), "CN=Built Leaf", "1234", false, root.get());
    writeDer(dir, root.get(), 1, "root.der");
    writeDer(dir, leaf.get(), 1, "leaf.der");
    // The chain check below works on PEM files, so both certificates are converted from DER first.
    ASSERT_TRUE(openssl(dir, "x509 -inform DER -in root.der -out root.pem"));
    ASSERT_TRUE(openssl(dir, "x509 -inform DER -in leaf.der -out leaf.pem"));
    EXPECT_TRUE(openssl(dir, "verify -CAfile root.pem leaf.pem"));
    EXPECT_EQ(KvXCrypt_VerifyObject(leaf.get(), caPub.get(), 0), 0);
    // The leaf's own key did not sign it, so verification returns 5036, a mismatch rather than an
    // argument error.
    EXPECT_EQ(KvXCrypt_VerifyObject(leaf.get(), leafPub.get(), 0), 5036);
    const std::string text = capture("openssl x509 -in " + quoted(dir.file("leaf.pem")) + " -text -noout");
    EXPECT_TRUE(has(text, "Signature Algorithm: ecdsa-with-SHA256")) << text;
    EXPECT_TRUE(has(text, "Issuer: CN = Built Root")) << text;
    // The leaf was given no extensions and therefore stays at version 1.
    EXPECT_TRUE(has(text, "Version: 1 (0x0)")) << text;
}

}  // namespace
