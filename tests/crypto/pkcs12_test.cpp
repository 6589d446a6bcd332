/* PKCS#12 files made here (read back by "openssl pkcs12 -info") and by
 * "openssl pkcs12 -export" with and without -legacy; PKCS#8 conversions. */
#include <gtest/gtest.h>

#include <string>

#include "KvCryptCert.h"
#include "KvCryptKey.h"
#include "KvCryptPKCS12.h"
#include "cert_fixtures.h"

using namespace kvtest;

namespace {

// Builds the inputs for the tests that call files(). Order matters: the CA key signs the CA
// certificate, the CA then issues the user, and the exports read the resulting key and PEM files.
struct Files {
    TempDir dir;
    Files() {
        makeKey(dir, "ca", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        makeSelfSigned(dir, "ca", "/CN=P12 CA", "-addext basicConstraints=critical,CA:TRUE",
                       dir.file("ca.key"));
        makeIssued(dir, "user", "/CN=P12 User", "ca");
        EXPECT_TRUE(openssl(dir,
                            "pkcs12 -export -inkey user.key -in user.pem -certfile ca.pem -passout pass:pw "
                            "-out modern.p12"));
        EXPECT_TRUE(openssl(dir,
                            "pkcs12 -export -legacy -inkey user.key -in user.pem -certfile ca.pem "
                            "-passout pass:pw -out legacy.p12"));
        // With no private key in the export, openssl has no certificate to mark as the key's own,
        // so neither bag gets a localKeyID. That is why the test on this file expects two CA
        // certificates and no user.
        EXPECT_TRUE(openssl(dir,
                            "pkcs12 -export -nokeys -in user.pem -certfile ca.pem -passout pass:pw "
                            "-out nokeys.p12"));
        // Has the key and certificate but no MAC, so there is nothing to verify the password
        // against; unpacking it is expected to fail with the code a wrong password gives.
        EXPECT_TRUE(openssl(
            dir, "pkcs12 -export -nomac -inkey user.key -in user.pem -passout pass:pw -out nomac.p12"));
        EXPECT_TRUE(
            openssl(dir, "pkcs12 -export -inkey user.key -in user.pem -passout pass: -out empty.p12"));
    }
};
// Made on the first call and shared for the rest of the process, so the openssl commands run once.
// A failed command in the constructor is reported against whichever test called first. Tests
// should write their own output to a separate TempDir, as the export tests do.
const Files& files() {
    static Files* made = new Files();
    return *made;
}

// Each call loads a new handle, so what one test unpacks is not seen by another. The result is
// still packed: P12Unpack has to succeed before counts() or expectPair() can work on it.
Handle p12(const std::string& name) {
    return load(KVX_KIND_PKCS12, files().dir.file(name), 0);
}

struct Counts {
    int keys, users, cas;
};
Counts counts(KvXCryptHandle* h) {
    // Starts from a value no test expects, so a getter that fails to write its count cannot pass
    // for a real zero.
    Counts c = {-9, -9, -9};
    EXPECT_EQ(KvXCrypt_P12GetPrivateKeyCount(h, 0, &c.keys), 0);
    EXPECT_EQ(KvXCrypt_P12GetUserCertificateCount(h, 0, &c.users), 0);
    EXPECT_EQ(KvXCrypt_P12GetCACertificateCount(h, 0, &c.cas), 0);
    return c;
}

/* The key and the user certificate of an unpacked file belong together. */
void expectPair(KvXCryptHandle* h) {
    // Each raw handle goes to an owner right after the call that fills it, because a failing
    // ASSERT further down returns early. That return leaves just this helper; the calling test
    // carries on.
    KvXCryptHandle* key = nullptr;
    KvXCryptHandle* cert = nullptr;
    KvXCryptHandle* pub = nullptr;
    ASSERT_EQ(KvXCrypt_P12GetPrivateKey(h, 0, 0, &key), 0);
    Handle keyOwner(key);
    ASSERT_EQ(KvXCrypt_P12GetUserCertificate(h, 0, 0, &cert), 0);
    Handle certOwner(cert);
    ASSERT_EQ(KvXCrypt_GetPublicKey(key, &pub), 0);
    Handle pubOwner(pub);
    EXPECT_EQ(KvXCrypt_CheckKeyPair(key, pub), 0);
    char* subject = nullptr;
    ASSERT_EQ(KvXCrypt_CertGetSubject(cert, 0, &subject), 0);
    // EXPECT rather than ASSERT, so that a mismatch still reaches the free below.
    EXPECT_STREQ(subject, "CN=P12 User");
    KvCryptMemFree(subject);
}

class OpensslFile : public ::testing::TestWithParam<const char*> {};

TEST_P(OpensslFile, UnpacksIntoKeyUserAndCa) {
    Handle h = p12(GetParam());
    ASSERT_EQ(KvXCrypt_P12Unpack(h.get(), "pw", 0), 0);
    const Counts c = counts(h.get());
    EXPECT_EQ(c.keys, 1);
    EXPECT_EQ(c.users, 1);
    EXPECT_EQ(c.cas, 1);
    expectPair(h.get());
}
// The suffix function cuts the parameter to six characters, "modern.p12" giving "modern", because
// gtest rejects a dot in a test name. A new file needs a stem of at least six characters:
// "empty.p12" would give "empty.".
INSTANTIATE_TEST_SUITE_P(Files, OpensslFile, ::testing::Values("modern.p12", "legacy.p12"),
                         [](const auto& info) { return std::string(info.param).substr(0, 6); });

TEST(P12, CertificatesWithoutLocalKeyIdAreCa) {
    Handle h = p12("nokeys.p12");
    ASSERT_EQ(KvXCrypt_P12Unpack(h.get(), "pw", 0), 0);
    const Counts c = counts(h.get());
    EXPECT_EQ(c.keys, 0);
    EXPECT_EQ(c.users, 0);
    EXPECT_EQ(c.cas, 2);
}

TEST(P12, PasswordAndMacRules) {
    Handle h = p12("legacy.p12");
    int count = 0;
    KvXCryptHandle* out = nullptr;
    // After a failed first unpack there are no lists at all, which the getters report as 5100.
    // This differs from an empty list, whose count call returns 0, as the file without keys shows.
    EXPECT_EQ(KvXCrypt_P12Unpack(h.get(), "wrong", 0), 5071);
    EXPECT_EQ(KvXCrypt_P12GetPrivateKeyCount(h.get(), 0, &count), 5100);
    EXPECT_EQ(KvXCrypt_P12GetPrivateKey(h.get(), 0, 0, &out), 5100);
    EXPECT_EQ(KvXCrypt_P12Unpack(p12("nomac.p12").get(), "pw", 0), 5071);
    // A file written with an empty password opens with the absent one.
    Handle empty = p12("empty.p12");
    EXPECT_EQ(KvXCrypt_P12Unpack(empty.get(), nullptr, 0), 0);
    EXPECT_EQ(counts(empty.get()).keys, 1);
}

TEST(P12, RepeatedUnpackAndIndexes) {
    Handle h = p12("modern.p12");
    ASSERT_EQ(KvXCrypt_P12Unpack(h.get(), "pw", 0), 0);
    KvXCryptHandle* out = nullptr;
    ASSERT_EQ(KvXCrypt_P12GetCACertificate(h.get(), 0, 0, &out), 0);
    // Taken from the first unpacking and kept across a second one, a failed one and the release of
    // the file handle, to show that a returned certificate does not depend on the lists it came
    // from.
    Handle firstCa(out);
    // A repeated unpack must replace the lists, not add to them: the counts checked below stay at
    // 1 instead of growing to 2.
    ASSERT_EQ(KvXCrypt_P12Unpack(h.get(), "pw", 0), 0);
    // A failed unpacking keeps the lists of the last good one.
    EXPECT_EQ(KvXCrypt_P12Unpack(h.get(), "wrong", 0), 5071);
    const Counts c = counts(h.get());
    EXPECT_EQ(c.keys, 1);
    EXPECT_EQ(c.cas, 1);
    h.reset();
    char* subject = nullptr;
    ASSERT_EQ(KvXCrypt_CertGetSubject(firstCa.get(), 0, &subject), 0);  // outlives the file handle
    EXPECT_STREQ(subject, "CN=P12 CA");
    KvCryptMemFree(subject);

    Handle again = p12("modern.p12");
    ASSERT_EQ(KvXCrypt_P12Unpack(again.get(), "pw", 0), 0);
    // The lists hold one entry each, so index 1 is just past the end and gives 5101. A negative
    // index has its own code for each list: 5094 for keys, 5095 for CA certificates.
    EXPECT_EQ(KvXCrypt_P12GetPrivateKey(again.get(), 1, 0, &out), 5101);
    EXPECT_EQ(KvXCrypt_P12GetPrivateKey(again.get(), -1, 0, &out), 5094);
    EXPECT_EQ(KvXCrypt_P12GetUserCertificate(again.get(), 1, 0, &out), 5101);
    EXPECT_EQ(KvXCrypt_P12GetCACertificate(again.get(), -1, 0, &out), 5095);
    // A null output pointer gives 5005, as does the null file handle below; a handle of the wrong
    // kind gives 5006.
    EXPECT_EQ(KvXCrypt_P12GetCACertificate(again.get(), 0, 0, nullptr), 5005);
    Handle cert = load(KVX_KIND_CERT, files().dir.file("ca.pem"));
    EXPECT_EQ(KvXCrypt_P12Unpack(cert.get(), "pw", 0), 5006);
    EXPECT_EQ(KvXCrypt_P12Unpack(nullptr, "pw", 0), 5005);
}

TEST(P12Export, OlderLayoutReadByOpenssl) {
    Handle key = load(KVX_KIND_PRIVATE_KEY, files().dir.file("user.key"));
    Handle cert = load(KVX_KIND_CERT, files().dir.file("user.pem"));
    Handle ca = load(KVX_KIND_CERT, files().dir.file("ca.pem"));
    // Holds borrowed pointers; the ca handle keeps ownership and must outlive the export call.
    KvXCryptHandle* cas[] = {ca.get()};
    void* der = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(KvXCrypt_ExportPKCS12(key.get(), cert.get(), cas, 1, &der, &length, "pw"), 0);
    // Copied so that the library's buffer can be freed at once, before any later check can leave
    // the test.
    const Bytes bytes(static_cast<unsigned char*>(der), static_cast<unsigned char*>(der) + length);
    KvCryptMemFree(der);
    TempDir dir;
    writeFile(dir.file("out.p12"), bytes);
    // openssl writes the -info lines to stderr, so they are merged into the captured output.
    const std::string info = capture("openssl pkcs12 -info -noout -legacy -passin pass:pw -in " +
                                     quoted(dir.file("out.p12")) + " 2>&1 | cat");
    // The newline is part of the match; without it an iteration count such as 1000 or 1024 would
    // match too.
    EXPECT_NE(info.find("MAC: sha1, Iteration 1\n"), std::string::npos) << info;
    EXPECT_NE(info.find("salt length: 8"), std::string::npos) << info;
    EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"),
              std::string::npos)
        << info;
    // The certificate safe comes first, then the key safe; no friendlyName.
    EXPECT_LT(info.find("PKCS7 Encrypted data"), info.find("PKCS7 Data")) << info;
    // This time the bags are printed, with their attributes, to stdout, and the -info lines on
    // stderr are dropped.
    const std::string bags = capture("openssl pkcs12 -info -nodes -legacy -passin pass:pw -in " +
                                     quoted(dir.file("out.p12")) + " 2>/dev/null");
    EXPECT_EQ(bags.find("friendlyName"), std::string::npos) << bags;
    const std::string fingerprint =
        capture("openssl x509 -noout -fingerprint -sha1 -in " + quoted(files().dir.file("user.pem")));
    // The localKeyID should be the SHA-1 fingerprint of the user certificate. Here the text after
    // '=' loses its colons and newline, so "AB:CD" becomes "ABCD".
    std::string keyId;
    for (char c : fingerprint.substr(fingerprint.find('=') + 1))
        if (c != ':' && c != '\n') keyId += c;
    std::string shown;  // "localKeyID: AB CD ..." lines
    for (std::size_t at = bags.find("localKeyID: "); at != std::string::npos;
         at = bags.find("localKeyID: ", at + 1)) {
        // 12 is the length of "localKeyID: ". For "localKeyID: AB CD " with at 0 the newline is at
        // 18, so 18 - 0 - 12 = 6 characters are taken, and dropping spaces gives "ABCD".
        std::string line = bags.substr(at + 12, bags.find('\n', at) - at - 12);
        std::string compact;
        for (char c : line)
            if (c != ' ') compact += c;
        EXPECT_EQ(compact, keyId);
        shown = compact;
    }
    // Without a localKeyID line the loop body would not run and its comparison would pass
    // unnoticed.
    EXPECT_FALSE(shown.empty()) << bags;

    Handle back = load(KVX_KIND_PKCS12, dir.file("out.p12"), 0);
    ASSERT_EQ(KvXCrypt_P12Unpack(back.get(), "pw", 0), 0);
    const Counts c = counts(back.get());
    EXPECT_EQ(c.keys, 1);
    EXPECT_EQ(c.users, 1);
    EXPECT_EQ(c.cas, 1);
    expectPair(back.get());
}

TEST(P12Export, RefusesAKeyOfAnotherCertificate) {
    Handle key = load(KVX_KIND_PRIVATE_KEY, object("rsa.key"));
    Handle ecKey = load(KVX_KIND_PRIVATE_KEY, files().dir.file("ca.key"));
    Handle cert = load(KVX_KIND_CERT, files().dir.file("user.pem"));
    void* der = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(KvXCrypt_ExportPKCS12(key.get(), cert.get(), nullptr, 0, &der, &length, "pw"), 5060);
    // The key of the CA that issued the certificate is refused just like an unrelated one; the key
    // has to be the certificate's own.
    EXPECT_EQ(KvXCrypt_ExportPKCS12(ecKey.get(), cert.get(), nullptr, 0, &der, &length, "pw"), 5060);
    EXPECT_EQ(der, nullptr);
    EXPECT_EQ(KvXCrypt_ExportPKCS12(cert.get(), cert.get(), nullptr, 0, &der, &length, "pw"), 5006);
}

TEST(Pkcs8, InfoAndEncryption) {
    Handle key = load(KVX_KIND_PRIVATE_KEY, files().dir.file("user.key"));
    KvXCryptHandle* out = nullptr;
    ASSERT_EQ(KvXCrypt_PrivateKeyToPKCS8Info(key.get(), 0, &out), 0);
    Handle info(out);
    EXPECT_EQ(info->kind, KVX_KIND_PKCS8_INFO);
    // No salt and an iteration count of 0 leave the choice to the library; the parsed output below
    // shows a salt was written and 2048 iterations used.
    ASSERT_EQ(KvXCrypt_PKCS8Encrypt(info.get(), "pw", nullptr, 0, 0, 0, &out), 0);
    Handle encrypted(out);
    EXPECT_EQ(encrypted->kind, KVX_KIND_PKCS8);

    KvXCryptBlob der = {0, nullptr};
    ASSERT_EQ(KvXCrypt_EncodeObject(encrypted.get(), KVX_KIND_PKCS8, &der, 0, nullptr), 0);
    TempDir dir;
    writeFile(dir.file("enc.der"), take(der));
    const std::string parsed = capture("openssl asn1parse -inform DER -in " + quoted(dir.file("enc.der")));
    EXPECT_NE(parsed.find("pbeWithSHA1AndDES-CBC"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("OCTET STRING      [HEX DUMP]:"), std::string::npos);
    // asn1parse prints integers in hexadecimal, and 2048 is 0x0800.
    EXPECT_NE(parsed.find(":0800"), std::string::npos) << parsed;  // 2048 iterations
    // DES-CBC encryption of this kind is in OpenSSL's legacy provider. Naming a provider stops the
    // default one from loading by itself, so both are named.
    EXPECT_TRUE(run("openssl pkcs8 -provider legacy -provider default -inform DER -in " +
                    quoted(dir.file("enc.der")) + " -passin pass:pw -out " + quoted(dir.file("plain.pem")) +
                    " 2>/dev/null"));

    ASSERT_EQ(KvXCrypt_PKCS8Decrypt(encrypted.get(), "pw", 0, &out), 0);
    Handle decrypted(out);
    ASSERT_EQ(KvXCrypt_PKCS8InfoToPrivateKey(decrypted.get(), 0, &out), 0);
    Handle back(out);
    KvXCryptHandle* pub = nullptr;
    ASSERT_EQ(KvXCrypt_GetPublicKey(key.get(), &pub), 0);
    Handle pubOwner(pub);
    EXPECT_EQ(KvXCrypt_CheckKeyPair(back.get(), pub), 0);

    // out still points to the handle owned by back, so it is cleared to let the check below show
    // that a failed decryption writes nothing.
    out = nullptr;
    const int wrong = KvXCrypt_PKCS8Decrypt(encrypted.get(), "other", 0, &out);
    // A wrong password can by chance decrypt to valid-looking block padding, about once in 256
    // tries, and the failure then shows up later, when the result is parsed. Hence two accepted
    // codes.
    EXPECT_TRUE(wrong == 5064 || wrong == 5001) << wrong;
    EXPECT_EQ(out, nullptr);
    // The two kinds are not interchangeable: decrypting needs the encrypted form and conversion to
    // a key needs the plain one.
    EXPECT_EQ(KvXCrypt_PKCS8Decrypt(info.get(), "pw", 0, &out), 5006);
    EXPECT_EQ(KvXCrypt_PKCS8InfoToPrivateKey(encrypted.get(), 0, &out), 5006);
}

TEST(Pkcs8, GivenSaltAndIterationsAreUsed) {
    Handle info = load(KVX_KIND_PKCS8_INFO, object("p8.der"), 0);
    const unsigned char salt[4] = {1, 2, 3, 4};
    KvXCryptHandle* out = nullptr;
    ASSERT_EQ(KvXCrypt_PKCS8Encrypt(info.get(), "pw", salt, 4, 100, 0, &out), 0);
    Handle encrypted(out);
    KvXCryptBlob der = {0, nullptr};
    ASSERT_EQ(KvXCrypt_EncodeObject(encrypted.get(), KVX_KIND_PKCS8, &der, 0, nullptr), 0);
    TempDir dir;
    writeFile(dir.file("enc.der"), take(der));
    const std::string parsed = capture("openssl asn1parse -inform DER -in " + quoted(dir.file("enc.der")));
    EXPECT_NE(parsed.find("[HEX DUMP]:01020304"), std::string::npos) << parsed;
    // 100 iterations appear as hexadecimal 64, and the four salt bytes as 01020304, so neither was
    // replaced by a default.
    EXPECT_NE(parsed.find("INTEGER           :64"), std::string::npos) << parsed;
}

}  // namespace
