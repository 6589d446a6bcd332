// The bridge: token keys as crypto-library handles used exactly like software
// keys, cross-checked with the openssl command; pkcs11-spy shows that the
// private operations ran on the token.
#include <openssl/cms.h>
#include <openssl/err.h>

#include <sstream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
// Set only when the compiler has __has_feature and reports AddressSanitizer. The checks are nested
// because a preprocessor without __has_feature could not parse the inner condition. The pkcs11-spy
// test uses the macro to decide whether it may name LeakSanitizer's types.
#define KVTEST_LSAN 1
#endif
#endif

#include "KvCryptKey.h"
#include "KvCryptOwners.h"
#include "KvCryptPKCS7Envelope.h"
#include "KvCryptPKCS7Sign.h"
#include "KvP11Crypt.h"
#include "TokenKeys.h"

namespace kvtoken {
namespace {

using Handle = kvx_handle_ptr;

// Uses EXPECT because ASSERT needs a function returning void, so a failed decode is recorded and
// the test goes on. The returned Handle owns the certificate and frees it when the test leaves its
// scope.
Handle decodeCert(const std::string& derPath) {
    const Bytes der = kvtest::readFile(derPath);
    KvXCryptHandle* cert = nullptr;
    EXPECT_EQ(0, KvXCrypt_DecodeObject(&cert, KVX_KIND_CERT, der.data(), der.size(), 0, nullptr));
    return Handle(cert);
}

// Copies the bytes before the library frees them. The blob comes by reference, so the release acts
// on the caller's own blob, which must not be read or freed again. An empty blob {0, nullptr}
// gives an empty vector.
Bytes take(KvXCryptBlob& blob) {
    Bytes out(blob.data, blob.data + blob.length);
    KvXCryptFreeBlob(&blob);
    return out;
}

// Puts the program name in front of the arguments. Callers compare the result's status with 0 and
// print its out text when a check fails.
KalmoraRig::SoftHsmToken::Result openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return KalmoraRig::SoftHsmToken::run(argv);
}

/* The token holds an RSA and an EC pair with certificates, and an AES key. */
class BridgeTest : public TokenTest {
  protected:
    // Runs before each test, so tests may delete objects or log out without harming one another.
    // Each ASSERT ends the set-up at the first record that cannot be written. The certificate,
    // public and private records of a pair share one label and one id, which lets the tests reach
    // the same key by label, by hex id or by certificate.
    void SetUp() override {
        TokenTest::SetUp();
        login();
        ASSERT_EQ(0, writeAndFree(&session_, certificate(keys().rsaCert, "rsa", {0x0A, 0x1B})));
        ASSERT_EQ(0, writeAndFree(&session_, rsaPublic("rsa", {0x0A, 0x1B})));
        ASSERT_EQ(0, writeAndFree(&session_, rsaPrivate("rsa", {0x0A, 0x1B})));
        ASSERT_EQ(0, writeAndFree(&session_, certificate(keys().ecCert, "ec", {0x02})));
        ASSERT_EQ(0, writeAndFree(&session_, ecPublic("ec", {0x02})));
        // The derive flag is for the ECDH half of PrivateOperationsRunOnTheToken, which calls
        // EVP_PKEY_derive with this key.
        ASSERT_EQ(0, writeAndFree(&session_, ecPrivate("ec", {0x02}), KVP11_KEY_DERIVE));
        // The value is kept outside the token as well, so that a test can repeat the token's
        // encryption in software and compare the results.
        aesKey_ = kvtest::randomBytes(16, 9);
        KvXP11Object aes = record(KVP11_OBJ_AES, "aes", true);
        static_cast<KvXP11SecretKeyObject*>(aes.data)->value = bytes(aesKey_);
        ASSERT_EQ(0, writeAndFree(&session_, aes, KVP11_KEY_EXTRACTABLE));
    }
    // The text is a label unless flags holds KVP11_FLAG_HEX_ID, when it is the id in hex. A
    // failure is only recorded here, so callers check the Handle with ASSERT_TRUE before they use
    // the key.
    Handle privateKey(const char* text, int flags = 0) {
        KvXCryptHandle* key = nullptr;
        EXPECT_EQ(0, KvXP11Crypt_GetPrivateKey(&session_, text, flags, &key)) << text;
        return Handle(key);
    }
    Bytes aesKey_;
};

// Holds pointers to members of TestKeys and not the paths themselves. The kKeys table can then be
// built at program start without calling keys(), which runs only inside a test.
struct KeyCase {
    const char* name;
    const char* label;
    std::string TestKeys::*cert; /* DER certificate */
    std::string TestKeys::*key;  /* the private key file, for its public half */
};

// Joins the token fixture to the parameter, so each TEST_P below runs once with the RSA pair and
// once with the EC pair, each time on a newly filled token.
class SignTest : public BridgeTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(SignTest, Pkcs7SignatureVerifiesWithOpensslCms) {
    Handle key = privateKey(GetParam().label);
    ASSERT_TRUE(key);
    // The member access in GetParam().cert binds tighter than the .* operator, so this reads the
    // member of keys() that the case points to.
    Handle cert = decodeCert(keys().*GetParam().cert);
    const Bytes data = kvtest::bytesOf("signed through the crypto library by the token");
    KvXCryptHandle* p7 = nullptr;
    ASSERT_EQ(0, KvXCrypt_Sign(cert.get(), key.get(), nullptr, data.data(), data.size(), KVX_SIGN_ATTRIBUTES,
                               4, &p7));
    // The owner is made before the next ASSERT, because a failing ASSERT returns at once and would
    // otherwise leak p7.
    Handle p7Owner(p7);
    KvXCryptBlob der{0, nullptr};
    ASSERT_EQ(0, KvXCrypt_EncodeObject(p7, KVX_KIND_PKCS7, &der, 0, nullptr));
    kvtest::writeFile(token_.file("sig.p7"), take(der));
    // No detached content and no certificate file are passed, so both the data and the signer's
    // certificate must be inside the signature. The -noverify option skips only the check of the
    // certificate chain; the signature itself is still verified.
    const auto verified = openssl({"cms", "-verify", "-inform", "DER", "-in", token_.file("sig.p7"),
                                   "-noverify", "-out", token_.file("content.txt")});
    EXPECT_EQ(0, verified.status) << verified.out;
    EXPECT_EQ(data, kvtest::readFile(token_.file("content.txt")));
}

TEST_P(SignTest, RawSignatureVerifiesWithOpensslPkeyutl) {
    Handle key = privateKey(GetParam().label);
    ASSERT_TRUE(key);
    // Random bytes stand in for a hash. They must number 32, because pkeyutl with digest:sha256
    // refuses an input of another length.
    const Bytes digest = kvtest::randomBytes(32, 5);
    KvXCryptBlob sig{0, nullptr};
    ASSERT_EQ(0, KvXCrypt_PureSign(key.get(), digest.data(), digest.size(), 4, &sig));
    kvtest::writeFile(token_.file("digest.bin"), digest);
    kvtest::writeFile(token_.file("sig.bin"), take(sig));
    // With an RSA key, digest:sha256 makes openssl expect the SHA-256 DigestInfo around the
    // digest, so a signature over the bare 32 bytes would fail. The key file is a private key, but
    // verification uses only its public half.
    const auto verified =
        openssl({"pkeyutl", "-verify", "-inkey", keys().*GetParam().key, "-in", token_.file("digest.bin"),
                 "-sigfile", token_.file("sig.bin"), "-pkeyopt", "digest:sha256"});
    EXPECT_EQ(0, verified.status) << verified.out;
}

// Token failures reach the caller as the layer's code, not the library's generic one.
TEST_P(SignTest, TokenFailureCodeComesThroughTheExchangeSlot) {
    Handle key = privateKey(GetParam().label);
    ASSERT_TRUE(key);
    // The handle is fetched while logged in and the logout comes after it, so the failure arises
    // in the signing call and not in the lookup. PKCS#11 invalidates handles to private objects at
    // logout.
    ASSERT_EQ(0u, KvXP11_Logout(&session_));
    const Bytes digest = kvtest::randomBytes(32, 6);
    KvXCryptBlob sig{0, nullptr};
    EXPECT_EQ(9063, KvXCrypt_PureSign(key.get(), digest.data(), digest.size(), 4, &sig));
    // A failed signature leaves the blob as it was initialised, so there is nothing to free.
    EXPECT_EQ(nullptr, sig.data);
}

const KeyCase kKeys[] = {{"rsa", "rsa", &TestKeys::rsaCert, &TestKeys::rsaKey},
                         {"ec", "ec", &TestKeys::ecCert, &TestKeys::ecKey}};
// The name function makes the tests end in /rsa and /ec instead of /0 and /1. GoogleTest needs
// such names to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Keys, SignTest, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

TEST_F(BridgeTest, KeysByIdAndByCertificate) {
    // The hex text decodes to the bytes 0x0A, 0x1B, the id that SetUp gave to the RSA records.
    Handle byId = privateKey("0A1B", KVP11_FLAG_HEX_ID);
    ASSERT_TRUE(byId);
    Handle cert = decodeCert(keys().rsaCert);
    KvXCryptHandle* found = nullptr;
    // Here the certificate takes the place of a label or id. The pair check below then shows that
    // this search and the search by id reached the same key.
    ASSERT_EQ(0, KvXP11Crypt_FindPrivateKey(&session_, cert.get(), 0, &found));
    Handle foundOwner(found);
    // Both sign, and their public halves match the certificate.
    EXPECT_EQ(0, KvXCrypt_CheckKeyPair(byId.get(), found));
    KvXCryptHandle* pub = nullptr;
    ASSERT_EQ(0, KvXP11Crypt_GetPublicKey(&session_, "rsa", 0, &pub));
    Handle pubOwner(pub);
    EXPECT_EQ(KVX_KIND_PUBLIC_KEY, pub->kind);
    // The failing calls below reuse found only as an output. The key it pointed to belongs to
    // foundOwner, so overwriting the raw pointer loses nothing. An unknown label gives 9100, while
    // an empty text gives 5005.
    EXPECT_EQ(9100, KvXP11Crypt_GetPrivateKey(&session_, "absent", 0, &found));
    EXPECT_EQ(5005, KvXP11Crypt_GetPrivateKey(&session_, "", 0, &found));
    // Two characters would make one byte, but G is no hex digit, so the text is refused with 5009
    // as a format error and not reported as a missing key.
    EXPECT_EQ(5009, KvXP11Crypt_GetPrivateKey(&session_, "0G", KVP11_FLAG_HEX_ID, &found));
    // A certificate record is no key; the record loses its type data either way.
    KvXP11Object certRecord = named(KVP11_OBJ_CERTIFICATE, "rsa", false);
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &certRecord));
    EXPECT_EQ(5043, KvXP11Crypt_P11ToKeyHandle(&session_, &certRecord, 0, &found));
    // The conversion has consumed the type data even though it refused the record, which is why no
    // KvXP11_FreeObject follows.
    EXPECT_EQ(nullptr, certRecord.data);
}

TEST_F(BridgeTest, PrivateOperationsRunOnTheToken) {
    // RSA decryption of what openssl encrypted, through the library and CMS.
    kvtest::writeFile(token_.file("clear.txt"), "enveloped for the token's certificate");
    // The -binary option keeps openssl from rewriting line ends, so the decrypted content can be
    // compared byte for byte.
    ASSERT_EQ(0, openssl({"cms", "-encrypt", "-binary", "-aes256", "-in", token_.file("clear.txt"),
                          "-outform", "DER", "-out", token_.file("env.der"), keys().dir.file("rsa.crt")})
                     .status);
    Handle key = privateKey("rsa");
    ASSERT_TRUE(key);
    const Bytes env = kvtest::readFile(token_.file("env.der"));
    // d2i_CMS_ContentInfo moves the pointer it is given past the parsed bytes, so it gets a copy
    // and not the vector's own start.
    const unsigned char* p = env.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(env.size()));
    ASSERT_NE(nullptr, cms);
    BIO* out = BIO_new(BIO_s_mem());
    // The handle's object is an ordinary EVP_PKEY, so OpenSSL's own CMS code can use the token key
    // without knowing about PKCS#11. Without a certificate, CMS_decrypt tries the key on the
    // recipients in the message.
    EXPECT_EQ(1, CMS_decrypt(cms, static_cast<EVP_PKEY*>(key->object), nullptr, nullptr, out, CMS_BINARY));
    char* text = nullptr;
    // The pointer leads into the BIO's own buffer, which has no closing NUL. The string is
    // therefore built with the length n, and before BIO_free.
    const long n = BIO_get_mem_data(out, &text);
    EXPECT_EQ("enveloped for the token's certificate", std::string(text, n));
    BIO_free(out);
    CMS_ContentInfo_free(cms);

    // ECDH with the token key equals openssl's.
    Handle ec = privateKey("ec");
    ASSERT_TRUE(ec);
    // The peer's private key file is loaded, but only its public half counts as the peer of the
    // derivation. The openssl command below gets that half from peer.pub and uses the file copy of
    // the EC key, so both sides compute the same shared point.
    auto peer = loadKey(keys().dir.file("peer.pem"));
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(ec->object), nullptr);
    ASSERT_EQ(1, EVP_PKEY_derive_init(derive));
    ASSERT_EQ(1, EVP_PKEY_derive_set_peer(derive, peer.get()));
    unsigned char secret[64];
    // Holds the buffer's capacity on entry and the secret's length afterwards. For P-256 the
    // secret is the 32-byte x coordinate, so 64 bytes are enough, and the comparison uses only the
    // part that was written.
    size_t secretLength = sizeof secret;
    ASSERT_EQ(1, EVP_PKEY_derive(derive, secret, &secretLength));
    EVP_PKEY_CTX_free(derive);
    ASSERT_EQ(0, openssl({"pkeyutl", "-derive", "-inkey", keys().ecKey, "-peerkey",
                          keys().dir.file("peer.pub"), "-out", token_.file("secret.bin")})
                     .status);
    EXPECT_EQ(kvtest::readFile(token_.file("secret.bin")), Bytes(secret, secret + secretLength));
}

// PKCS#7 envelopes, PKCS#1 v1.5 and OAEP, whose content key only the token can open.
TEST_F(BridgeTest, Pkcs7EnvelopesOpenOnTheToken) {
    const std::string clear = "enveloped in PKCS#7 for the token's certificate";
    kvtest::writeFile(token_.file("clear.txt"), clear);
    const std::string in = token_.file("clear.txt"), recipient = keys().dir.file("rsa.crt");
    // smime wraps the content key with PKCS#1 v1.5 padding by default, which makes this the first
    // of the two padding cases.
    ASSERT_EQ(0, openssl({"smime", "-encrypt", "-binary", "-aes256", "-in", in, "-outform", "DER", "-out",
                          token_.file("pkcs1.der"), recipient})
                     .status);
    // The order of the arguments matters: each -keyopt applies to the -recip before it. Without
    // these options, cms too would use PKCS#1 v1.5 and the OAEP path would go untested.
    ASSERT_EQ(0, openssl({"cms", "-encrypt", "-binary", "-aes128", "-in", in, "-outform", "DER", "-out",
                          token_.file("oaep.der"), "-recip", recipient, "-keyopt", "rsa_padding_mode:oaep",
                          "-keyopt", "rsa_oaep_md:sha256"})
                     .status);
    Handle key = privateKey("rsa");
    ASSERT_TRUE(key);
    Handle cert = decodeCert(keys().rsaCert);
    // Returns the clear text, or "(refused)" when parsing or decryption fails, so one string
    // comparison covers both outcomes. Both free calls at the end accept null, which covers a
    // failed parse. The error queue is emptied so that an expected refusal does not show up in
    // later OpenSSL calls.
    auto open = [&](const char* file) {
        const Bytes der = kvtest::readFile(token_.file(file));
        const unsigned char* p = der.data();
        PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
        BIO* out = BIO_new(BIO_s_mem());
        std::string text = "(refused)";
        if (p7 && kvxCrypt_PKCS7_decrypt(p7, key.get(), static_cast<X509*>(cert->object), out, 0) == 1) {
            char* data = nullptr;
            const long n = BIO_get_mem_data(out, &data);
            text.assign(data, static_cast<std::size_t>(n));
        }
        BIO_free(out);
        PKCS7_free(p7);
        ERR_clear_error();
        return text;
    };
    EXPECT_EQ(clear, open("pkcs1.der"));
    EXPECT_EQ(clear, open("oaep.der"));
    // The same key handle and the same file worked just before, so the refusal below can only come
    // from the logout. A private key copied into software would still open the envelope.
    ASSERT_EQ(0u, KvXP11_Logout(&session_));
    EXPECT_EQ("(refused)", open("pkcs1.der"));
}

TEST_F(BridgeTest, SymmetricTokenHandleEncryptsTwice) {
    KvXCryptHandle* raw = nullptr;
    ASSERT_EQ(0, KvXP11Crypt_GetSymmetricKey(&session_, "aes", 5, 1, 0, &raw));
    Handle key(raw);
    CK_OBJECT_HANDLE object = 0;
    // The handle gives access to the PKCS#11 object behind it. Zero is the standard's invalid
    // handle, hence the check that the result is not 0.
    EXPECT_EQ(0, KvXP11Crypt_TransKeyToP11hKey(key.get(), &object));
    EXPECT_NE(0u, object);
    const Bytes iv(16, 0x31);
    // The length of 45 is no multiple of 16, so CBC has to pad: two whole blocks and 13 bytes
    // become three blocks, 48 bytes, with 3 bytes of padding.
    const Bytes data = kvtest::randomBytes(45, 8);
    // OpenSSL pads in software; the token runs the CBC blocks.
    EVP_CIPHER_CTX* soft = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(soft, EVP_aes_128_cbc(), nullptr, aesKey_.data(), iv.data());
    // Encryption adds at most one block, so 45 + 16 is enough room. The update writes a = 32 bytes
    // and the final step b = 16, and the vector is then cut to 48.
    Bytes expected(data.size() + 16);
    int a = 0, b = 0;
    EVP_EncryptUpdate(soft, expected.data(), &a, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(soft, expected.data() + a, &b);
    expected.resize(a + b);
    EVP_CIPHER_CTX_free(soft);
    // A second operation on the same handle starts afresh on the token.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, KvXCrypt_EncryptInit(key.get(), iv.data(), nullptr, 0, 0)) << round;
        Bytes out(data.size() + 32);
        int first = 0, last = 0;
        ASSERT_EQ(0, KvXCrypt_EncryptUpdate(key.get(), data.data(), data.size(), out.data(), &first, 0));
        // The final step gets no further input and writes behind the bytes of the update. The
        // split between first and last is left open; only their sum and the joined bytes are
        // compared.
        ASSERT_EQ(0, KvXCrypt_EncryptFinal(key.get(), nullptr, 0, out.data() + first, &last, 0));
        out.resize(first + last);
        EXPECT_EQ(expected, out) << round;
    }
    // raw is about to receive the CTR handle, so the CBC handle is released through its owner
    // first.
    key.reset();

    // CTR keeps its token operation open until the final step; one abandoned
    // half-way is ended by the next init instead of being continued.
    ASSERT_EQ(0, KvXP11Crypt_GetSymmetricKey(&session_, "aes", 5, 1, KVX_MODE_CTR, &raw));
    Handle ctr(raw);
    Bytes out(data.size() + 32);
    int first = 0, last = 0;
    ASSERT_EQ(0, KvXCrypt_EncryptInit(ctr.get(), iv.data(), nullptr, 0, 0));
    ASSERT_EQ(0, KvXCrypt_EncryptUpdate(ctr.get(), data.data(), 16, out.data(), &first, 0));
    // The second init comes after only 16 of the 45 bytes. If the token went on with the old
    // operation, the next update would use the key stream of the second block and differ from the
    // software result from its first byte. That update also writes from the start of out, over the
    // abandoned block.
    ASSERT_EQ(0, KvXCrypt_EncryptInit(ctr.get(), iv.data(), nullptr, 0, 0));
    ASSERT_EQ(0, KvXCrypt_EncryptUpdate(ctr.get(), data.data(), data.size(), out.data(), &first, 0));
    ASSERT_EQ(0, KvXCrypt_EncryptFinal(ctr.get(), nullptr, 0, out.data() + first, &last, 0));
    out.resize(first + last);
    // CTR is a stream mode without padding, so 45 bytes in give 45 bytes out. The software side
    // therefore needs no final step.
    Bytes ctrExpected(data.size());
    soft = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(soft, EVP_aes_128_ctr(), nullptr, aesKey_.data(), iv.data());
    EVP_EncryptUpdate(soft, ctrExpected.data(), &a, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(soft);
    EXPECT_EQ(ctrExpected, out);
    ctr.reset();
    // Each of these calls differs from the successful CBC call in one argument, 0x40 in place of 0
    // and then 3 in place of 5, so 5005 can be put down to that argument.
    EXPECT_EQ(5005, KvXP11Crypt_GetSymmetricKey(&session_, "aes", 5, 1, 0x40, &raw));
    EXPECT_EQ(5005, KvXP11Crypt_GetSymmetricKey(&session_, "aes", 3, 1, 0, &raw));
}

// Some tokens give CKA_EC_POINT as the bare point and others wrap it in a DER OCTET STRING. Both
// forms begin with 0x04, once as the mark of an uncompressed point and once as the DER tag, so the
// first byte alone cannot tell them apart.
TEST(BridgeKeys, EcPointFormsGiveOneKey) {
    auto ec = loadKey(keys().ecKey);
    const Bytes bare = ecPoint(ec.get());
    // An uncompressed P-256 point has 1 + 32 + 32 = 65 bytes, so the wrapped form starts 04 41 04.
    // One length byte is enough because DER needs a longer form only from 128 upwards.
    Bytes wrapped{0x04, static_cast<unsigned char>(bare.size())};
    wrapped.insert(wrapped.end(), bare.begin(), bare.end());
    // A zeroed session with no module behind it is enough, since a public key is built from the
    // record's values alone.
    KvXP11Session session{};
    Bytes encoded[2];
    int i = 0;
    // The order of the list fixes the indexes: encoded[0] comes from the bare point and encoded[1]
    // from the wrapped one.
    for (const Bytes& point : {bare, wrapped}) {
        KvXP11Object o = record(KVP11_OBJ_PUBLIC_KEY, "", false);
        auto* d = static_cast<KvXP11PublicKeyObject*>(o.data);
        d->keyType = CKK_EC;
        d->ecParams = bytes(p256Params());
        d->ecPoint = bytes(point);
        KvXCryptHandle* key = nullptr;
        ASSERT_EQ(0, KvXP11Crypt_P11ToKeyHandle(&session, &o, 0, &key));
        // The conversion takes the type data on success too, so the loop releases only the key and
        // the blob.
        EXPECT_EQ(nullptr, o.data);
        KvXCryptBlob out{0, nullptr};
        ASSERT_EQ(0, KvXCrypt_KeyEcPoint(key, &out));
        encoded[i++] = take(out);
        KvXCryptFreeHandle(key);
    }
    EXPECT_EQ(bare, encoded[0]);
    EXPECT_EQ(encoded[0], encoded[1]);
}

// pkcs11-spy between us and SoftHSM logs every call the token received.
TEST(BridgeSpy, SignatureIsMadeByTheToken) {
    // Uses its own token and context in place of the fixture's, because the module loaded here has
    // to be the spy.
    KalmoraRig::SoftHsmToken token;
    ASSERT_TRUE(token.ready()) << token.why();
    const std::string spyLog = token.file("spy.log");
    // The spy reads PKCS11SPY to find the real module and PKCS11SPY_OUTPUT for its log, so both
    // must be set before KvXP11_MTInit loads it.
    setenv("PKCS11SPY", KalmoraRig::SoftHsmToken::module(), 1);
    setenv("PKCS11SPY_OUTPUT", spyLog.c_str(), 1);
    KvXP11Context context{};
    {
#ifdef KVTEST_LSAN
        // pkcs11-spy allocates its own function lists and never frees them.
        __lsan::ScopedDisabler spyAllocations;
#endif
        // The inner block ends right after this call, so leak checking is off only while the spy
        // loads and stays on for the bridge's own allocations.
        ASSERT_EQ(
            0u, KvXP11_MTInit(&context,
                              KalmoraRig::besideProgram("/usr/lib/x86_64-linux-gnu/pkcs11-spy.so").c_str()));
    }
    ASSERT_TRUE(selectSlot(&context, token.options().label));
    KvXP11Session session{};
    ASSERT_EQ(0u, KvXP11_SessionOpen(&context, &session));
    ASSERT_EQ(0u, KvXP11_Login(&session, token.options().userPin.c_str()));
    ASSERT_EQ(0, writeAndFree(&session, rsaPrivate("spied", {7})));
    KvXCryptHandle* key = nullptr;
    ASSERT_EQ(0, KvXP11Crypt_GetPrivateKey(&session, "spied", 0, &key));
    const Bytes digest = kvtest::randomBytes(32, 11);
    KvXCryptBlob sig{0, nullptr};
    EXPECT_EQ(0, KvXCrypt_PureSign(key, digest.data(), digest.size(), 4, &sig));
    // A signature is as long as the RSA modulus, so 256 bytes match a 2048-bit key.
    EXPECT_EQ(256u, take(sig).size());
    // Released from the inside out: the key uses the session, and the session uses the context.
    // The log is read only after that, when the module has been finalised.
    KvXCryptFreeHandle(key);
    KvXP11_SessionClose(&session);
    KvXP11_Final(&context);
    // The variables belong to the whole process, so they are removed to keep later tests from
    // seeing them.
    unsetenv("PKCS11SPY");
    unsetenv("PKCS11SPY_OUTPUT");
    const std::string log = kvtest::readText(spyLog);
    EXPECT_NE(std::string::npos, log.find("C_SignInit"));
    EXPECT_NE(std::string::npos, log.find("C_Sign"));
    EXPECT_NE(std::string::npos, log.find("CKM_RSA_PKCS"));
}

}  // namespace
}  // namespace kvtoken

namespace kvtoken {
namespace {

// Turns the library's base64 text back into bytes so that openssl or a comparison can use it. A
// decoding failure is recorded, and the caller then goes on with whatever the blob holds.
Bytes unbase64(const std::string& text) {
    KvXCryptBlob out{0, nullptr};
    EXPECT_EQ(0, KvXCrypt_Decode(text.c_str(), text.size(), &out, nullptr));
    return take(out);
}

/* Every line of the text, the last too, ends with LF after at most 64 characters. */
bool base64Lines(const std::string& text) {
    // The test for empty text must come first, because back() on an empty string is undefined.
    if (text.empty() || text.back() != '\n') return false;
    std::size_t start = 0;
    // The length end - start leaves out the LF. For "abc\n" the first pass measures 3 and moves
    // start to 4, where find gives npos and the loop ends. A line of 65 characters fails, while an
    // empty line passes.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (end - start > 64) return false;
    return true;
}

using CertTest = BridgeTest;

TEST_F(CertTest, CertificatesStoredAndReadBack) {
    const std::string pem = kvtest::readText(keys().dir.file("ec.crt"));
    ASSERT_EQ(0, KvP11_WriteX509Cert(&session_, pem.c_str(), "stored", "id1", 0));
    // Writing the same certificate again under the same label and id is refused with 9101, so the
    // token keeps one copy.
    EXPECT_EQ(9101, KvP11_WriteX509Cert(&session_, pem.c_str(), "stored", "id1", 0));
    const Bytes der = kvtest::readFile(keys().ecCert);
    // The stored certificate is read once by its label and once by its id in hex: 69, 64, 31 are
    // the characters of "id1".
    for (auto [text, flags] : {std::pair<const char*, int>{"stored", 0}, {"696431", KVP11_FLAG_HEX_ID}}) {
        KvXCryptHandle* cert = nullptr;
        ASSERT_EQ(0, KvXP11Crypt_ReadCertificate(&session_, text, flags, &cert)) << text;
        KvXCryptBlob out{0, nullptr};
        ASSERT_EQ(0, KvXCrypt_EncodeObject(cert, KVX_KIND_CERT, &out, 0, nullptr));
        EXPECT_EQ(der, take(out)) << text;
        KvXCryptFreeHandle(cert);
    }
    char* text = nullptr;
    ASSERT_EQ(0, KvP11_ReadCertificate(&session_, "stored", 0, &text));
    EXPECT_TRUE(base64Lines(text));
    EXPECT_EQ(der, unbase64(text));
    KvCryptMemFree(text);

    // A trailer follows the stored certificate value as given.
    Handle cert = decodeCert(keys().rsaCert);
    // The call below gets no length for the trailer. The expected value shows that eight bytes are
    // taken and stored right behind the DER bytes of the certificate.
    const unsigned char trailer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(0, KvXP11Crypt_WriteCertificate(&session_, cert.get(), "trailed", nullptr, trailer, 0));
    KvXP11Object record{};
    ASSERT_EQ(0, KvXP11Crypt_ReadObject(&session_, "trailed", KVP11_OBJ_CERTIFICATE, 0, 0, &record));
    Bytes expected = kvtest::readFile(keys().rsaCert);
    expected.insert(expected.end(), trailer, trailer + 8);
    EXPECT_EQ(expected, bytesOf(static_cast<KvXP11CertObject*>(record.data)->value));
    KvXP11_FreeObject(&record);

    // Two certificates come from SetUp and two from this test, so the write refused above must not
    // have left a fifth. The list is released with the count that came with it.
    KvXP11Object* list = nullptr;
    CK_ULONG count = 0;
    ASSERT_EQ(0, KvXP11Crypt_ListCerts(&session_, 0, &list, &count));
    EXPECT_EQ(4u, count);  // rsa, ec, stored, trailed
    KvXP11_ReleaseObjectList(list, count);

    // Three hex digits do not pair up into bytes, so the text is refused before it can match an
    // object. The digits in the next call spell "trailed": 74 is t, 72 is r, 61 is a, and so on.
    EXPECT_EQ(5009,
              KvXP11Crypt_DeleteObjectEx(&session_, "747", 0, KVP11_OBJ_CERTIFICATE, 0, KVP11_FLAG_HEX_ID));
    EXPECT_EQ(0, KvXP11Crypt_DeleteObjectEx(&session_, "747261696C6564", 0, KVP11_OBJ_CERTIFICATE, 0,
                                            KVP11_FLAG_HEX_ID));
    EXPECT_EQ(0, KvXP11Crypt_DeleteObject(&session_, "stored", KVP11_OBJ_CERTIFICATE, 0, 0));
    // The second deletion finds nothing, which shows that the first one really removed the object.
    EXPECT_EQ(9100, KvXP11Crypt_DeleteObject(&session_, "stored", KVP11_OBJ_CERTIFICATE, 0, 0));
}

TEST_F(CertTest, SigningByLabelVerifiesWithOpenssl) {
    const Bytes data = kvtest::bytesOf("signed by label");
    char* p7 = nullptr;
    // Only the label "rsa" is given, so both the signer's certificate and the key have to be found
    // on the token. The result is base64 text that the caller must release with KvCryptMemFree.
    ASSERT_EQ(0,
              KvP11_Sign(&session_, "rsa", nullptr, data.data(), data.size(), KVX_SIGN_ATTRIBUTES, 4, &p7));
    EXPECT_TRUE(base64Lines(p7));
    kvtest::writeFile(token_.file("label.p7"), unbase64(p7));
    KvCryptMemFree(p7);
    const auto verified = openssl({"cms", "-verify", "-inform", "DER", "-in", token_.file("label.p7"),
                                   "-noverify", "-out", token_.file("label.txt")});
    EXPECT_EQ(0, verified.status) << verified.out;
    EXPECT_EQ(data, kvtest::readFile(token_.file("label.txt")));

    const std::string pem = kvtest::readText(keys().dir.file("ec.crt"));
    // Here the certificate comes from the caller as PEM text and only the key is looked up by
    // label. p7 can be used again because the earlier text was freed above.
    ASSERT_EQ(0, KvP11_SignByCertString(&session_, pem.c_str(), "ec", nullptr, data.data(), data.size(), 0, 4,
                                        &p7));
    KvCryptMemFree(p7);

    const Bytes digest = kvtest::randomBytes(32, 13);
    char* raw = nullptr;
    ASSERT_EQ(0, KvP11_PureSign(&session_, "rsa", digest.data(), digest.size(), 4, &raw));
    kvtest::writeFile(token_.file("digest.bin"), digest);
    kvtest::writeFile(token_.file("raw.sig"), unbase64(raw));
    KvCryptMemFree(raw);
    EXPECT_EQ(0, openssl({"pkeyutl", "-verify", "-inkey", keys().rsaKey, "-in", token_.file("digest.bin"),
                          "-sigfile", token_.file("raw.sig"), "-pkeyopt", "digest:sha256"})
                     .status);
}

// The X functions borrow the caller's record: it keeps its type data, which
// its own release frees exactly once, whatever the result.
TEST_F(CertTest, RecordFunctionsLeaveTheRecordToItsOwner) {
    KvXP11Object key = named(KVP11_OBJ_PRIVATE_KEY, "ec", true);
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &key));
    const Bytes digest = kvtest::randomBytes(32, 14);
    char* sig = nullptr;
    ASSERT_EQ(0, KvXP11Crypt_XPureSign(&session_, digest.data(), digest.size(), 4, &sig, key));
    EXPECT_TRUE(base64Lines(sig));
    kvtest::writeFile(token_.file("digest.bin"), digest);
    kvtest::writeFile(token_.file("ec.sig"), unbase64(sig));
    KvCryptMemFree(sig);
    EXPECT_EQ(0, openssl({"pkeyutl", "-verify", "-inkey", keys().ecKey, "-in", token_.file("digest.bin"),
                          "-sigfile", token_.file("ec.sig"), "-pkeyopt", "digest:sha256"})
                     .status);
    // The record must still hold its data, because the calls below sign with it again.
    ASSERT_NE(nullptr, key.data);

    Handle cert = decodeCert(keys().ecCert);
    char* p7 = nullptr;
    ASSERT_EQ(0, KvXP11Crypt_XSignData(&session_, cert.get(), digest.data(), digest.size(), 0, 4, key, &p7));
    KvCryptMemFree(p7);
    ASSERT_EQ(0u, KvXP11_Logout(&session_));
    // A PKCS#7 signature the token refuses gives the library's PKCS#7 code.
    const int refused =
        KvXP11Crypt_XSignData(&session_, cert.get(), digest.data(), digest.size(), 0, 4, key, &p7);
    // The exact code is left open, but it must be neither success nor 9063. The raw signature
    // below, made in the same logged-out state, does give 9063.
    EXPECT_NE(0, refused);
    EXPECT_NE(9063, refused);
    EXPECT_EQ(9063, KvXP11Crypt_XPureSign(&session_, digest.data(), digest.size(), 4, &sig, key));

    // A shallow copy that shares its data pointer with key, so only key is released at the end.
    KvXP11Object noHandle = key;
    noHandle.handle = 0;
    // The session is still logged out, yet the answer is 5005 and not the 9063 of the call before,
    // so the missing handle is noticed before the token is asked to sign.
    EXPECT_EQ(5005, KvXP11Crypt_XPureSign(&session_, digest.data(), digest.size(), 4, &sig, noHandle));
    KvXP11Object certRecord = named(KVP11_OBJ_CERTIFICATE, "ec", false);
    // Logged in again so that the 5043 below stems from the record's type and not from the
    // logged-out session.
    login();
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &certRecord));
    EXPECT_EQ(5043, KvXP11Crypt_XPureSign(&session_, digest.data(), digest.size(), 4, &sig, certRecord));
    // Unlike KvXP11Crypt_P11ToKeyHandle, this call leaves the data in a record it refuses, so the
    // test has to free it.
    EXPECT_NE(nullptr, certRecord.data);
    KvXP11_FreeObject(&certRecord);
    KvXP11_FreeObject(&key);
}

}  // namespace
}  // namespace kvtoken

namespace kvtoken {
namespace {

/* A certificate with a key of its own, made by openssl in the token folder. */
std::string makeCert(KalmoraRig::SoftHsmToken& token, const std::string& name, const std::string& extra,
                     const std::string& faked = "") {
    // The command is put together in three parts: an optional faketime prefix, the fixed request
    // and the extra options. faketime sets the clock that openssl sees, so "-days 1" counted from
    // 2020-01-01 gives a certificate that ran out long ago.
    std::vector<std::string> argv;
    if (!faked.empty()) argv = {"faketime", faked};
    const std::vector<std::string> req{"openssl",
                                       "req",
                                       "-x509",
                                       "-newkey",
                                       "ec",
                                       "-pkeyopt",
                                       "ec_paramgen_curve:P-256",
                                       "-nodes",
                                       "-keyout",
                                       token.file(name + ".key"),
                                       "-subj",
                                       "/CN=" + name,
                                       "-out",
                                       token.file(name + ".crt")};
    argv.insert(argv.end(), req.begin(), req.end());
    // Splits the options at white space, so no single option may contain a blank.
    std::istringstream words(extra);
    for (std::string word; words >> word;) argv.push_back(word);
    EXPECT_EQ(0, KalmoraRig::SoftHsmToken::run(argv).status) << name;
    return kvtest::readText(token.file(name + ".crt"));
}

using CertChoiceTest = BridgeTest;

TEST_F(CertChoiceTest, AcceptedCertificateJoinsItsPublicKey) {
    // Holds the same RSA key as the "rsa" record but under another label and id, which lets the
    // test see whose label and id the accepted certificate takes.
    ASSERT_EQ(0, writeAndFree(&session_, rsaPublic("joined", kvtest::bytesOf("AB"))));
    // Makes a PKCS#7 structure that carries only certificates, with no signature and no revocation
    // list, written as PEM by default.
    ASSERT_EQ(0, openssl({"crl2pkcs7", "-nocrl", "-certfile", keys().dir.file("rsa.crt"), "-out",
                          token_.file("certs.p7")})
                     .status);
    const std::string p7 = kvtest::readText(token_.file("certs.p7"));
    // The token's first public key with this key is "rsa"; remove it so "joined" matches.
    ASSERT_EQ(0, KvXP11Crypt_DeleteObject(&session_, "rsa", KVP11_OBJ_PUBLIC_KEY, 0, 0));
    ASSERT_EQ(0, KvP11_AcceptCert(&session_, p7.c_str(), nullptr, 0));
    KvXP11Object stored = named(KVP11_OBJ_CERTIFICATE, "joined", false);
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &stored));
    // Reading by label has already shown that the certificate took the name "joined"; this shows
    // that it took the id too. SetUp stored the same certificate as "rsa", so an equal value under
    // another label is no duplicate.
    EXPECT_EQ(kvtest::bytesOf("AB"), bytesOf(static_cast<KvXP11CertObject*>(stored.data)->id));
    KvXP11_FreeObject(&stored);
    EXPECT_EQ(0, KvP11_WriteP7Cert(&session_, p7.c_str(), "fromp7", nullptr, 0));

    // Deleting by certificate takes the key pair and the certificate of the label.
    const std::string pem = kvtest::readText(keys().dir.file("ec.crt"));
    EXPECT_EQ(0, KvXP11Crypt_DeleteCertificate(&session_, pem.c_str(), 0));
    KvXP11Object ecKey = named(KVP11_OBJ_PRIVATE_KEY, "ec", true);
    EXPECT_EQ(9100u, KvXP11_ReadObject(&session_, &ecKey));
    // The certificate's objects are gone by now, so a second deletion answers 5010 and not
    // success.
    EXPECT_EQ(5010, KvXP11Crypt_DeleteCertificate(&session_, pem.c_str(), 0));
}

TEST_F(CertChoiceTest, KeyUsageChoosesTheLatestAndExpiredOnesGo) {
    // This certificate and the next both allow digitalSignature and differ in lifetime, 10 days
    // against 20, so the choice between them rests on the end date.
    const std::string sooner = makeCert(token_, "sooner", "-days 10 -addext keyUsage=digitalSignature");
    const std::string later =
        makeCert(token_, "later", "-days 20 -addext keyUsage=digitalSignature,nonRepudiation");
    const std::string expired =
        makeCert(token_, "expired", "-days 1 -addext keyUsage=digitalSignature", "2020-01-01");
    for (auto [label, text] : {std::pair<const char*, const std::string*>{"sooner", &sooner},
                               {"later", &later},
                               {"expired", &expired}})
        ASSERT_EQ(0, KvP11_WriteX509Cert(&session_, text->c_str(), label, label, 0)) << label;
    // An equal notAfter does not replace the first.
    ASSERT_EQ(0, KvP11_WriteX509Cert(&session_, later.c_str(), "later-twin", "twin", 0));
    int index = -1;
    KvXP11Object* list = nullptr;
    CK_ULONG count = 0;
    // 0x80 is the digitalSignature bit of the X.509 key usage. The call returns the whole list
    // together with an index into it, so the index is checked before it is used.
    ASSERT_EQ(0, KvXP11Crypt_GetCertByKeyUsage(&session_, 0, 0x80, &index, &list, &count));
    ASSERT_GE(index, 0);
    EXPECT_STREQ("later", list[index].label);
    KvXP11_ReleaseObjectList(list, count);
    // No certificate has keyAgreement.
    EXPECT_EQ(0, KvXP11Crypt_GetCertByKeyUsage(&session_, 0, 0x08, &index, &list, &count));
    // No match counts as success with index -1. The list is still handed over and must be
    // released.
    EXPECT_EQ(-1, index);
    KvXP11_ReleaseObjectList(list, count);

    EXPECT_EQ(0, KvP11_DeleteExpiredCertificate(&session_, 0));
    KvXP11Object gone = named(KVP11_OBJ_CERTIFICATE, "expired", false);
    // The certificate from 2020 is gone, while "sooner", which has days left, must survive the
    // same call.
    EXPECT_EQ(9100u, KvXP11_ReadObject(&session_, &gone));
    KvXP11Object kept = named(KVP11_OBJ_CERTIFICATE, "sooner", false);
    EXPECT_EQ(0u, KvXP11_ReadObject(&session_, &kept));
    KvXP11_FreeObject(&kept);
}

}  // namespace
}  // namespace kvtoken
