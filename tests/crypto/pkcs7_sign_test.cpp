/* PKCS#7 signing checked by the openssl command: flags, attribute sets, PSS
 * parameters, certificate sets from a store, refusals, and signatures that
 * come through a key handle's encrypt slot. */
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include "KvCryptExchange.h"
#include "KvCryptKey.h"
#include "KvCryptPKCS7Sign.h"
#include "KvCryptStore.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

/* A signer: key and self-signed certificate made by openssl in the folder. */
struct Signer {
    // The key comes first. The brace initialisers below fill the members by position, and since
    // both are handles, swapping them would still compile.
    Handle key, cert;
};

// Leaves NAME.key and NAME.pem in the folder; the tests name these files directly, for instance
// r.pem as the trusted certificate. Kind 6 loads a private key and kind 1 a certificate.
Signer makeSigner(const TempDir& dir, const std::string& name, const std::string& keyArgs) {
    makeKey(dir, name, keyArgs);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
    // functions.
    EXPECT_TRUE(openssl(
        dir, "req -x509 -new -key " + name + ".key -subj /CN=" + name + " -days 30 -out " + name + ".pem"));
    return {load(6, dir.file(name + ".key")), load(1, dir.file(name + ".pem"))};
}

/* Our signature of data written as DER into NAME.p7. */
int sign(const TempDir& dir, const Signer& s, const Bytes& data, int signFlags, int algorithmFlags,
         const std::string& name, KvXCryptHandle* store = nullptr) {
    KvXCryptHandle* out = nullptr;
    const int rc = KvXCrypt_Sign(s.cert.get(), s.key.get(), store, data.data(), data.size(), signFlags,
                                 algorithmFlags, &out);
    // On a refusal the code goes back to the caller and no file is written, so a file of that name
    // from an earlier call stays as it was.
    if (rc) return rc;
    Handle owned(out);
    // Kind 4 is a PKCS#7 object; the same number selects the encoding below.
    EXPECT_EQ(out->kind, 4);
    KvXCryptBlob der = {0, nullptr};
    EXPECT_EQ(KvXCrypt_EncodeObject(out, 4, &der, 0, nullptr), 0);
    writeFile(dir.file(name), take(der));
    return 0;
}

std::string print(const TempDir& dir, const std::string& name) {
    return capture("openssl cms -cmsout -inform DER -in " + quoted(dir.file(name)) + " -print -noout");
}

/* The part of an openssl print from one field name to the next. */
std::string section(const std::string& text, const std::string& from, const std::string& to) {
    // The end is searched from the start position on, so an earlier occurrence of it does no harm.
    // If it is missing, npos minus start is larger than the rest of the text and substr stops at
    // its end.
    const std::size_t start = text.find(from);
    if (start == std::string::npos) return "";
    return text.substr(start, text.find(to, start) - start);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search goes on one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// In algorithmFlags the low four bits are the hash id and 0x80 selects PSS: 4 is SHA-256 with the
// key's usual scheme, 0x85 is PSS with SHA-384.
struct SignCase {
    const char* name;
    const char* keyArgs;
    int algorithmFlags;
    const char* signatureAlgorithm; /* as openssl prints it */
};
// GoogleTest finds this by the type's namespace and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const SignCase& c, std::ostream* os) {
    *os << c.name;
}

class Pkcs7Sign : public ::testing::TestWithParam<SignCase> {};

TEST_P(Pkcs7Sign, VerifiesWithOpensslInEveryForm) {
    const SignCase& c = GetParam();
    TempDir dir;
    Signer s = makeSigner(dir, "s", c.keyArgs);
    const Bytes data = randomBytes(3000, 1);
    writeFile(dir.file("data"), data);
    // -binary stops openssl from translating line ends in the random data. The self-signed
    // certificate serves as its own trust anchor, and -purpose any lifts the S/MIME purpose check
    // from it.
    const std::string verify = "cms -verify -binary -inform DER -CAfile s.pem -purpose any -out out ";

    // Content and certificate, no attributes.
    ASSERT_EQ(sign(dir, s, data, 0, c.algorithmFlags, "plain.p7"), 0);
    EXPECT_TRUE(openssl(dir, verify + "-in plain.p7"));
    EXPECT_EQ(readFile(dir.file("out")), data);
    const std::string plain = print(dir, "plain.p7");
    // With flags 0 the signature is made over the content itself, so the section for signed
    // attributes must hold no entry.
    EXPECT_EQ(count(section(plain, "signedAttrs:", "signatureAlgorithm:"), "object: "), 0) << plain;
    EXPECT_NE(plain.find(c.signatureAlgorithm), std::string::npos) << plain;

    // Signed attributes: exactly contentType, signingTime, messageDigest.
    ASSERT_EQ(sign(dir, s, data, 0x400, c.algorithmFlags, "attrs.p7"), 0);
    EXPECT_TRUE(openssl(dir, verify + "-in attrs.p7"));
    const std::string attrs = section(print(dir, "attrs.p7"), "signedAttrs:", "signatureAlgorithm:");
    // The count closes the set: together with the three names below it leaves no room for a
    // further attribute, such as the S/MIME capabilities that openssl adds to its own signatures.
    EXPECT_EQ(count(attrs, "object: "), 3) << attrs;
    EXPECT_NE(attrs.find("object: contentType"), std::string::npos);
    EXPECT_NE(attrs.find("object: signingTime"), std::string::npos);
    EXPECT_NE(attrs.find("object: messageDigest"), std::string::npos);
    EXPECT_EQ(attrs.find("Capabilities"), std::string::npos);

    // Detached: no content, and the digest attribute still names the data.
    ASSERT_EQ(sign(dir, s, data, 0x4400, c.algorithmFlags, "detached.p7"), 0);
    EXPECT_TRUE(openssl(dir, verify + "-in detached.p7 -content data"));
    // The same command without -content has to fail; otherwise the data would still be inside the
    // message.
    EXPECT_FALSE(openssl(dir, verify + "-in detached.p7"));
    const std::string detached = print(dir, "detached.p7");
    EXPECT_NE(detached.find("eContent: <ABSENT>"), std::string::npos) << detached;
}

// The last column differs by scheme. PKCS#1 v1.5 signatures name plain rsaEncryption whatever the
// hash, PSS has an identifier of its own with the hash in its parameters, and ECDSA names scheme
// and hash together.
const SignCase kSignCases[] = {
    {"rsa2048_sha256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 4, "rsaEncryption"},
    {"rsa3072_sha512", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072", 6, "rsaEncryption"},
    {"rsa2048_sha1_id2", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 2, "rsaEncryption"},
    {"rsa2048_pss_sha256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 0x84, "rsassaPss"},
    {"rsa3072_pss_sha384", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072", 0x85, "rsassaPss"},
    {"p256_sha256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 4, "ecdsa-with-SHA256"},
    {"p384_sha384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", 5, "ecdsa-with-SHA384"},
    {"p521_sha512", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", 6, "ecdsa-with-SHA512"},
    {"p256_sha224", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 3, "ecdsa-with-SHA224"},
};
// The names already consist of letters, digits and underscores only, as GoogleTest demands, so
// they are used unchanged.
INSTANTIATE_TEST_SUITE_P(Pkcs7, Pkcs7Sign, ::testing::ValuesIn(kSignCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Pkcs7 : public ::testing::Test {
  protected:
    // Runs before each test, so every test has fresh keys and may move handles out of rsa and ec
    // without affecting the others. The files r.key, r.pem, e.key and e.pem remain in the folder
    // even then.
    void SetUp() override {
        rsa = makeSigner(dir, "r", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        ec = makeSigner(dir, "e", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        data = bytesOf("sign me");
    }
    TempDir dir;
    Signer rsa, ec;
    Bytes data;
};

TEST_F(Pkcs7, PssParametersAndDigests) {
    ASSERT_EQ(sign(dir, rsa, data, 0x400, 0x84, "pss.p7"), 0);
    const std::string parsed = capture("openssl asn1parse -inform DER -in " + quoted(dir.file("pss.p7")));
    EXPECT_NE(parsed.find(":rsassaPss"), std::string::npos);
    // Digest algorithms of the set and the SignerInfo, the PSS hash, the MGF1 hash.
    EXPECT_EQ(count(parsed, ":sha256\n"), 4) << parsed;
    EXPECT_NE(parsed.find(":mgf1"), std::string::npos);
    // asn1parse prints integers in hexadecimal, so 20 is 32. In the table below 1C, 30 and 40
    // stand for 28, 48 and 64, the digest lengths in bytes.
    EXPECT_NE(parsed.find("INTEGER           :20"), std::string::npos) << parsed;  // salt 32

    // Every PSS hash: the parameters name it twice (hash, MGF1) without NULL
    // parameters, the salt is as long as the hash, and openssl verifies.
    struct Row {
        int flags;
        const char* hash; /* null: SHA-1, all defaults */
        const char* salt;
    } rows[] = {{0x80, nullptr, nullptr}, {0x82, nullptr, nullptr}, {0x83, "sha224", "1C"},
                {0x84, "sha256", "20"},   {0x85, "sha384", "30"},   {0x86, "sha512", "40"}};
    for (const Row& row : rows) {
        // The trace shows the flags in decimal, so a failure with 0x84 is reported as 132.
        SCOPED_TRACE(row.flags);
        ASSERT_EQ(sign(dir, rsa, data, 0x400, row.flags, "pss.p7"), 0);
        EXPECT_TRUE(
            openssl(dir, "cms -verify -binary -inform DER -in pss.p7 -CAfile r.pem -purpose any -out out"));
        // Cuts out the PSS parameters alone, so that the digest algorithms elsewhere in the
        // message do not enter the count.
        const std::string params = section(print(dir, "pss.p7"), "rsassaPss", "signature:");
        if (!row.hash) {
            // SHA-1, MGF1 with SHA-1 and a salt of 20 are the defaults of the PSS parameters, and
            // DER leaves defaults out. What remains is a SEQUENCE of length 0.
            EXPECT_NE(params.find("l=   0 cons: SEQUENCE"), std::string::npos) << params;
            continue;
        }
        EXPECT_EQ(count(params, std::string(":") + row.hash), 2) << params;
        EXPECT_NE(params.find(":mgf1"), std::string::npos) << params;
        EXPECT_NE(params.find(std::string("INTEGER           :") + row.salt), std::string::npos) << params;
        EXPECT_EQ(params.find("NULL"), std::string::npos) << params;
    }

    // Hash ids 0 and 2 both mean SHA-1.
    for (int id : {0, 2}) {
        ASSERT_EQ(sign(dir, rsa, data, 0, id, "sha1.p7"), 0);
        // The space after sha1 keeps a longer algorithm name with the same beginning from
        // matching.
        EXPECT_NE(print(dir, "sha1.p7").find("algorithm: sha1 "), std::string::npos) << id;
    }
}

TEST_F(Pkcs7, Refusals) {
    // The expected codes tell how far a call gets: 5005 for a hash id that is refused, 5061 when
    // the id is accepted but no signature can be made, as with PSS on an EC key.
    struct Row {
        const char* name;
        Signer* signer;
        int algorithmFlags;
        int code;
    } rows[] = {
        {"hash id 7", &rsa, 7, 5005},     {"hash id 15", &rsa, 0xF, 5005}, {"pss with md5", &rsa, 0x81, 5005},
        {"pss with ec", &ec, 0x84, 5061}, {"ec with md5", &ec, 1, 5005},
    };
    for (const Row& row : rows)
        EXPECT_EQ(sign(dir, *row.signer, data, 0x400, row.algorithmFlags, "x.p7"), row.code) << row.name;

    // A key of another pair than the certificate's, RSA and EC alike.
    Signer otherRsa = makeSigner(dir, "r2", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    Signer otherEc = makeSigner(dir, "e2", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    // Key and certificate come from two pairs of the same algorithm and size, so type and length
    // agree and only the key values reveal the mismatch.
    Signer mixedRsa{std::move(otherRsa.key), std::move(rsa.cert)};
    Signer mixedEc{std::move(otherEc.key), std::move(ec.cert)};
    EXPECT_EQ(sign(dir, mixedRsa, data, 0, 4, "x.p7"), 5060);
    EXPECT_EQ(sign(dir, mixedEc, data, 0, 4, "x.p7"), 5060);

    KvXCryptHandle* out = nullptr;
    // A key in the certificate's place, then a certificate in the key's place: both are valid
    // handles of the wrong kind, which has a code of its own, 5006.
    EXPECT_EQ(KvXCrypt_Sign(mixedRsa.key.get(), mixedRsa.key.get(), nullptr, data.data(), 1, 0, 4, &out),
              5006);
    EXPECT_EQ(KvXCrypt_Sign(mixedRsa.cert.get(), mixedRsa.cert.get(), nullptr, data.data(), 1, 0, 4, &out),
              5006);
    EXPECT_EQ(KvXCrypt_Sign(mixedEc.cert.get(), otherEc.key.get(), nullptr, data.data(), 1, 0, 4, nullptr),
              5005);
    // The chain from a store needs a store; unless no certificates are wanted at all.
    EXPECT_EQ(KvXCrypt_Sign(mixedEc.cert.get(), otherEc.key.get(), nullptr, data.data(), 1, 0x200, 4, &out),
              5005);
    // Lengths beyond 32 bits are refused, never signed truncated.
    EXPECT_EQ(KvXCrypt_Sign(ec.cert.get(), ec.key.get(), nullptr, data.data(), 0x100000001ull, 0, 4, &out),
              5005);
}

TEST_F(Pkcs7, CertificateSets) {
    // No certificates, even with a chain asked for and no store.
    ASSERT_EQ(sign(dir, rsa, data, 0x300, 4, "none.p7"), 0);
    EXPECT_EQ(print(dir, "none.p7").find("certificates:\n      d.certificate"), std::string::npos);
    // The message carries no certificate, so openssl can find the signer only through -certfile;
    // -CAfile merely makes it trusted.
    EXPECT_TRUE(
        openssl(dir, "cms -verify -binary -inform DER -in none.p7 -certfile r.pem -CAfile r.pem -out out"));

    // A self-signed signer whose store holds it: listed once.
    const std::string self = readText(dir.file("r.pem"));
    KvXCryptHandle* store = nullptr;
    // The store is loaded from PEM text and not from a path, hence the file is read first.
    ASSERT_EQ(KvXCrypt_LoadStore(&store, self.c_str(), nullptr), 0);
    Handle storeOwned(store);
    ASSERT_EQ(sign(dir, rsa, data, 0x200, 4, "self.p7", store), 0);
    // openssl prints one subject line per certificate, so the count is the number of certificates.
    // The signer is added for itself and is also found in the store as its own issuer; it must not
    // appear twice.
    EXPECT_EQ(count(capture("openssl pkcs7 -inform DER -in " + quoted(dir.file("self.p7")) +
                            " -print_certs -noout"),
                    "subject="),
              1);

    // Empty data signs.
    ASSERT_EQ(sign(dir, rsa, Bytes(), 0x400, 4, "empty.p7"), 0);
    writeFile(dir.file("empty"), Bytes());
    EXPECT_TRUE(openssl(dir, "cms -verify -binary -inform DER -in empty.p7 -CAfile r.pem -out out"));
}

TEST_F(Pkcs7, ChainFromTheStore) {
    // root -> CA -> signer
    ASSERT_TRUE(openssl(dir, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out root.key"));
    ASSERT_TRUE(openssl(dir, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key"));
    ASSERT_TRUE(openssl(dir, "req -x509 -new -key root.key -subj /CN=Root -days 30 -out root.pem"));
    // The CA section is needed for openssl to accept ca.pem as an issuer when it verifies the
    // chain; the leaf section marks the signer as no CA.
    writeFile(dir.file("ext.cnf"),
              std::string("[ca]\nbasicConstraints=critical,CA:TRUE\nsubjectKeyIdentifier=hash\n"
                          "authorityKeyIdentifier=keyid\n[leaf]\nbasicConstraints=CA:FALSE\n"));
    ASSERT_TRUE(openssl(dir, "req -new -key ca.key -subj /CN=CA -out ca.csr"));
    ASSERT_TRUE(openssl(dir,
                        "x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30 -extfile "
                        "ext.cnf -extensions ca -out ca.pem"));
    // The request uses the fixture's EC key, so the certificate issued from it matches the key
    // handle moved out of ec below.
    ASSERT_TRUE(openssl(dir, "req -new -key e.key -subj /CN=Signer -out s.csr"));
    ASSERT_TRUE(
        openssl(dir,
                "x509 -req -in s.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 30 -extfile ext.cnf "
                "-extensions leaf -out s.pem"));
    Signer signer{std::move(ec.key), load(1, dir.file("s.pem"))};
    const std::string full = readText(dir.file("ca.pem")) + readText(dir.file("root.pem"));
    const std::string noRoot = readText(dir.file("ca.pem"));
    // Signs with the chain from the given store and returns the subject lines in the order the
    // certificates have in the message. Each call overwrites chain.p7.
    auto certSubjects = [&](const std::string& storeText) {
        KvXCryptHandle* store = nullptr;
        EXPECT_EQ(KvXCrypt_LoadStore(&store, storeText.c_str(), nullptr), 0);
        Handle owned(store);
        EXPECT_EQ(sign(dir, signer, data, 0x200, 4, "chain.p7", store), 0);
        const std::string text =
            capture("openssl pkcs7 -inform DER -in " + quoted(dir.file("chain.p7")) + " -print_certs -noout");
        std::vector<std::string> subjects;
        for (std::size_t at = text.find("subject="); at != std::string::npos;
             at = text.find("subject=", at + 1))
            subjects.push_back(text.substr(at, text.find('\n', at) - at));
        return subjects;
    };
    EXPECT_EQ(certSubjects(full),
              (std::vector<std::string>{"subject=CN = Signer", "subject=CN = CA", "subject=CN = Root"}));
    // Only the root is given from outside, so openssl must take the intermediate CA from the
    // message. This has to run before the next call replaces chain.p7.
    EXPECT_TRUE(
        openssl(dir, "cms -verify -binary -inform DER -in chain.p7 -CAfile root.pem -purpose any -out out"));
    // Without the root the chain cannot be completed, and then it is dropped as a whole: the CA is
    // not listed although the store holds it.
    EXPECT_EQ(certSubjects(noRoot), (std::vector<std::string>{"subject=CN = Signer"}));
}

/* A key method whose encrypt slot stands in for a token: it counts calls and
 * forwards to the software operation, or fails with a token code. */
int encryptCalls = 0;
// The slot is a plain function pointer with no argument for test state, so both the counter and
// the code to fail with are globals.
int failWith = 0;
int tokenEncrypt(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags,
                 KvXCryptBlob* out) {
    ++encryptCalls;
    if (failWith) return failWith;
    return KvXCrypt_PrivateEncrypt(key, data, length, flags, out);
}

TEST_F(Pkcs7, SignatureValueComesFromTheEncryptSlot) {
    // A copy of the software method with one slot exchanged; the other operations stay as they
    // were, and the shared table is not touched.
    KvXCryptKeyMethod method = *kvxCryptRSAPriMethod();
    method.encrypt = tokenEncrypt;
    // The handle now points to a local variable. The old pointer must go back before the test
    // ends, because the fixture frees the key after method is gone.
    void* saved = rsa.key->extra;
    rsa.key->extra = &method;
    for (int flags : {0x84, 4}) {
        encryptCalls = 0;
        ASSERT_EQ(sign(dir, rsa, data, 0x400, flags, "slot.p7"), 0);
        // Exactly one call: the signature must come from the slot, and it must not be asked for
        // twice, for PSS as for PKCS#1 v1.5.
        EXPECT_EQ(encryptCalls, 1);
        EXPECT_TRUE(
            openssl(dir, "cms -verify -binary -inform DER -in slot.p7 -CAfile r.pem -purpose any -out out"));
    }
    failWith = 9006;
    // The token's own code 9006 does not reach the caller; a failing slot is reported as 5061 like
    // other signing failures.
    EXPECT_EQ(sign(dir, rsa, data, 0x400, 4, "slot.p7"), 5061);
    // The global outlives this test, so a value left here would make later uses of the slot fail.
    failWith = 0;
    rsa.key->extra = saved;
}

TEST_F(Pkcs7, SignaturesMadeElsewhere) {
    // A raw signature over the content digest, wrapped afterwards.
    unsigned char digest[32];
    // The digest is taken over the content alone, so the signature made from it fits only a
    // message without signed attributes.
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
    KvXCryptBlob sig = {0, nullptr};
    ASSERT_EQ(KvXCrypt_PureSign(rsa.key.get(), digest, 32, 4, &sig), 0);
    const Bytes value = take(sig);
    const std::string certPem = readText(dir.file("r.pem"));
    KvXCryptHandle* out = nullptr;
    ASSERT_EQ(
        kvxCrypt_GeneratePKCS7(value.data(), static_cast<int>(value.size()), certPem.c_str(),
                               static_cast<int>(certPem.size()), data.data(), data.size(), 0x400, 4, &out),
        0);
    Handle generated(out);
    auto* p7 = static_cast<PKCS7*>(out->object);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    // Attributes are asked for with 0x400 but must not appear: adding them would change what the
    // signature has to cover. The comparison is "at most 0" because OpenSSL returns -1 for a stack
    // that does not exist.
    EXPECT_LE(sk_X509_ATTRIBUTE_num(si->auth_attr), 0);
    EXPECT_EQ(Bytes(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length), value);
    KvXCryptBlob der = {0, nullptr};
    ASSERT_EQ(KvXCrypt_EncodeObject(out, 4, &der, 0, nullptr), 0);
    writeFile(dir.file("gen.p7"), take(der));
    EXPECT_TRUE(
        openssl(dir, "cms -verify -binary -inform DER -in gen.p7 -CAfile r.pem -purpose any -out out"));
    // The four characters given as certificate text hold no certificate, which is refused with
    // 5040.
    EXPECT_EQ(kvxCrypt_GeneratePKCS7(value.data(), 1, "QUJD", 4, data.data(), 1, 0, 4, &out), 5040);

    // A complete SignerInfo composed into a detached SignedData, byte for byte.
    ASSERT_EQ(sign(dir, rsa, data, 0x400, 4, "full.p7"), 0);
    KvXCryptHandle* full = load(4, dir.file("full.p7"), 0).release();
    Handle fullOwned(full);
    PKCS7_SIGNER_INFO* original =
        sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(static_cast<PKCS7*>(full->object)), 0);
    unsigned char* originalDer = nullptr;
    // With a null target i2d allocates the buffer itself, so it is freed with OPENSSL_free after
    // the loop, where the comparison still needs it.
    const int originalLength = i2d_PKCS7_SIGNER_INFO(original, &originalDer);
    KvXCryptHandle* siHandle = nullptr;
    ASSERT_EQ(KvXCrypt_DecodeObject(&siHandle, 5, originalDer, originalLength, 0, nullptr), 0);
    Handle siOwned(siHandle);
    // Neither no flags nor all fifteen low bits may change the result. The same SignerInfo handle
    // serves both rounds, so composing must leave it intact.
    for (int flags : {0, 0x7FFF}) {
        ASSERT_EQ(KvXCrypt_ComposeSignature(rsa.cert.get(), siHandle, flags, &out), 0);
        Handle composed(out);
        auto* composedP7 = static_cast<PKCS7*>(out->object);
        EXPECT_TRUE(PKCS7_is_detached(composedP7));
        // The digest-algorithm set lists the SignerInfo's digest.
        STACK_OF(X509_ALGOR)* digests = composedP7->d.sign->md_algs;
        // Verifiers prepare their digests from this set before they look at a signer, so an entry
        // that is missing or different would make the signature fail.
        ASSERT_EQ(sk_X509_ALGOR_num(digests), 1);
        EXPECT_EQ(OBJ_obj2nid(sk_X509_ALGOR_value(digests, 0)->algorithm), NID_sha256);
        unsigned char* composedDer = nullptr;
        const int composedLength = i2d_PKCS7_SIGNER_INFO(
            sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(composedP7), 0), &composedDer);
        // The signature covers the encoded attributes. A changed byte there would break it, so the
        // SignerInfo must come through without being rebuilt.
        EXPECT_EQ(Bytes(composedDer, composedDer + composedLength),
                  Bytes(originalDer, originalDer + originalLength));
        OPENSSL_free(composedDer);
        ASSERT_EQ(KvXCrypt_EncodeObject(out, 4, &der, 0, nullptr), 0);
        writeFile(dir.file("composed.p7"), take(der));
        writeFile(dir.file("data"), data);
        EXPECT_TRUE(openssl(dir,
                            "cms -verify -binary -inform DER -in composed.p7 -content data -CAfile r.pem "
                            "-purpose any -out out"));
    }
    OPENSSL_free(originalDer);
    EXPECT_EQ(KvXCrypt_ComposeSignature(rsa.cert.get(), rsa.cert.get(), 0, &out), 5006);

    // DigestInfo for outside signers.
    unsigned char* info = nullptr;
    int infoLength = 0;
    ASSERT_EQ(kvxCrypt_Encode_X509_SIG(digest, 32, 4, &info, &infoLength), 0);
    // These 19 bytes are the fixed head of a SHA-256 DigestInfo; the 32 digest bytes follow, 51 in
    // all.
    EXPECT_EQ(hex(Bytes(info, info + 19)), "3031300d060960864801650304020105000420");
    OPENSSL_free(info);
    EXPECT_EQ(kvxCrypt_Encode_X509_SIG(digest, 32, 7, &info, &infoLength), 5005);
}

/* A token key as the token layer builds it: an RSA key with the public values
 * the token reports, on a method that signs with the key behind it (here a
 * software key) and notes the hash name the library left in the exchange slot. */
RSA* tokenSigner = nullptr;
std::string tokenSawHash;
int delegatePrivEnc(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    // The exchange is looked up on the token's RSA object, the one the library works with, and not
    // on the signing key. Without an exchange the name is noted as empty.
    const KvXCryptExchange* exchange = kvxCryptExchangeRSA(rsa);
    tokenSawHash = exchange ? exchange->hashName : "";
    return RSA_private_encrypt(length, from, to, tokenSigner, padding);
}

// Holds the method together with the key, since the RSA object only points to its method and does
// not keep it alive.
struct TokenKey {
    // A duplicate, so that replacing the private operation does not change the default method for
    // other keys.
    RSA_METHOD* method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    Handle key;
    TokenKey(const BIGNUM* n, unsigned long e) {
        RSA_meth_set_priv_enc(method, delegatePrivEnc);
        RSA* rsa = RSA_new();
        BIGNUM* exponent = BN_new();
        BN_set_word(exponent, e);
        // The RSA object takes over both numbers, which is why n is duplicated first. The private
        // exponent is null: no signature can be computed from this key, only through the delegate.
        RSA_set0_key(rsa, BN_dup(n), exponent, nullptr);
        RSA_set_method(rsa, method);
        EVP_PKEY* pkey = EVP_PKEY_new();
        EVP_PKEY_assign_RSA(pkey, rsa);
        KvXCryptHandle* handle = nullptr;
        EXPECT_EQ(kvxCryptCreateHandle(&handle, 6, pkey, kvxCryptASN1PrivateKeyMethod(),
                                       const_cast<KvXCryptKeyMethod*>(kvxCryptRSAPriMethod())),
                  0);
        key.reset(handle);
    }
    ~TokenKey() {
        // The key goes first, because freeing an RSA object still calls into its method. Left to
        // the member's own destructor, it would be freed after the method.
        key.reset();
        RSA_meth_free(method);
    }
};

TEST_F(Pkcs7, TokenKeyReadsThePssHashName) {
    // get1 adds a reference, so real stays valid while the handles are moved about and must be
    // freed at the end.
    RSA* real = EVP_PKEY_get1_RSA(static_cast<EVP_PKEY*>(rsa.key->object));
    const BIGNUM* n = nullptr;
    RSA_get0_key(real, &n, nullptr, nullptr);
    // RSA_F4 is 65537, the exponent openssl generates by default, so this key agrees fully with
    // the certificate and passes the strict check.
    TokenKey token(n, RSA_F4);
    tokenSigner = real;
    for (int flags : {0x85, 0x83}) {
        // Cleared in each round, so a name left from the previous hash cannot pass for a new one.
        tokenSawHash.clear();
        Signer signer{std::move(token.key), std::move(rsa.cert)};
        ASSERT_EQ(sign(dir, signer, data, 0x400, flags, "pss.p7"), 0);
        // Key and certificate go back to their owners, since the next round moves them into a new
        // signer.
        token.key = std::move(signer.key);
        rsa.cert = std::move(signer.cert);
        // 0x85 is PSS with hash id 5, SHA-384, and 0x83 is PSS with id 3, SHA-224.
        EXPECT_EQ(tokenSawHash, flags == 0x85 ? "SHA384" : "SHA224");
        EXPECT_TRUE(
            openssl(dir, "cms -verify -binary -inform DER -in pss.p7 -CAfile r.pem -purpose any -out out"));
    }
    tokenSigner = nullptr;
    RSA_free(real);
}

/* The library reads the token key's public exponent wrong (3): the strict
 * check fails, the modulus passes the light one, and the token's signature is
 * kept only when it verifies with the certificate. */
TEST_F(Pkcs7, LightKeyCheckKeepsOnlyASignatureThatVerifies) {
    RSA* real = EVP_PKEY_get1_RSA(static_cast<EVP_PKEY*>(rsa.key->object));
    const BIGNUM* n = nullptr;
    RSA_get0_key(real, &n, nullptr, nullptr);
    TokenKey token(n, 3);
    Signer signer{std::move(token.key), std::move(rsa.cert)};
    // The modulus is the right one and only the exponent differs, 3 against 65537, which is enough
    // for the strict check to fail.
    EXPECT_EQ(kvxCheckKeyPair(signer.key.get(), X509_get0_pubkey(static_cast<X509*>(signer.cert->object))),
              5060);

    tokenSigner = real;
    // Signing goes ahead all the same. The certificate carries the right exponent, so the
    // signature made by the real key verifies against it and is kept.
    ASSERT_EQ(sign(dir, signer, data, 0x400, 4, "light.p7"), 0);
    EXPECT_TRUE(
        openssl(dir, "cms -verify -binary -inform DER -in light.p7 -CAfile r.pem -purpose any -out out"));
    // Another key behind the same modulus: its signature does not verify.
    RSA* wrong = RSA_new();
    BIGNUM* e = BN_new();
    BN_set_word(e, RSA_F4);
    // The same size of 2048 bits gives a signature of the same length, 256 bytes, so only the
    // verification can reject it. The exponent is copied, so e is still freed below.
    ASSERT_EQ(RSA_generate_key_ex(wrong, 2048, e, nullptr), 1);
    tokenSigner = wrong;
    // The result is the code of a mismatched pair, 5060, and not the 5061 of a failed signing
    // operation.
    EXPECT_EQ(sign(dir, signer, data, 0x400, 4, "light.p7"), 5060);
    tokenSigner = nullptr;
    token.key = std::move(signer.key);
    BN_free(e);
    RSA_free(wrong);
    RSA_free(real);
}

TEST_F(Pkcs7, AddSignerCertificate) {
    // 0x100 leaves the certificates out, so the one added below is the only one in the message.
    ASSERT_EQ(sign(dir, rsa, data, 0x100, 4, "nocert.p7"), 0);
    Handle p7 = load(4, dir.file("nocert.p7"), 0);
    EXPECT_EQ(KvXCrypt_PKCS7AddSignerCertificate(p7.get(), rsa.cert.get()), 0);
    KvXCryptBlob der = {0, nullptr};
    ASSERT_EQ(KvXCrypt_EncodeObject(p7.get(), 4, &der, 0, nullptr), 0);
    writeFile(dir.file("withcert.p7"), take(der));
    // No -certfile this time: openssl must find the signer's certificate inside. The certificate
    // set is not covered by the signature, so adding to it afterwards leaves the signature valid.
    EXPECT_TRUE(
        openssl(dir, "cms -verify -binary -inform DER -in withcert.p7 -CAfile r.pem -purpose any -out out"));
    // A certificate in place of the PKCS#7 object is a handle of the wrong kind.
    EXPECT_EQ(KvXCrypt_PKCS7AddSignerCertificate(rsa.cert.get(), rsa.cert.get()), 5006);
}

}  // namespace
