/* The string-level API as the adapters call it: texts in, texts out, checked
 * against the openssl command; file reading and hashing. */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "KvCryptString.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

std::string text(const std::string& path) {
    return readText(path);
}

/* A string the library handed out, then released. */
std::string takeText(char* value) {
    // The text is copied before the release, since the pointer is dead afterwards. A null becomes
    // an empty string, so a caller that must tell the two apart has to check the pointer first.
    std::string out = value ? value : "";
    KvCryptMemFree(value);
    return out;
}

// The trailing line ends are stripped because the callers compare the result exactly with text
// from the library, which carries no final newline. Line breaks inside longer output stay.
std::string opensslLine(const std::string& args) {
    std::string line = capture("openssl " + args);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

/* Certificate getters: name, call, expected text (from openssl where it says). */
struct GetterCase {
    // Becomes the suffix of the test's name through the generator at the end of the suite, so it
    // must be unique and hold letters, digits and underscores.
    const char* name;
    // A plain function pointer, as is the next field, so the lambdas in the table can't capture
    // anything; fixtures are looked up inside them.
    std::string (*read)(const std::string& cert);
    // A function rather than a string, so that openssl runs inside the test body and not while the
    // table is being built at registration.
    std::string (*expected)();
};
class CertGetters : public ::testing::TestWithParam<GetterCase> {};

TEST_P(CertGetters, AnswerAsOpenssl) {
    const GetterCase& c = GetParam();
    EXPECT_EQ(c.read(text(object("cert.pem"))), c.expected());
    // Bare Base64 reads the same as PEM.
    std::string bare = text(object("cert.pem"));
    // Cutting after the first newline removes the BEGIN line, and the next cut removes the END
    // line. The line breaks within the body stay, so the getters also have to accept wrapped
    // Base64.
    bare = bare.substr(bare.find('\n') + 1);
    bare = bare.substr(0, bare.find("-----END"));
    EXPECT_EQ(c.read(bare), c.expected());
}

// Folds a getter's return code and its text into one string. A failure reads as, say, "rc 5008",
// which can't match an expected value and shows the code in the test output. Only a successful
// call's text is taken and released.
std::string viaOut(int (*f)(const char*, int, char**), const std::string& cert, int arg) {
    char* out = nullptr;
    const int rc = f(cert.c_str(), arg, &out);
    return rc ? "rc " + std::to_string(rc) : takeText(out);
}

// The number given to viaOut reaches the getter as its second argument. With 0 a name comes back
// with its "CN=" label, while 0x10000 in the issuer case gives the bare value.
INSTANTIATE_TEST_SUITE_P(
    String, CertGetters,
    ::testing::Values(
        GetterCase{"subject", [](const std::string& c) { return viaOut(KvCrypt_CertGetSubject, c, 0); },
                   [] { return std::string("CN=Kalmora Test CA"); }},
        GetterCase{"issuer_cn_field",
                   [](const std::string& c) { return viaOut(KvCrypt_CertGetIssuer, c, 0x10000); },
                   [] { return std::string("Kalmora Test CA"); }},
        GetterCase{"serial", [](const std::string& c) { return viaOut(KvCrypt_CertGetSerialNumber, c, 0); },
                   [] {
                       const std::string line =
                           opensslLine("x509 -in " + quoted(object("cert.pem")) + " -noout -serial");
                       // openssl prints "serial=" and then the hex digits, so the text after '='
                       // is the value. Without a '=' find gives npos, npos + 1 wraps to 0, and the
                       // whole line is compared.
                       return line.substr(line.find('=') + 1);
                   }},
        GetterCase{"sha256_digest", [](const std::string& c) { return viaOut(KvCrypt_CertGetDigest, c, 4); },
                   [] {
                       std::string line = opensslLine("x509 -in " + quoted(object("cert.pem")) +
                                                      " -noout -fingerprint -sha256");
                       line = line.substr(line.find('=') + 1);
                       // openssl separates the bytes with colons and the library doesn't.
                       // std::remove only shifts the kept characters forward; erase then cuts off
                       // the leftover tail, leaving 64 hex digits.
                       line.erase(std::remove(line.begin(), line.end(), ':'), line.end());
                       return line;
                   }},
        GetterCase{"signature_algorithm",
                   [](const std::string& c) { return viaOut(KvCrypt_CertGetSignatureAlgorithm, c, 0); },
                   [] { return std::string("RSA-SHA256"); }},
        GetterCase{"version",
                   [](const std::string& c) {
                       // This getter fills a buffer owned by the caller, so nothing is released
                       // here.
                       char out[8] = {};
                       return KvCrypt_CertGetVersion(c.c_str(), 0, out) ? std::string("fail")
                                                                        : std::string(out);
                   },
                   [] { return std::string("V3"); }},
        GetterCase{"key_size",
                   [](const std::string& c) {
                       int size = 0;
                       return KvCrypt_CertGetKeySize(c.c_str(), 0, &size) ? std::string("fail")
                                                                          : std::to_string(size);
                   },
                   [] { return std::string("256"); }},
        GetterCase{"not_after_length",
                   [](const std::string& c) {
                       // Room for 19 characters and the terminator. The expected "19+0000" is the
                       // length followed by the text from index 14, so 14 characters of date and
                       // time come before a five-character zone. The date itself is not compared.
                       // A text shorter than 14 would make substr throw and fail the case.
                       char out[20] = {};
                       return KvCrypt_CertGetNotAfter(c.c_str(), 0, out)
                                  ? std::string("fail")
                                  : std::to_string(std::strlen(out)) + std::string(out).substr(14);
                   },
                   [] { return std::string("19+0000"); }}),
    [](const ::testing::TestParamInfo<GetterCase>& info) { return std::string(info.param.name); });

// Two kinds of refusal are told apart: 5005 for a null certificate or output pointer, and 5008 for
// text that is not accepted as a certificate.
TEST(String, GetterRefusals) {
    char* out = nullptr;
    const std::string pem = text(object("cert.pem"));
    std::string oldArmour = pem;
    // 17 is the length of "BEGIN CERTIFICATE" and 15 that of "END CERTIFICATE". Just the label
    // words are replaced, so the dashes and the Base64 body stay valid and the label is the one
    // reason left to refuse.
    oldArmour.replace(oldArmour.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CERTIFICATE");
    oldArmour.replace(oldArmour.find("END CERTIFICATE"), 15, "END X509 CERTIFICATE");
    EXPECT_EQ(KvCrypt_CertGetDigest(oldArmour.c_str(), 4, &out), 5008);
    EXPECT_EQ(KvCrypt_CertGetSubject(nullptr, 0, &out), 5005);
    EXPECT_EQ(KvCrypt_CertGetSubject(pem.c_str(), 0, nullptr), 5005);
    EXPECT_EQ(KvCrypt_CertGetSubject("not a certificate", 0, &out), 5008);
    // The same pointer went through the refused calls above, so it being null still shows that
    // none of them stored anything.
    EXPECT_EQ(out, nullptr);
}

// Declared ahead because the next test uses it before its definition.
std::string certWithUsage(const TempDir& dir, const std::string& usage);

TEST(String, FixedExtensionQuestion) {
    TempDir dir;
    char* out = nullptr;
    ASSERT_EQ(KvCrypt_CertGetFXMLExtension(certWithUsage(dir, "digitalSignature").c_str(), 7, &out), 0);
    // digitalSignature is the first bit of the keyUsage bit string, the top bit of its first byte:
    // 0x80, handed out as the decimal text 128.
    EXPECT_EQ(takeText(out), "128");
    EXPECT_EQ(KvCrypt_CertGetFXMLExtension(nullptr, 7, &out), 5005);
}

TEST(String, HashesAsOpenssl) {
    struct Row {
        // The number by which KvCrypt_Hash selects the digest that openssl knows by the name
        // beside it.
        int id;
        const char* digest;
    } rows[] = {{0, "sha1"}, {1, "md5"}, {4, "sha256"}, {6, "sha512"}};
    TempDir dir;
    const Bytes data = randomBytes(1000, 5);
    writeFile(dir.file("d"), data);
    for (const Row& row : rows) {
        char* out = nullptr;
        ASSERT_EQ(KvCrypt_Hash(data.data(), data.size(), row.id, &out), 0);
        // With -r openssl prints the digest first, then a space and the file name, so cutting at
        // the first space leaves the hex digits.
        std::string theirs = opensslLine(std::string("dgst -") + row.digest + " -r " + quoted(dir.file("d")));
        theirs = theirs.substr(0, theirs.find(' '));
        // KvCrypt_Hash answers in upper case and openssl in lower case. The cast to unsigned char
        // is needed because toupper is undefined for negative values.
        for (char& c : theirs) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(takeText(out), theirs) << row.digest;
    }
}

/* A certificate for rsa.key with the given keyUsage ("" none). */
std::string certWithUsage(const TempDir& dir, const std::string& usage) {
    std::string config = "[e]\nbasicConstraints=CA:FALSE\n";
    // With an empty usage the line is left out, which gives a certificate without the extension,
    // not one with an empty extension.
    if (!usage.empty()) config += "keyUsage=" + usage + "\n";
    writeFile(dir.file("u.cnf"), config);
    // EXPECT and not ASSERT, because a fatal assertion returns void and can't be used in a
    // function that returns a string.
    EXPECT_TRUE(
        openssl(dir, "req -x509 -new -key " + quoted(object("rsa.key")) +
                         " -subj /CN=Usage -days 2 -config u.cnf -extensions e -out u.pem 2>/dev/null"));
    return text(dir.file("u.pem"));
}

TEST(String, SignVerifyAndKeyUsage) {
    TempDir dir;
    const std::string key = text(object("rsa.key"));
    const Bytes data = bytesOf("text the page signs");
    writeFile(dir.file("data"), data);
    struct Row {
        const char* name;
        const char* usage;
        // Mask of keyUsage bits the certificate must have; 0x80 is digitalSignature. With 0 there
        // is no demand, and a certificate without the extension passes even when a bit is asked
        // for.
        int required;
        int code;
    } rows[] = {{"no_extension", "", 0x80, 0},
                {"signature_bit", "digitalSignature", 0x80, 0},
                {"missing_bit", "keyEncipherment", 0x80, 5017},
                {"nothing_required", "keyEncipherment", 0, 0}};
    for (const Row& row : rows) {
        const std::string cert = certWithUsage(dir, row.usage);
        // A marker that is compared and never dereferenced. Null would not do, since a call that
        // cleared the output would then look like one that left it alone.
        char* out = reinterpret_cast<char*>(0x1);
        char* signature = nullptr;
        // Rows that should fail get the marker pointer and rows that should succeed get the null
        // one, so takeText below never receives the marker.
        const int rc = KvCrypt_Sign(cert.c_str(), key.c_str(), nullptr, nullptr, data.data(), data.size(), 0,
                                    row.required, 4, row.code ? &out : &signature);
        EXPECT_EQ(rc, row.code) << row.name;
        if (row.code) {
            EXPECT_EQ(out, reinterpret_cast<char*>(0x1)) << row.name;  // untouched
            continue;
        }
        const std::string p7 = takeText(signature);
        EXPECT_EQ(p7.find("-----"), std::string::npos);
        // The signature is bare Base64 wrapped at 64 characters, so the first newline sits at
        // index 64.
        EXPECT_EQ(p7.find('\n'), 64u);
        writeFile(dir.file("s.b64"), p7);
        EXPECT_TRUE(openssl(dir, "base64 -d -in s.b64 -out s.der"));
        // -noverify skips the check of the signer's certificate, not of the signature itself. No
        // content is passed in, so the data written to "out" must have come from inside the
        // signature.
        EXPECT_TRUE(openssl(dir, "cms -verify -binary -inform DER -in s.der -noverify -out out"));
        EXPECT_EQ(readFile(dir.file("out")), data);

        char *info = nullptr, *signer = nullptr;
        ASSERT_EQ(KvCrypt_Verify(nullptr, p7.c_str(), data.data(), data.size(), nullptr, 0, row.required, 0,
                                 &info, &signer),
                  0)
            << row.name;
        // The signer comes back as the certificate's Base64 body without armour, with the same
        // line breaks as the PEM file, including the last one before the END line.
        EXPECT_EQ(takeText(signer), [&] {
            std::string body = cert.substr(cert.find('\n') + 1);
            return body.substr(0, body.find("-----END"));
        }());
        EXPECT_FALSE(takeText(info).empty());
    }
}

TEST(String, VerifyHandsOutBothTextsOrNeither) {
    TempDir dir;
    const std::string key = text(object("rsa.key"));
    const Bytes data = bytesOf("content");
    const std::string cert = certWithUsage(dir, "keyEncipherment");
    char* signature = nullptr;
    // The certificate lacks the signature bit, so signing has to ask for no usage. That leaves a
    // good signature which the verification below can refuse for key usage alone.
    ASSERT_EQ(KvCrypt_Sign(cert.c_str(), key.c_str(), nullptr, nullptr, data.data(), data.size(), 0, 0, 4,
                           &signature),
              0);
    const std::string p7 = takeText(signature);
    char* info = reinterpret_cast<char*>(0x1);
    char* signer = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(
        KvCrypt_Verify(nullptr, p7.c_str(), data.data(), data.size(), nullptr, 0, 0x80, 0, &info, &signer),
        5017);
    // Both markers must survive: a refused verification may not hand out one text and keep back
    // the other, or a caller would not know what to release.
    EXPECT_EQ(info, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(signer, reinterpret_cast<char*>(0x1));
    const Bytes other = bytesOf("other content");
    // The usage mask is 0 here, so key usage can't be the cause of the refusal; the content
    // differs from what was signed.
    EXPECT_NE(
        KvCrypt_Verify(nullptr, p7.c_str(), other.data(), other.size(), nullptr, 0, 0, 0, nullptr, nullptr),
        0);
}

TEST(String, DetachedSignatureVerifiesFromItsSignerInfo) {
    const std::string cert = text(object("cert.pem"));
    const std::string key = text(object("rsa.key"));
    const Bytes data = bytesOf("detached content");
    char* signature = nullptr;
    // 0x4000 is given at signing, verifying and composing alike. The content then travels beside
    // the signature, which is why each verification is handed the data again.
    ASSERT_EQ(KvCrypt_Sign(cert.c_str(), key.c_str(), nullptr, nullptr, data.data(), data.size(), 0x4000, 0,
                           4, &signature),
              0);
    const std::string p7 = takeText(signature);
    char* info = nullptr;
    ASSERT_EQ(
        KvCrypt_Verify(nullptr, p7.c_str(), data.data(), data.size(), nullptr, 0x4000, 0, 0, &info, nullptr),
        0);
    const std::string signerInfo = takeText(info);
    // The signer info taken from the full verification is enough to check the data, provided the
    // certificate is supplied separately.
    EXPECT_EQ(KvCrypt_VerifyDigest(nullptr, cert.c_str(), signerInfo.c_str(), data.data(), data.size(),
                                   nullptr, 0, 0),
              0);
    const Bytes other = bytesOf("other content");
    EXPECT_NE(KvCrypt_VerifyDigest(nullptr, cert.c_str(), signerInfo.c_str(), other.data(), other.size(),
                                   nullptr, 0, 0),
              0);
    char* composed = nullptr;
    // Goes the other way: certificate and signer info are put together into a signature again, and
    // the certificate is then read back out of it.
    ASSERT_EQ(KvCrypt_ComposeSignature(cert.c_str(), signerInfo.c_str(), 0x4000, &composed), 0);
    char* user = nullptr;
    ASSERT_EQ(KvCrypt_PKCS7GetUserCertificate(takeText(composed).c_str(), &user), 0);
    // Body lines of a PEM file are 64 characters long, so comparing that many stays within the
    // first line and needs no armour around the returned text.
    EXPECT_NE(cert.find(takeText(user).substr(0, 64)), std::string::npos);
    char* algorithm = nullptr;
    ASSERT_EQ(KvCrypt_SignatureGetAlgorithm(p7.c_str(), 0, 0, &algorithm), 0);
    EXPECT_EQ(takeText(algorithm), "SHA256");
}

TEST(String, EnvelopesForOneOrMoreRecipients) {
    TempDir dir;
    makeKey(dir, "second", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    ASSERT_TRUE(openssl(dir, "req -x509 -new -key second.key -subj /CN=Second -days 2 -out second.pem"));
    const std::string first = text(object("cert.pem")), second = text(dir.file("second.pem"));
    const Bytes data = bytesOf("for two readers");
    char* envelope = nullptr;
    // Recipients are passed as one text of PEM certificates set end to end.
    ASSERT_EQ(KvCrypt_CertEncrypt((first + second).c_str(), data.data(), data.size(), 7, 0, 0, &envelope), 0);
    const std::string sealed = takeText(envelope);
    writeFile(dir.file("env.b64"), sealed);
    ASSERT_TRUE(openssl(dir, "base64 -d -in env.b64 -out env.der"));
    // openssl opens the envelope with the second key and the library opens it below with the
    // first, so both recipients are covered, each by a different program.
    EXPECT_TRUE(openssl(dir, "cms -decrypt -binary -inform DER -in env.der -inkey second.key -out clear"));
    EXPECT_EQ(readFile(dir.file("clear")), data);
    void* plain = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(KvCrypt_CertDecrypt(first.c_str(), text(object("rsa.key")).c_str(), nullptr, sealed.c_str(), 0,
                                  0, &plain, &length),
              0);
    EXPECT_EQ(std::string(static_cast<char*>(plain)), "for two readers");  // NUL-terminated
    // The reported length leaves out the terminator that the line above relies on.
    EXPECT_EQ(length, data.size());
    KvCryptMemFree(plain);

    // One bare Base64 certificate is one recipient.
    std::string bare = first.substr(first.find('\n') + 1);
    bare = bare.substr(0, bare.find("-----END"));
    ASSERT_EQ(KvCrypt_CertEncrypt(bare.c_str(), data.data(), data.size(), 7, 0, 0, &envelope), 0);
    KvCryptMemFree(envelope);
    envelope = nullptr;
    // Words after the last certificate are an error of their own, 5040, whereas the spaces, tab
    // and newlines in the next call are accepted.
    EXPECT_EQ(KvCrypt_CertEncrypt((first + second + "trailing words\n").c_str(), data.data(), data.size(), 7,
                                  0, 0, &envelope),
              5040);
    EXPECT_EQ(KvCrypt_CertEncrypt((first + second + "  \n\t\n").c_str(), data.data(), data.size(), 7, 0, 0,
                                  &envelope),
              0);
    KvCryptMemFree(envelope);
    // Cleared after the release so that the last check can show the refused call stored nothing;
    // the old pointer would still be there otherwise.
    envelope = nullptr;
    const std::string noEncipherment = certWithUsage(dir, "digitalSignature");
    // 0x20 is the keyEncipherment bit, which a certificate limited to digitalSignature does not
    // have.
    EXPECT_EQ(KvCrypt_CertEncrypt(noEncipherment.c_str(), data.data(), data.size(), 7, 0x20, 0, &envelope),
              5017);
    EXPECT_EQ(envelope, nullptr);
}

TEST(String, SymmetricRoundTrips) {
    const Bytes data = bytesOf("plain text of some length, more than one block");
    const Bytes salt = bytesOf("saltsalt");
    void* out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(KvCrypt_SymmetricEncrypt("pw", data.data(), data.size(), salt.data(), salt.size(), 1000,
                                       nullptr, 7, 0, &out, &length),
              0);
    const Bytes cipher(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + length);
    KvCryptMemFree(out);
    // The text is 46 bytes and is padded to three blocks of 16, which makes 48. The salt is
    // therefore not stored in the output, and decryption must be given it again.
    EXPECT_EQ(cipher.size(), 48u);
    ASSERT_EQ(KvCrypt_SymmetricDecrypt("pw", cipher.data(), cipher.size(), salt.data(), salt.size(), 1000,
                                       nullptr, 7, 0, &out, &length),
              0);
    EXPECT_EQ(std::string(static_cast<char*>(out)), std::string(data.begin(), data.end()));  // NUL-terminated
    KvCryptMemFree(out);
    out = nullptr;
    EXPECT_NE(KvCrypt_SymmetricDecrypt("other", cipher.data(), cipher.size(), salt.data(), salt.size(), 1000,
                                       nullptr, 7, 0, &out, &length),
              0);
    EXPECT_EQ(out, nullptr);

    // GCM with the tag appended, then read back with the tag taken from the end.
    const Bytes key(32, 0x42), iv(12, 0x24), aad = bytesOf("header");
    ASSERT_EQ(KvCrypt_SymmetricEncryptEx(7, data.data(), data.size(), key.data(), key.size(), iv.data(), 12,
                                         aad.data(), aad.size(), 0x80, 0, nullptr, 0, &out, &length),
              0);
    Bytes sealed(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + length);
    KvCryptMemFree(out);
    // GCM does not pad: 46 bytes of ciphertext and a 16-byte tag make 62.
    ASSERT_EQ(sealed.size(), data.size() + 16);
    ASSERT_EQ(KvCrypt_SymmetricDecryptEx(7, sealed.data(), sealed.size(), key.data(), key.size(), iv.data(),
                                         12, aad.data(), static_cast<int>(aad.size()), nullptr, 0, 0x80, 0,
                                         &out, &length),
              0);
    EXPECT_EQ(Bytes(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + length), data);
    KvCryptMemFree(out);
    out = nullptr;
    // The last byte belongs to the tag, so the ciphertext is unchanged and decryption must fail on
    // authentication alone, without handing out the plain text.
    sealed.back() ^= 1;
    EXPECT_NE(KvCrypt_SymmetricDecryptEx(7, sealed.data(), sealed.size(), key.data(), key.size(), iv.data(),
                                         12, aad.data(), static_cast<int>(aad.size()), nullptr, 0, 0x80, 0,
                                         &out, &length),
              0);
    EXPECT_EQ(out, nullptr);
    // 15 bytes can't hold even the 16-byte tag, so this is refused as a bad argument, 5005, before
    // there is anything to decrypt.
    EXPECT_EQ(KvCrypt_SymmetricDecryptEx(7, sealed.data(), 15, key.data(), key.size(), iv.data(), 12, nullptr,
                                         0, nullptr, 0, 0x80, 0, &out, &length),
              5005);
}

TEST(String, Pkcs12Members) {
    TempDir dir;
    const Bytes p12 = readFile(object("p12.der"));
    int count = 0;
    ASSERT_EQ(KvCrypt_P12GetUserCertificateCount(p12.data(), p12.size(), "secret", &count), 0);
    EXPECT_EQ(count, 1);
    const Bytes data = bytesOf("pfx signed");
    char* out = reinterpret_cast<char*>(0x1);
    // A wrong password has its own code, 5071, which KvCrypt_CheckPFX returns as well. The output
    // pointer must stay as it was.
    EXPECT_EQ(KvCrypt_P12Sign(p12.data(), p12.size(), "wrong", data.data(), data.size(), 0, 0, 4, &out),
              5071);
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
    ASSERT_EQ(KvCrypt_P12Sign(p12.data(), p12.size(), "secret", data.data(), data.size(), 0, 0, 4, &out), 0);
    writeFile(dir.file("s.b64"), takeText(out));
    ASSERT_TRUE(openssl(dir, "base64 -d -in s.b64 -out s.der"));
    // Unlike the check in SignVerifyAndKeyUsage, this one includes the signer's certificate, with
    // cert.pem as the trusted root.
    EXPECT_TRUE(openssl(
        dir, "cms -verify -binary -inform DER -in s.der -CAfile " + quoted(object("cert.pem")) + " -out o"));

    char *signature = nullptr, *cert = nullptr;
    // Gives a bare signature value instead of a signed message, so openssl checks it with the
    // public key through dgst, and the certificate comes out as a separate text.
    ASSERT_EQ(KvCrypt_P12PureSign(p12.data(), p12.size(), "secret", data.data(), data.size(), 0, 0, 0x10004,
                                  &signature, &cert),
              0);
    writeFile(dir.file("sig.b64"), takeText(signature));
    writeFile(dir.file("data"), data);
    ASSERT_TRUE(openssl(dir, "base64 -d -in sig.b64 -out sig"));
    EXPECT_TRUE(openssl(dir, "dgst -sha256 -verify " + quoted(object("pub.pem")) + " -signature sig data"));
    EXPECT_FALSE(takeText(cert).empty());

    KvXCryptBlob blob = {0, nullptr};
    ASSERT_EQ(KvCrypt_P12XGetUserCertificate(p12.data(), p12.size(), "secret", &blob), 0);
    const Bytes certText = take(blob);
    // The BEGIN line is 27 characters and its newline makes 28, so index 28 is where the Base64
    // body starts. The blob holds that body without armour.
    EXPECT_EQ(std::string(certText.begin(), certText.end()).substr(0, 20),
              text(object("cert.pem")).substr(28, 20));

    void* filtered = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(KvCrypt_FiltrateP12(p12.data(), p12.size(), "secret", &filtered, &length), 0);
    writeFile(dir.file("f.p12"),
              Bytes(static_cast<unsigned char*>(filtered), static_cast<unsigned char*>(filtered) + length));
    KvCryptMemFree(filtered);
    // The legacy provider supplies old ciphers that PKCS#12 files may use. Once a provider is
    // named, the default one is no longer loaded by itself, so it is named too. -nodes leaves the
    // key unencrypted, which avoids a prompt for a second password.
    EXPECT_TRUE(openssl(
        dir, "pkcs12 -provider legacy -provider default -in f.p12 -passin pass:secret -nodes -out f.pem"));

    EXPECT_EQ(KvCrypt_CheckPFX(p12.data(), p12.size(), "secret", "CN=Kalmora Test CA", 0, 0), 0);
    EXPECT_NE(KvCrypt_CheckPFX(p12.data(), p12.size(), "secret", "CN=Somebody Else", 0, 0), 0);
    EXPECT_EQ(KvCrypt_CheckPFX(p12.data(), p12.size(), "wrong", nullptr, 0, 0), 5071);
}

TEST(String, ReadFileAndHash) {
    TempDir dir;
    const Bytes content = randomBytes(20000, 9);
    writeFile(dir.file("f"), content);
    writeFile(dir.file("empty"), Bytes());
    void* out = nullptr;
    int length = 0;
    ASSERT_EQ(KvXCrypt_ReadFileAndHash(dir.file("f").c_str(), 12, 0, &out, &length), 0);  // 12 & 7: SHA-256
    const Bytes digest(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + length);
    KvCryptMemFree(out);
    std::string theirs = opensslLine("dgst -sha256 -r " + quoted(dir.file("f")));
    // The digest here is raw bytes, not text as from KvCrypt_Hash, so it goes through hex first;
    // 32 bytes give the 64 digits compared.
    EXPECT_EQ(hex(digest), theirs.substr(0, 64));
    // Here 0 means no hashing and returns the file's content, while KvCrypt_Hash takes 0 as SHA-1.
    ASSERT_EQ(KvXCrypt_ReadFileAndHash(dir.file("f").c_str(), 0, 0, &out, &length), 0);
    EXPECT_EQ(Bytes(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + length), content);
    KvCryptMemFree(out);
    // An empty file is an error, 5006, and not a success with length 0. It differs from a missing
    // file, which gives 5902.
    EXPECT_EQ(KvXCrypt_ReadFileAndHash(dir.file("empty").c_str(), 0, 0, &out, &length), 5006);
    EXPECT_EQ(KvXCrypt_ReadFileAndHash(dir.file("missing").c_str(), 4, 0, &out, &length), 5902);
    EXPECT_EQ(KvXCrypt_ReadFileAndHash(dir.file("f").c_str(), 4, 0, nullptr, &length), 5005);
    EXPECT_EQ(KvXCrypt_DeleteFile(dir.file("f").c_str()), 0);
    // The second call shows that the first really removed the file, and that deleting a missing
    // file gives the same code as reading one.
    EXPECT_EQ(KvXCrypt_DeleteFile(dir.file("f").c_str()), 5902);
}

}  // namespace
