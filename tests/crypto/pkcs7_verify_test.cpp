/* PKCS#7 verification against a small PKI made by openssl (root, signer,
 * CRLs), of signatures made here and by "openssl cms -sign"; inspection. */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include <cctype>
#include <map>
#include <string>

#include "KvCryptCert.h"
#include "KvCryptPKCS7Sign.h"
#include "KvCryptPKCS7Verify.h"
#include "KvCryptStore.h"
#include "cert_fixtures.h"

using namespace kvtest;

namespace {

// The bytes written to data.txt and the bytes signed in ours() are the same, so both kinds of
// signature can be checked against this one buffer.
const Bytes kData = bytesOf("the signed content\n");

/* Root CA, a signer it issued, CRLs of the root and signatures, made once. */
struct Pki {
    TempDir dir;
    // Hex digits only, in the form the index file written by crl() needs.
    std::string signerSerial;
    // The order of steps matters: the root exists before it issues, the signer's serial is read
    // before crl() writes it into an index, and data.txt is there before cms() signs it.
    Pki() {
        makeKey(dir, "root", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        // CA:TRUE lets the root issue certificates and cRLSign lets it sign CRLs. Its 3650 days
        // are the outer limit that kYears10 steps over.
        makeSelfSigned(
            dir, "root", "/CN=Kalmora Root",
            "-days 3650 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign",
            dir.file("root.key"));
        // The filter cases depend on this subject: CN=Signer and O=Org match it, CN=Other and C=US
        // do not.
        makeIssued(dir, "signer", "/C=TW/O=Org/CN=Signer", "root",
                   "keyUsage=digitalSignature,nonRepudiation");
        // The common name still contains "Signer", so the subject check in Outcome holds for the
        // EC signature too.
        makeIssued(dir, "ecsigner", "/CN=EC Signer", "root", "keyUsage=digitalSignature", "",
                   "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        // The command prints a line such as "serial=1A2B"; what follows the equals sign is kept,
        // giving "1A2B" and a newline for the loop below to strip.
        std::string serial = capture("openssl x509 -noout -serial -in " + quoted(dir.file("signer.pem")));
        signerSerial = serial.substr(serial.find('=') + 1);
        // A newline left at the end would split the tab-separated index record in two. The cast is
        // needed because isspace is undefined for negative char values.
        while (!signerSerial.empty() && std::isspace(static_cast<unsigned char>(signerSerial.back())))
            signerSerial.pop_back();
        // Both CRLs revoke the same signer, each from its own index, so a test picks the reason by
        // picking the CRL.
        crl("kc", "keyCompromise");
        crl("remove", "removeFromCRL");
        writeFile(dir.file("data.txt"), kData);
        cms("cms.der", "-signer signer.pem -inkey signer.key -md sha256");
        cms("cms_detached.der", "-signer signer.pem -inkey signer.key -md sha256", false);
        cms("cms_ec.der", "-signer ecsigner.pem -inkey ecsigner.key -md sha256");
        // The salt is 20 bytes while a SHA-256 digest has 32. The signature is valid PSS, and the
        // "pss other salt length" case expects it to be refused with 5036.
        cms("cms_pss20.der",
            "-signer signer.pem -inkey signer.key -md sha256 -keyopt rsa_padding_mode:pss -keyopt "
            "rsa_pss_saltlen:20");
        // The signer info stays but the certificate set is left out, which gives the inspection
        // tests a signature without certificates.
        cms("cms_nocerts.der", "-signer signer.pem -inkey signer.key -nocerts");
        cms("cms_chain.der", "-signer signer.pem -inkey signer.key -certfile root.pem");
        // Enveloped data is also PKCS#7 but has no signers, so it serves as the right handle kind
        // with the wrong content type.
        EXPECT_TRUE(
            openssl(dir, "cms -encrypt -aes128 -binary -in data.txt -outform DER -out env.der signer.pem"));
    }
    // Writes the "openssl ca" database by hand instead of issuing through it. The tab-separated
    // fields are status R, expiry, revocation time with reason, serial, file name and subject. The
    // revocation time is 1 January 2024, before the certificate itself was made, so it has passed
    // at whatever time a case checks.
    void crl(const std::string& name, const std::string& reason) {
        writeFile(dir.file(name + ".idx"), "R\t301231235959Z\t240101000000Z," + reason + "\t" + signerSerial +
                                               "\tunknown\t/CN=Signer\n");
        // "openssl ca" reads the next CRL number from this file and does not create it.
        writeFile(dir.file(name + ".num"), std::string("01\n"));
        // The CRL is good for 30 days from now, which covers the CRL cases because they verify at
        // the current time. The key and certificate come from the command line, so the section
        // need not name them.
        writeFile(dir.file(name + ".cnf"),
                  "[ca]\ndefault_ca = here\n[here]\ndatabase = " + dir.file(name + ".idx") +
                      "\ncrlnumber = " + dir.file(name + ".num") +
                      "\ndefault_md = sha256\ndefault_crl_days = 30\ncrl_extensions = crl_ext\n"
                      "[crl_ext]\nauthorityKeyIdentifier = keyid\n");
        EXPECT_TRUE(openssl(dir, "ca -config " + name +
                                     ".cnf -gencrl -keyfile root.key -cert root.pem -out " + name + ".crl"));
    }
    // "cms -sign" leaves the content out unless -nodetach is given. With -binary the newline is
    // not turned into CR LF, so the digest covers exactly the bytes of kData.
    void cms(const std::string& out, const std::string& args, bool embedded = true) {
        EXPECT_TRUE(openssl(dir, "cms -sign -binary " + std::string(embedded ? "-nodetach " : "") +
                                     "-in data.txt -outform DER -out " + out + " " + args))
            << out;
    }
    std::string text(const std::string& name) const { return readText(dir.file(name)); }
};
// Built by the first test that asks for it, so a failed expectation in the constructor is reported
// under that test. Later calls return the same object.
const Pki& pki() {
    static Pki* made = new Pki();
    return *made;
}

Handle signature(const std::string& name) {
    return load(KVX_KIND_PKCS7, pki().dir.file(name), 0);
}

/* Our own signature by the signer. */
Handle ours(int signFlags, int algorithmFlags, const Bytes& data = kData) {
    Handle key = load(KVX_KIND_PRIVATE_KEY, pki().dir.file("signer.key"));
    Handle cert = load(KVX_KIND_CERT, pki().dir.file("signer.pem"));
    KvXCryptHandle* out = nullptr;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure here is
    // recorded and the caller checks the handle.
    EXPECT_EQ(KvXCrypt_Sign(cert.get(), key.get(), nullptr, data.data(), data.size(), signFlags,
                            algorithmFlags, &out),
              0);
    return Handle(out);
}

// An empty name becomes a null pointer, so store("", "") makes a store with nothing in it. The
// temporary strings live until the end of the full expression, which keeps the c_str() pointers
// valid during the call.
Handle store(const std::string& certs, const std::string& crls) {
    KvXCryptHandle* out = nullptr;
    EXPECT_EQ(KvXCrypt_LoadStore(&out, certs.empty() ? nullptr : pki().text(certs).c_str(),
                                 crls.empty() ? nullptr : pki().text(crls).c_str()),
              0);
    return Handle(out);
}

// What the caller passes beside the signature: the signed bytes, the same length with one bit
// flipped, or a null pointer with length 0.
enum class Data { Same, Changed, None };
// The table names signatures by value rather than holding handles, so the PKI is not built until a
// case runs and calls signatureOf().
enum class Sig { Ours, OursDetached, OursPss, Cms, CmsDetached, CmsEc, CmsPss20 };

struct VerifyCase {
    const char* name;
    Sig sig;
    Data data;
    int flags;
    // The two differ in Outcome: "" passes a null store, while "empty" passes a real store that
    // lacks the issuer, which gives 5015 once the chain is checked.
    const char* storeCerts; /* "" no store handle, "empty" an empty store */
    const char* storeCrls;
    const char* filter;
    // Counted from 0; the signatures here have one signer, so 1 is already out of range.
    int index;
    // Relative because the certificates are made during the run, so fixed dates would drift out of
    // their validity.
    int64_t time; /* seconds from now; 0 now */
    int code;
};
class Verify : public ::testing::TestWithParam<VerifyCase> {};

Handle signatureOf(Sig sig) {
    switch (sig) {
        case Sig::Ours:
            return ours(KVX_SIGN_ATTRIBUTES, KVX_HASH_SHA256);
        case Sig::OursDetached:
            return ours(KVX_SIGN_ATTRIBUTES | KVX_SIGN_DETACHED, KVX_HASH_SHA256);
        case Sig::OursPss:
            return ours(KVX_SIGN_ATTRIBUTES, 0x84);
        case Sig::Cms:
            return signature("cms.der");
        case Sig::CmsDetached:
            return signature("cms_detached.der");
        case Sig::CmsEc:
            return signature("cms_ec.der");
        case Sig::CmsPss20:
            return signature("cms_pss20.der");
    }
    // Reached only for a value outside the enumeration; the null handle then stops Outcome at its
    // first assertion.
    return nullptr;
}

// Builds the signature, store and data a row names, verifies once and checks the code. Then either
// both outputs are null or both are usable handles.
TEST_P(Verify, Outcome) {
    const VerifyCase& c = GetParam();
    Handle p7 = signatureOf(c.sig);
    ASSERT_NE(p7, nullptr);
    Handle trust;
    // With an empty storeCerts neither branch runs and trust.get() stays null. "empty" must be
    // tested first, or it would be taken for a file name.
    if (std::string(c.storeCerts) == "empty")
        trust = store("", "");
    else if (*c.storeCerts)
        trust = store(c.storeCerts, c.storeCrls);
    // A copy, since kData is shared. Flipping the lowest bit turns the leading 't' (0x74) into 'u'
    // (0x75), so the length stays the same and only the digest differs.
    Bytes data = kData;
    if (c.data == Data::Changed) data[0] ^= 1;
    const unsigned char* bytes = c.data == Data::None ? nullptr : data.data();
    const uint64_t length = c.data == Data::None ? 0 : data.size();
    // 0 is passed through as 0, while 3600 becomes the clock plus one hour.
    const int64_t when = c.time ? static_cast<int64_t>(std::time(nullptr)) + c.time : 0;
    // Non-null markers: a failing call has to overwrite them with null for the checks below to
    // hold.
    KvXCryptHandle* info = reinterpret_cast<KvXCryptHandle*>(0x1);
    KvXCryptHandle* cert = reinterpret_cast<KvXCryptHandle*>(0x1);
    EXPECT_EQ(
        KvXCrypt_Verify(trust.get(), p7.get(), bytes, length, c.filter, c.index, c.flags, when, &info, &cert),
        c.code);
    EXPECT_EQ(ERR_peek_error(), 0u);  // the next operation maps the oldest queued reason
    if (c.code) {
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(cert, nullptr);
        return;
    }
    // Ownership is taken before the assertions, so a fatal failure still releases both handles.
    Handle infoOwner(info), certOwner(cert);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(info->kind, KVX_KIND_SIGNER_INFO);
    char* subject = nullptr;
    ASSERT_EQ(KvXCrypt_CertGetSubject(cert, KVX_NAME_CN, &subject), 0);
    EXPECT_NE(std::string(subject).find("Signer"), std::string::npos);
    KvCryptMemFree(subject);
}

// 3660 days, or 316,224,000 seconds: ten days past the root's 3650.
constexpr int64_t kYears10 = 10LL * 366 * 24 * 3600;
// Changed data gives 5037 when the signature carries its own content and 5036 when it is detached.
// The 60 days of "chain expired at time" outlast the signer but not the root, and two days back
// precedes both certificates. The two-line filter lists CN before O, the reverse of the subject,
// and still holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verify,
    ::testing::Values(
        VerifyCase{"ours embedded", Sig::Ours, Data::Same, 0, "", "", nullptr, 0, 0, 0},
        VerifyCase{"ours without data", Sig::Ours, Data::None, 0, "", "", nullptr, 0, 0, 0},
        VerifyCase{"ours changed data alongside", Sig::Ours, Data::Changed, 0, "", "", nullptr, 0, 0, 5037},
        VerifyCase{"ours detached", Sig::OursDetached, Data::Same, 0x4000, "", "", nullptr, 0, 0, 0},
        VerifyCase{"ours detached changed", Sig::OursDetached, Data::Changed, 0x4000, "", "", nullptr, 0, 0,
                   5036},
        VerifyCase{"detached without data", Sig::OursDetached, Data::None, 0, "", "", nullptr, 0, 0, 5051},
        VerifyCase{"empty store no chain", Sig::Ours, Data::Same, 0, "empty", "", nullptr, 0, 0, 0},
        VerifyCase{"chain issuer missing", Sig::Ours, Data::Same, 0x1, "empty", "", nullptr, 0, 0, 5015},
        VerifyCase{"chain ok", Sig::Ours, Data::Same, 0x1, "root.pem", "", nullptr, 0, 0, 0},
        VerifyCase{"chain expired at time", Sig::Ours, Data::Same, 0x1, "root.pem", "", nullptr, 0,
                   3600 * 24 * 60, 5011},
        VerifyCase{"chain not yet valid at time", Sig::Ours, Data::Same, 0x1, "root.pem", "", nullptr, 0,
                   -3600 * 24 * 2, 5012},
        VerifyCase{"chain ok at time", Sig::Ours, Data::Same, 0x1, "root.pem", "", nullptr, 0, 3600, 0},
        VerifyCase{"crl missing", Sig::Ours, Data::Same, 0x2, "root.pem", "", nullptr, 0, 0, 5032},
        VerifyCase{"crl key compromise", Sig::Cms, Data::Same, 0x2, "root.pem", "kc.crl", nullptr, 0, 0,
                   5021},
        VerifyCase{"crl remove from crl", Sig::Cms, Data::Same, 0x3, "root.pem", "remove.crl", nullptr, 0, 0,
                   5028},
        VerifyCase{"crl not asked", Sig::Cms, Data::Same, 0x1, "root.pem", "kc.crl", nullptr, 0, 0, 0},
        VerifyCase{"filter holds", Sig::Ours, Data::Same, 0, "", "", "CN=Signer\nO=Org", 0, 0, 0},
        VerifyCase{"filter fails", Sig::Ours, Data::Same, 0, "", "", "CN=Other", 0, 0, 5014},
        VerifyCase{"filter fails with chain", Sig::Ours, Data::Same, 0x1, "root.pem", "", "C=US", 0, 0, 5014},
        VerifyCase{"index beyond signers", Sig::Ours, Data::Same, 0, "", "", nullptr, 1, 0, 5042},
        VerifyCase{"index beyond with filter", Sig::Ours, Data::Same, 0, "", "", "CN=Signer", 1, 0, 5042},
        VerifyCase{"ours pss", Sig::OursPss, Data::Same, 0x1, "root.pem", "", nullptr, 0, 0, 0},
        VerifyCase{"openssl cms", Sig::Cms, Data::Same, 0x1, "root.pem", "", nullptr, 0, 0, 0},
        VerifyCase{"openssl cms changed", Sig::Cms, Data::Changed, 0, "", "", nullptr, 0, 0, 5037},
        VerifyCase{"openssl detached", Sig::CmsDetached, Data::Same, 0x4000, "", "", nullptr, 0, 0, 0},
        VerifyCase{"openssl detached changed", Sig::CmsDetached, Data::Changed, 0x4000, "", "", nullptr, 0, 0,
                   5036},
        VerifyCase{"openssl ec", Sig::CmsEc, Data::Same, 0x1, "root.pem", "", nullptr, 0, 0, 0},
        VerifyCase{"pss other salt length", Sig::CmsPss20, Data::Same, 0, "", "", nullptr, 0, 0, 5036},
        VerifyCase{"root expired long after", Sig::Cms, Data::Same, 0x1, "root.pem", "", nullptr, 0, kYears10,
                   5011}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "ours detached" becomes
        // "ours_detached". Rows must still differ after this replacement.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The parameterised cases run as Cases/Verify, so this plain suite can share the name without
// sharing the fixture.
TEST(Verify, ArgumentsAndKinds) {
    Handle p7 = ours(KVX_SIGN_ATTRIBUTES, KVX_HASH_SHA256);
    Handle cert = load(KVX_KIND_CERT, pki().dir.file("signer.pem"));
    // A null signature gives 5005 and a handle of another kind 5006, whether it stands in the
    // signature or the store argument.
    EXPECT_EQ(KvXCrypt_Verify(nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr), 5005);
    EXPECT_EQ(KvXCrypt_Verify(nullptr, cert.get(), nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr), 5006);
    EXPECT_EQ(KvXCrypt_Verify(cert.get(), p7.get(), nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr), 5006);
    // The kind is right here, so the call gets past the 5006 check and fails with 5042 for want of
    // a signer.
    Handle env = signature("env.der");
    EXPECT_EQ(KvXCrypt_Verify(nullptr, env.get(), nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr), 5042);
}

/* A PSS signer certificate whose modulus is wider than the decryption buffer
 * is refused before anything is decrypted. */
TEST(Verify, PssRefusesKeysBeyondTheBuffer) {
    // The signature is made normally and its certificate is swapped inside the parsed object.
    // X509_dup keeps issuer and serial, so the signer info still finds the replacement.
    Handle p7 = ours(KVX_SIGN_ATTRIBUTES, 0x84);
    auto* pkcs7 = static_cast<PKCS7*>(p7->object);
    X509* real = sk_X509_value(pkcs7->d.sign->cert, 0);
    X509* wide = X509_dup(real);
    BIGNUM* n = BN_new();
    // Setting the top bit makes the modulus exactly 9000 bits, or 1125 bytes. It need not be a
    // product of two primes, since only a public key is built from it.
    BN_rand(n, 9000, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    RSA* rsa = RSA_new();
    // Each step hands ownership on: n and e to the RSA object, that to the EVP_PKEY. Freeing the
    // EVP_PKEY once is therefore enough.
    RSA_set0_key(rsa, n, e, nullptr);
    EVP_PKEY* key = EVP_PKEY_new();
    EVP_PKEY_assign_RSA(key, rsa);
    ASSERT_TRUE(X509_set_pubkey(wide, key));
    EVP_PKEY_free(key);
    // sk_X509_set only replaces the pointer, so the old certificate is freed by hand, while the
    // new one now belongs to the PKCS7 object.
    sk_X509_set(pkcs7->d.sign->cert, 0, wide);
    X509_free(real);
    EXPECT_EQ(KvXCrypt_Verify(nullptr, p7.get(), nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr), 5036);
}

TEST(Inspect, SignersAndDigests) {
    Handle p7 = signature("cms.der");
    int count = 0;
    EXPECT_EQ(KvXCrypt_PKCS7GetSignerInfoCount(p7.get(), &count), 0);
    EXPECT_EQ(count, 1);
    KvXCryptHandle* out = nullptr;
    // Index 1 is the first one past the end. The signer info and digest calls answer 5035, the
    // signer certificate call 5042.
    EXPECT_EQ(KvXCrypt_PKCS7GetSignerInfo(p7.get(), 1, &out), 5035);
    ASSERT_EQ(KvXCrypt_PKCS7GetSignerInfo(p7.get(), 0, &out), 0);
    Handle info(out);
    ASSERT_EQ(KvXCrypt_PKCS7GetSignerCertificate(p7.get(), 0, &out), 0);
    Handle signer(out);
    EXPECT_EQ(KvXCrypt_PKCS7GetSignerCertificate(p7.get(), 1, &out), 5042);
    KvXCryptBlob digest = {0, nullptr};
    ASSERT_EQ(KvXCrypt_PKCS7GetEncryptedDigest(p7.get(), 0, &digest), 0);
    // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(take(digest).size(), 256u);
    EXPECT_EQ(KvXCrypt_PKCS7GetEncryptedDigest(p7.get(), 3, &digest), 5035);

    Handle env = signature("env.der");
    EXPECT_EQ(KvXCrypt_PKCS7GetSignerInfoCount(env.get(), &count), 0);
    // The call succeeds with -1, the number OpenSSL gives for a null stack, so a caller cannot
    // test for "none" with count == 0 alone.
    EXPECT_EQ(count, -1);
    Handle nocerts = signature("cms_nocerts.der");
    EXPECT_EQ(KvXCrypt_PKCS7GetCertificateCount(nocerts.get(), &count), 0);
    EXPECT_EQ(count, -1);
    // On enveloped data the certificate count fails instead, and the -1 left from the previous
    // call is reset to 0.
    EXPECT_EQ(KvXCrypt_PKCS7GetCertificateCount(env.get(), &count), 5042);
    EXPECT_EQ(count, 0);
}

TEST(Inspect, Content) {
    KvXCryptBlob content = {0, nullptr};
    Handle p7 = signature("cms.der");
    ASSERT_EQ(KvXCrypt_PKCS7GetContent(p7.get(), &content), 0);
    // A zero byte follows the content without being counted in length, so text content can be read
    // as a C string.
    EXPECT_EQ(content.data[content.length], 0);
    EXPECT_EQ(take(content), kData);
    Handle detached = signature("cms_detached.der");
    // A stale length shows that the call writes the field: detached content is a success with
    // length 0 and a null pointer.
    content.length = 99;
    EXPECT_EQ(KvXCrypt_PKCS7GetContent(detached.get(), &content), 0);
    EXPECT_EQ(content.length, 0u);
    EXPECT_EQ(content.data, nullptr);
    EXPECT_EQ(KvXCrypt_PKCS7GetContent(p7.get(), nullptr), 5005);
    EXPECT_EQ(KvXCrypt_PKCS7GetContent(signature("env.der").get(), &content), 5042);
}

TEST(Inspect, CertificateSets) {
    Handle chain = signature("cms_chain.der");
    KvXCryptHandle* user = nullptr;
    KvXCryptHandle** others = nullptr;
    uint32_t count = 99;
    ASSERT_EQ(KvXCrypt_PKCS7GetCertificates(chain.get(), &user, &others, &count), 0);
    Handle userOwner(user);
    // Must hold before others[0] is read.
    ASSERT_EQ(count, 1u);
    Handle otherOwner(others[0]);
    // The array and the handles in it are released separately; the single element already has its
    // owner.
    KvCryptMemFree(others);
    char* name = nullptr;
    ASSERT_EQ(KvXCrypt_CertGetSubject(user, KVX_NAME_CN, &name), 0);
    EXPECT_STREQ(name, "Signer");
    KvCryptMemFree(name);
    ASSERT_EQ(KvXCrypt_CertGetSubject(otherOwner.get(), KVX_NAME_CN, &name), 0);
    EXPECT_STREQ(name, "Kalmora Root");
    KvCryptMemFree(name);

    KvXCryptHandle* out = nullptr;
    ASSERT_EQ(KvXCrypt_PKCS7GetUserCertificate(chain.get(), &out), 0);
    Handle leaf(out);
    // The result is itself a PKCS#7 handle, so the certificate calls work on it and find both
    // signer and root.
    ASSERT_EQ(KvXCrypt_PKCS7GetCertChain(chain.get(), &out, 0), 0);
    Handle certsOnly(out);
    int n = 0;
    EXPECT_EQ(KvXCrypt_PKCS7GetCertificateCount(certsOnly.get(), &n), 0);
    EXPECT_EQ(n, 2);
    // With two certificates, index 2 is past the end and gives 5005, unlike the codes of the
    // signer calls.
    EXPECT_EQ(KvXCrypt_PKCS7GetCertificate(certsOnly.get(), 2, &out), 5005);
    ASSERT_EQ(KvXCrypt_PKCS7GetCertificate(certsOnly.get(), 1, &out), 0);
    Handle second(out);

    Handle single = signature("cms.der");
    // With no other certificates the array pointer must become null, so there is nothing to free.
    others = reinterpret_cast<KvXCryptHandle**>(0x1);
    ASSERT_EQ(KvXCrypt_PKCS7GetCertificates(single.get(), &user, &others, &count), 0);
    Handle singleUser(user);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(others, nullptr);
    EXPECT_EQ(KvXCrypt_PKCS7GetCertificates(signature("cms_nocerts.der").get(), &user, &others, &count),
              5005);
}

TEST(Inspect, BuiltCertificateSetReadsInOpenssl) {
    KvXCryptHandle* out = nullptr;
    ASSERT_EQ(KvXCrypt_CreatePKCS7(&out, 0, nullptr), 0);
    Handle p7(out);
    // 7 is neither outcome, so the -1 below proves that the call wrote it. A new object has no
    // certificate stack yet.
    int n = 7;
    EXPECT_EQ(KvXCrypt_PKCS7GetCertificateCount(p7.get(), &n), 0);
    EXPECT_EQ(n, -1);
    Handle root = load(KVX_KIND_CERT, pki().dir.file("root.pem"));
    Handle signer = load(KVX_KIND_CERT, pki().dir.file("signer.pem"));
    ASSERT_EQ(KvXCrypt_PKCS7AddCertificate(p7.get(), signer.get()), 0);
    ASSERT_EQ(KvXCrypt_PKCS7AddCertificate(p7.get(), root.get()), 0);
    EXPECT_EQ(KvXCrypt_PKCS7AddCertificate(signature("env.der").get(), root.get()), 5042);
    KvXCryptBlob der = {0, nullptr};
    ASSERT_EQ(KvXCrypt_EncodeObject(p7.get(), KVX_KIND_PKCS7, &der, 0, nullptr), 0);
    TempDir dir;
    writeFile(dir.file("set.p7"), take(der));
    // The openssl command reads the encoded set back, so the encoding is not judged only by the
    // library that wrote it.
    const std::string printed =
        capture("openssl pkcs7 -inform DER -print_certs -noout -in " + quoted(dir.file("set.p7")));
    EXPECT_NE(printed.find("CN = Signer"), std::string::npos) << printed;
    EXPECT_NE(printed.find("CN = Kalmora Root"), std::string::npos) << printed;
}

}  // namespace
