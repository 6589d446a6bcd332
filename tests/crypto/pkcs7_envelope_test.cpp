/* PKCS#7 EnvelopedData made here and opened by "openssl smime/cms -decrypt",
 * made by openssl and opened here, with PKCS#1 v1.5 and OAEP key transport;
 * signed-and-enveloped data opened and its signature checked. */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include <cctype>
#include <string>

#include "KvCryptPKCS7Envelope.h"
#include "KvCryptPKCS7Sign.h"
#include "cert_fixtures.h"

using namespace kvtest;

namespace {

// These 57 bytes fill three 16-byte AES blocks and 9 bytes of a fourth, so chaining and padding
// are both exercised. The bare line feeds matter too: a step that turned them into CRLF would
// change the content and fail the comparisons.
const Bytes kData = bytesOf("PKCS#7 envelope content\nover more than one cipher block.\n");

using P7 = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free_all)>;
using Certs = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

// One folder shared by the tests of this suite: NAME.key and NAME.pem for each party, and kData as
// data.bin for the openssl commands. cert() and key() load from the file again on each call, so
// every caller gets a handle of its own.
struct Parties {
    TempDir dir;
    Parties() {
        for (const char* who : {"alice", "bob"}) {
            makeKey(dir, who, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
            makeSelfSigned(dir, who, std::string("/CN=") + who, "", dir.file(std::string(who) + ".key"));
        }
        writeFile(dir.file("data.bin"), kData);
    }
    Handle cert(const std::string& who) const { return load(KVX_KIND_CERT, dir.file(who + ".pem")); }
    Handle key(const std::string& who) const { return load(KVX_KIND_PRIVATE_KEY, dir.file(who + ".key")); }
};
// Built on the first call and kept until the process ends, so the two RSA keys are generated once
// and the folder stays in place for every test that names its files.
const Parties& parties() {
    static Parties* made = new Parties();
    return *made;
}

// The pointer is borrowed, so the handle must outlive its use. The cast is unchecked and holds
// only for certificate handles.
X509* x509(const Handle& cert) {
    return static_cast<X509*>(cert->object);
}

// The deleter frees the stack alone and not the certificates, which still belong to their handles.
// Those handles must therefore live as long as the stack is in use.
Certs stackOf(std::initializer_list<X509*> certs) {
    Certs stack(sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    for (X509* cert : certs) sk_X509_push(stack.get(), cert);
    return stack;
}

Bytes der(PKCS7* p7) {
    return derOf(p7, i2d_PKCS7);
}

// d2i_PKCS7 moves the pointer it is given, hence the local p. Bytes that do not parse give a null
// P7, which callers check before use.
P7 decode(const Bytes& bytes) {
    const unsigned char* p = bytes.data();
    return P7(d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size())), PKCS7_free);
}

/* The reason of the oldest queued error, the queue then emptied. */
int oldestReason() {
    // Peeking at the oldest entry gives the root cause rather than what outer calls queued after
    // it; an empty queue gives 0. The clearing keeps this reason from being read as that of the
    // next refusal.
    const int reason = ERR_GET_REASON(ERR_peek_error());
    ERR_clear_error();
    return reason;
}

/* Our envelope for alice, or null with the reason. */
P7 encryptForAlice(int transportFlags) {
    // The handle needs a name of its own: recipients only borrows the certificate, which has to
    // last until the encryption returns.
    Handle alice = parties().cert("alice");
    Certs recipients = stackOf({x509(alice)});
    return P7(kvxCrypt_PKCS7_encrypt(recipients.get(), EVP_aes_256_cbc(), kData.data(),
                                     static_cast<uint32_t>(kData.size()), transportFlags),
              PKCS7_free);
}

/* The plaintext by our decryption with who's key and certificate; empty on failure. */
Bytes decryptHere(PKCS7* p7, const std::string& keyOf, const std::string& certOf, int flags = 0) {
    // Key and certificate are chosen separately so that a test can pair one party's certificate
    // with the other's key.
    Handle key = parties().key(keyOf);
    Handle cert = parties().cert(certOf);
    Bio out(BIO_new(BIO_s_mem()), BIO_free_all);
    // Any result but 1 becomes empty bytes, with the error queue left as it is for oldestReason().
    if (kvxCrypt_PKCS7_decrypt(p7, key.get(), x509(cert), out.get(), flags) != 1) return Bytes();
    char* data = nullptr;
    // data points into the memory BIO's own buffer, so the bytes are copied before out is freed on
    // return.
    const long length = BIO_get_mem_data(out.get(), &data);
    return Bytes(data, data + length);
}

/* The plaintext by an openssl command ("smime" or "cms") for who. */
Bytes decryptByOpenssl(const TempDir& dir, const Bytes& envelope, const std::string& command,
                       const std::string& who) {
    // The recipient's files are named by full path because they lie in the shared folder, while
    // env.der and plain.bin belong to the test's own. A failed command gives empty bytes, which
    // can never equal kData.
    writeFile(dir.file("env.der"), envelope);
    const std::string party = parties().dir.file(who);
    if (!openssl(dir, command + " -decrypt -binary -inform DER -in env.der -recip " + quoted(party + ".pem") +
                          " -inkey " + quoted(party + ".key") + " -out plain.bin"))
        return Bytes();
    return readFile(dir.file("plain.bin"));
}

std::string printed(const TempDir& dir, const Bytes& envelope) {
    writeFile(dir.file("print.der"), envelope);
    return capture("openssl pkcs7 -print -noout -inform DER -in " + quoted(dir.file("print.der")));
}

/* The parameter bytes of the first recipient's key-encryption algorithm. */
Bytes keyEncryptionParameter(PKCS7* p7) {
    // Reads the enveloped member of the union without looking at the type, so p7 must be
    // EnvelopedData with at least one recipient.
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0);
    const ASN1_TYPE* parameter = ri->key_enc_algor->parameter;
    if (!parameter || parameter->type != V_ASN1_SEQUENCE) return Bytes();
    // For a SEQUENCE, an ASN1_TYPE keeps the whole encoding, tag and length included. That is why
    // the result can be compared directly with the complete ASN1_RSA_OAEP arrays.
    const ASN1_STRING* s = parameter->value.sequence;
    return Bytes(s->data, s->data + s->length);
}

// In flags, 0x40 selects OAEP and the low four bits the hash: 0x44 is OAEP with SHA-256. Without
// 0x40 the hash bits have no effect, so 0x04 gives the same transport as 0.
struct TransportCase {
    const char* name;
    int flags;
    const unsigned char* oaepParams; /* null: PKCS#1 v1.5 */
    std::size_t oaepLength;
    const char* opensslCommand; /* "smime" reads PKCS#1 v1.5 only, "cms" also OAEP */
};
class PKCS7EnvelopeTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(PKCS7EnvelopeTransport, OpensslAndWeOpenIt) {
    const TransportCase& c = GetParam();
    P7 p7 = encryptForAlice(c.flags);
    ASSERT_TRUE(p7) << oldestReason();
    if (c.oaepParams) {
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0);
        EXPECT_EQ(OBJ_obj2nid(ri->key_enc_algor->algorithm), NID_rsaesOaep);
        EXPECT_EQ(keyEncryptionParameter(p7.get()), Bytes(c.oaepParams, c.oaepParams + c.oaepLength));
    }
    const Bytes envelope = der(p7.get());
    TempDir dir;
    EXPECT_NE(printed(dir, envelope).find("pkcs7-envelopedData"), std::string::npos);
    EXPECT_EQ(decryptByOpenssl(dir, envelope, c.opensslCommand, "alice"), kData);
    // Our own decryption starts from the DER again, so it can use only what was really encoded and
    // nothing left in the structure that made it.
    P7 reread = decode(envelope);
    ASSERT_TRUE(reread);
    EXPECT_EQ(decryptHere(reread.get(), "alice", "alice"), kData);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PKCS7EnvelopeTransport,
    ::testing::Values(
        TransportCase{"pkcs1", 0, nullptr, 0, "smime"},
        TransportCase{"pkcs1 hash ignored", 0x04, nullptr, 0, "smime"},
        TransportCase{"oaep sha1", 0x40, ASN1_RSA_OAEP_SHA1, sizeof ASN1_RSA_OAEP_SHA1, "cms"},
        TransportCase{"oaep sha1 alt", 0x42, ASN1_RSA_OAEP_SHA1, sizeof ASN1_RSA_OAEP_SHA1, "cms"},
        TransportCase{"oaep sha256", 0x44, ASN1_RSA_OAEP_SHA256, sizeof ASN1_RSA_OAEP_SHA256, "cms"},
        TransportCase{"oaep sha384", 0x45, ASN1_RSA_OAEP_SHA384, sizeof ASN1_RSA_OAEP_SHA384, "cms"},
        TransportCase{"oaep sha512", 0x46, ASN1_RSA_OAEP_SHA512, sizeof ASN1_RSA_OAEP_SHA512, "cms"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "oaep sha1 alt" becomes
        // "oaep_sha1_alt". Names must still differ after this replacement.
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The transport cases compare an envelope with the same array the library uses, so a wrong array
// would pass there. The literal here pins the array itself, and the openssl print shows that a
// foreign parser reads it as intended.
TEST(PKCS7Envelope, Sha256OaepParametersAreTheFixedEncoding) {
    // hashAlgorithm SHA-256, maskGenAlgorithm MGF1 with SHA-256, no pSourceAlgorithm.
    EXPECT_EQ(hex(Bytes(ASN1_RSA_OAEP_SHA256, ASN1_RSA_OAEP_SHA256 + sizeof ASN1_RSA_OAEP_SHA256)),
              "302ba00d300b0609608648016503040201a11a301806092a864886f70d010108300b0609608648016503040201");
    P7 p7 = encryptForAlice(0x44);
    ASSERT_TRUE(p7);
    TempDir dir;
    const std::string shown = printed(dir, der(p7.get()));
    EXPECT_NE(shown.find("rsaesOaep"), std::string::npos) << shown;
    EXPECT_NE(shown.find("aes-256-cbc"), std::string::npos) << shown;
    EXPECT_NE(shown.find("mgf1"), std::string::npos) << shown;
}

TEST(PKCS7Envelope, UnknownOaepHashIsRefused) {
    // The OAEP bit with hash ids 1, 7 and 15. The queue is cleared in each round so that the
    // reason read belongs to that id.
    for (int flags : {0x41, 0x47, 0x4F}) {
        ERR_clear_error();
        EXPECT_FALSE(encryptForAlice(flags)) << std::hex << flags;
        EXPECT_EQ(oldestReason(), PKCS7_R_UNKNOWN_DIGEST_TYPE) << std::hex << flags;
    }
}

TEST(PKCS7Envelope, MadeByOpensslOpensHere) {
    TempDir dir;
    const std::string alice = quoted(parties().dir.file("alice.pem"));
    const std::string bob = quoted(parties().dir.file("bob.pem"));
    const std::string in = " -in " + quoted(parties().dir.file("data.bin"));
    ASSERT_TRUE(openssl(
        dir, "smime -encrypt -binary -aes256 -outform DER -out pkcs1.der" + in + " " + alice + " " + bob));
    // This envelope names alice alone, while the one above names both parties; the checks on bob
    // below depend on that difference.
    ASSERT_TRUE(openssl(dir, "cms -encrypt -binary -aes128 -outform DER -out oaep.der" + in + " -recip " +
                                 alice + " -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256"));
    for (const char* file : {"pkcs1.der", "oaep.der"}) {
        P7 p7 = decode(readFile(dir.file(file)));
        ASSERT_TRUE(p7) << file;
        EXPECT_EQ(decryptHere(p7.get(), "alice", "alice"), kData) << file;
    }
    // Each recipient by its own certificate, never by trying the others.
    P7 both = decode(readFile(dir.file("pkcs1.der")));
    // Bob is the second recipient on the command line, so taking the first recipient info without
    // matching the certificate would fail here.
    EXPECT_EQ(decryptHere(both.get(), "bob", "bob"), kData);
    P7 oaep = decode(readFile(dir.file("oaep.der")));
    EXPECT_TRUE(decryptHere(oaep.get(), "bob", "bob").empty());
    EXPECT_EQ(oldestReason(), PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE);
}

TEST(PKCS7Envelope, TextFlagStripsTheHeaders) {
    TempDir dir;
    writeFile(dir.file("text.txt"), "line one\nline two\n");
    // No -binary here: openssl puts a text/plain header before the content and turns line feeds
    // into CRLF before encrypting.
    ASSERT_TRUE(openssl(dir, "smime -encrypt -text -aes256 -outform DER -out text.der -in text.txt " +
                                 quoted(parties().dir.file("alice.pem"))));
    P7 p7 = decode(readFile(dir.file("text.der")));
    ASSERT_TRUE(p7);
    const Bytes raw = decryptHere(p7.get(), "alice", "alice");
    EXPECT_NE(std::string(raw.begin(), raw.end()).find("Content-Type: text/plain"), std::string::npos);
    // The flag removes the header only. The CRLF line ends are part of the encrypted content and
    // stay, which is why the expected text differs from text.txt.
    const Bytes text = decryptHere(p7.get(), "alice", "alice", PKCS7_TEXT);
    EXPECT_EQ(std::string(text.begin(), text.end()), "line one\r\nline two\r\n");
}

TEST(PKCS7Envelope, DecryptRefusals) {
    P7 p7 = encryptForAlice(0);
    ASSERT_TRUE(p7);
    Handle alice = parties().cert("alice");
    Handle aliceKey = parties().key("alice");
    Bio out(BIO_new(BIO_s_mem()), BIO_free_all);
    // Bob's key behind alice's certificate: the slot refuses the content key.
    EXPECT_TRUE(decryptHere(p7.get(), "bob", "alice").empty());
    EXPECT_EQ(oldestReason(), ERR_GET_REASON(ERR_R_EVP_LIB));
    EXPECT_EQ(kvxCrypt_PKCS7_decrypt(nullptr, aliceKey.get(), x509(alice), out.get(), 0), 0);
    EXPECT_EQ(oldestReason(), PKCS7_R_INVALID_NULL_POINTER);
    P7 signedOnly(PKCS7_new(), PKCS7_free);
    // A signed type with nothing else set up is enough, because the type is checked before any
    // content is needed.
    ASSERT_TRUE(PKCS7_set_type(signedOnly.get(), NID_pkcs7_signed));
    EXPECT_EQ(kvxCrypt_PKCS7_decrypt(signedOnly.get(), aliceKey.get(), x509(alice), out.get(), 0), 0);
    EXPECT_EQ(oldestReason(), PKCS7_R_WRONG_CONTENT_TYPE);
    // An id-RSAES-OAEP recipient whose parameters are not a SEQUENCE.
    P7 oaep = encryptForAlice(0x44);
    ASSERT_TRUE(oaep);
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(oaep->d.enveloped->recipientinfo, 0);
    // Only the parameters are replaced. The algorithm still says OAEP and the encrypted key is
    // untouched, so the refusal can come only from reading the hash out of the parameters.
    X509_ALGOR_set0(ri->key_enc_algor, OBJ_nid2obj(NID_rsaesOaep), V_ASN1_NULL, nullptr);
    EXPECT_TRUE(decryptHere(oaep.get(), "alice", "alice").empty());
    EXPECT_EQ(oldestReason(), PKCS7_R_UNKNOWN_DIGEST_TYPE);
}

TEST(PKCS7Envelope, DataInitTypes) {
    P7 digest(PKCS7_new(), PKCS7_free);
    ASSERT_TRUE(PKCS7_set_type(digest.get(), NID_pkcs7_digest));
    EXPECT_EQ(kvx_PKCS7_dataInit(digest.get(), nullptr, RSA_PKCS1_PADDING, nullptr), nullptr);
    EXPECT_EQ(oldestReason(), PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
    // The type alone sets up the enveloped structure but chooses no cipher, so there is nothing to
    // encrypt the content with.
    P7 noCipher(PKCS7_new(), PKCS7_free);
    ASSERT_TRUE(PKCS7_set_type(noCipher.get(), NID_pkcs7_enveloped));
    EXPECT_EQ(kvx_PKCS7_dataInit(noCipher.get(), nullptr, RSA_PKCS1_PADDING, nullptr), nullptr);
    EXPECT_EQ(oldestReason(), PKCS7_R_CIPHER_NOT_INITIALIZED);
}

/* Opens signed-and-enveloped data with who's key; the content and whether the
 * first signature verifies against the signer's certificate. */
bool openSigned(PKCS7* p7, const std::string& who, X509* signer, Bytes* content) {
    Handle key = parties().key(who);
    Handle cert = parties().cert(who);
    // The chain decrypts and digests as it is read. A null chain means the content could not be
    // opened, and content is then left untouched.
    Bio chain(kvx_PKCS7_dataDecode(p7, key.get(), nullptr, x509(cert)), BIO_free_all);
    if (!chain) return false;
    char block[512];
    // Reading to the end is required before the signature check, since the digest in the chain
    // covers only the bytes that have passed through it.
    for (int n; (n = BIO_read(chain.get(), block, sizeof block)) > 0;)
        content->insert(content->end(), block, block + n);
    // Without any signer this is null, and the result is false even though the content was read.
    // The content is also filled when the signature does not verify.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    return si && PKCS7_signatureVerify(chain.get(), p7, si, signer) == 1;
}

TEST(PKCS7SignEncrypt, SignedForBobByAlice) {
    Handle alice = parties().cert("alice");
    Handle aliceKey = parties().key("alice");
    Handle bob = parties().cert("bob");
    Certs recipients = stackOf({x509(bob)});
    Bio in(BIO_new_mem_buf(kData.data(), static_cast<int>(kData.size())), BIO_free_all);
    P7 p7(kvxCrypt_PKCS7_signencrypt(x509(alice), aliceKey.get(), nullptr, recipients.get(),
                                     EVP_aes_128_cbc(), in.get(), PKCS7_BINARY, KVX_HASH_SHA256),
          PKCS7_free);
    ASSERT_TRUE(p7) << oldestReason();
    // A successful call must leave the error queue empty, or a later failure would be reported
    // with a stale reason.
    EXPECT_EQ(ERR_peek_error(), 0u);
    const Bytes envelope = der(p7.get());
    TempDir dir;
    const std::string shown = printed(dir, envelope);
    EXPECT_NE(shown.find("pkcs7-signedAndEnvelopedData"), std::string::npos) << shown;
    EXPECT_NE(shown.find("sha256"), std::string::npos);
    EXPECT_NE(shown.find("CN=alice"), std::string::npos);  // the signer's certificate travels along

    P7 reread = decode(envelope);
    ASSERT_TRUE(reread);
    Bytes content;
    EXPECT_TRUE(openSigned(reread.get(), "bob", x509(alice), &content));
    EXPECT_EQ(content, kData);
    // Alice is only the signer: there is no recipient info of hers.
    Bytes none;
    // Alice's certificate is in the message, but as the signer's. Matching must look at the
    // recipient infos and not at the certificates carried along.
    EXPECT_FALSE(openSigned(reread.get(), "alice", x509(alice), &none));
    EXPECT_EQ(oldestReason(), PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE);
}

TEST(PKCS7SignEncrypt, Refusals) {
    Handle alice = parties().cert("alice");
    Handle bobKey = parties().key("bob");
    Handle aliceKey = parties().key("alice");
    Certs recipients = stackOf({x509(alice)});
    Bio in(BIO_new_mem_buf(kData.data(), static_cast<int>(kData.size())), BIO_free_all);
    // The certificate is alice's and the key bob's; both are RSA 2048, so only a comparison of the
    // key values can tell.
    EXPECT_EQ(kvxCrypt_PKCS7_signencrypt(x509(alice), bobKey.get(), nullptr, recipients.get(),
                                         EVP_aes_128_cbc(), in.get(), PKCS7_BINARY, KVX_HASH_SHA256),
              nullptr);
    EXPECT_EQ(oldestReason(), PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
    // The pair matches this time, so the unknown hash id 7 is what remains to be refused.
    EXPECT_EQ(kvxCrypt_PKCS7_signencrypt(x509(alice), aliceKey.get(), nullptr, recipients.get(),
                                         EVP_aes_128_cbc(), in.get(), PKCS7_BINARY, 7),
              nullptr);
    EXPECT_EQ(oldestReason(), ERR_GET_REASON(ERR_R_EVP_LIB));
}

}  // namespace
