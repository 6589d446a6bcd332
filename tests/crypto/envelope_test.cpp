/* CMS envelopes made here and opened by "openssl cms -decrypt", made by
 * openssl and opened here; sign-and-encrypt round trips; token refusals. */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "KvCryptCert.h"
#include "KvCryptEnvelope.h"
#include "KvCryptExchange.h"
#include "KvCryptKey.h"
#include "cert_fixtures.h"

using namespace kvtest;

namespace {

// 44 bytes, so AES-CBC pads it to 48, three blocks, and the last one is partly filled.
const Bytes kData = bytesOf("envelope content, more than one block of it\n");

// Key and self-signed certificate pairs for an RSA, an EC and an Ed25519 recipient, all in one
// directory, plus one envelope made by openssl. Each key comes before its certificate, which is
// signed with it, and data.bin must exist before the cms command reads it.
struct Parties {
    TempDir dir;
    Parties() {
        makeKey(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        makeSelfSigned(dir, "rsa", "/CN=RSA Recipient", "", dir.file("rsa.key"));
        makeKey(dir, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        makeSelfSigned(dir, "ec", "/CN=EC Recipient", "", dir.file("ec.key"));
        makeKey(dir, "ed", "-algorithm ED25519");
        makeSelfSigned(dir, "ed", "/CN=Ed Recipient", "", dir.file("ed.key"));
        writeFile(dir.file("data.bin"), kData);
        // An EXPECT, because googletest's ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(
            openssl(dir,
                    "cms -encrypt -binary -aes256 -in data.bin -outform DER -out oaep.der -recip rsa.pem "
                    "-keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256"));
    }
    // Loads the file anew on each call, so each test owns its handles and cannot disturb another
    // test through them.
    Handle cert(const std::string& name) const { return load(KVX_KIND_CERT, dir.file(name + ".pem")); }
    Handle key(const std::string& name) const { return load(KVX_KIND_PRIVATE_KEY, dir.file(name + ".key")); }
};
// The keys are generated once, on first use, and shared by the whole run. The object is not
// deleted, so the paths inside it stay valid until the process ends.
const Parties& parties() {
    static Parties* made = new Parties();
    return *made;
}

// Encrypts kData for the given recipients. An empty key is passed as null, which leaves the
// content key to the library. The output is assigned only on success, so after a refusal it still
// holds the previous envelope.
int encrypt(std::initializer_list<KvXCryptHandle*> recipients, int envelopeFlags, int transportFlags,
            Bytes* out, const Bytes& key = Bytes()) {
    std::vector<KvXCryptHandle*> list(recipients);
    KvXCryptBlob blob = {0, nullptr};
    const int rc = KvXCrypt_Encrypt(list.data(), static_cast<int>(list.size()), kData.data(), kData.size(),
                                    key.empty() ? nullptr : key.data(), key.size(), envelopeFlags,
                                    transportFlags, &blob);
    if (rc == 0) *out = take(blob);
    return rc;
}

// Returns openssl's structural dump of the envelope. It writes env.der in the given directory, the
// same name opensslDecrypt uses, so each call replaces the file of the last.
std::string printed(const TempDir& dir, const Bytes& envelope) {
    writeFile(dir.file("env.der"), envelope);
    return capture("openssl cms -cmsout -print -noout -inform DER -in " + quoted(dir.file("env.der")));
}

/* openssl's view of the plaintext for one recipient. */
Bytes opensslDecrypt(const TempDir& dir, const Bytes& envelope, const std::string& who) {
    writeFile(dir.file("env.der"), envelope);
    // Single DES lives in OpenSSL's legacy provider. Naming any provider turns off the automatic
    // loading of the default one, so both have to be listed. A failed run returns empty bytes,
    // which can never equal kData.
    if (!run("openssl cms -decrypt -provider legacy -provider default -binary -inform DER -in " +
             quoted(dir.file("env.der")) + " -recip " + quoted(parties().dir.file(who + ".pem")) +
             " -inkey " + quoted(parties().dir.file(who + ".key")) + " -out " +
             quoted(dir.file("plain.bin")) + " 2>/dev/null"))
        return Bytes();
    return readFile(dir.file("plain.bin"));
}

TEST(Envelope, OaepSha256Aes256ReadByOpenssl) {
    Handle rsa = parties().cert("rsa");
    Bytes envelope;
    // The transport flags 0x44 select OAEP with SHA-256 and MGF1 in place of the default key
    // transport, as the dump confirms below.
    ASSERT_EQ(encrypt({rsa.get()}, KVX_CIPHER_AES256, 0x44, &envelope), 0);
    TempDir dir;
    const std::string shown = printed(dir, envelope);
    EXPECT_NE(shown.find("rsaesOaep"), std::string::npos) << shown;
    EXPECT_NE(shown.find("aes-256-cbc"), std::string::npos) << shown;
    EXPECT_GE(static_cast<int>(std::count(shown.begin(), shown.end(), '\n')), 1);
    EXPECT_NE(shown.find("sha256"), std::string::npos) << shown;
    EXPECT_NE(shown.find("mgf1"), std::string::npos) << shown;
    EXPECT_EQ(opensslDecrypt(dir, envelope, "rsa"), kData);

    Handle key = parties().key("rsa");
    KvXCryptBlob plain = {0, nullptr};
    ASSERT_EQ(KvXCrypt_Decrypt(rsa.get(), key.get(), envelope.data(), envelope.size(), 0, &plain), 0);
    ASSERT_EQ(plain.length, kData.size());
    // The library puts a zero byte after the plaintext in a buffer it allocates and does not count
    // it in the length.
    EXPECT_EQ(plain.data[plain.length], 0);
    EXPECT_EQ(take(plain), kData);
}

struct CipherCase {
    const char* name;
    int id;
    const char* shown; /* null: refused with 5004 */
};
class EnvelopeCipher : public ::testing::TestWithParam<CipherCase> {};

// The id is passed as the whole envelope flags value, and only its low byte picks the cipher:
// 0x1007 acts as 7, AES-256. Each accepted cipher must both show in the dump and decrypt with
// openssl.
TEST_P(EnvelopeCipher, ChosenByLowByte) {
    Handle rsa = parties().cert("rsa");
    Bytes envelope;
    const int rc = encrypt({rsa.get()}, GetParam().id, 0, &envelope);
    if (!GetParam().shown) {
        EXPECT_EQ(rc, 5004);
        return;
    }
    ASSERT_EQ(rc, 0);
    TempDir dir;
    EXPECT_NE(printed(dir, envelope).find(GetParam().shown), std::string::npos);
    EXPECT_EQ(opensslDecrypt(dir, envelope, "rsa"), kData);
}

// Ids 0 and 5 both mean AES-128, while 3, 4 and 8 are refused and not replaced by a default.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeCipher,
    ::testing::Values(CipherCase{"aes128", 0, "aes-128-cbc"}, CipherCase{"aes128 alias", 5, "aes-128-cbc"},
                      CipherCase{"des", 1, "des-cbc"}, CipherCase{"des3", 2, "des-ede3-cbc"},
                      CipherCase{"aes192", 6, "aes-192-cbc"}, CipherCase{"id3", 3, nullptr},
                      CipherCase{"rc4 id", 4, nullptr}, CipherCase{"id8", 8, nullptr},
                      CipherCase{"high bits ignored", 0x1007, "aes-256-cbc"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "aes128 alias" becomes
        // aes128_alias.
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(Envelope, DetachedCarriesNoContent) {
    Handle rsa = parties().cert("rsa");
    Bytes attached, detached;
    // The 0x4000 bit leaves the ciphertext out of the envelope while the recipient information
    // stays.
    ASSERT_EQ(encrypt({rsa.get()}, KVX_CIPHER_AES128 | 0x4000, 0, &detached), 0);
    ASSERT_EQ(encrypt({rsa.get()}, KVX_CIPHER_AES128, 0, &attached), 0);
    TempDir dir;
    EXPECT_NE(printed(dir, detached).find("encryptedContent: <ABSENT>"), std::string::npos);
    EXPECT_EQ(printed(dir, attached).find("encryptedContent: <ABSENT>"), std::string::npos);
    // Rearranged, the attached form must be more than 28 bytes longer. The 44 bytes of content
    // become 48 of ciphertext, so leaving them out clears that margin.
    EXPECT_LT(detached.size() + kData.size(), attached.size() + 16);
}

TEST(Envelope, RsaAndEcRecipientsEachOpenIt) {
    Handle rsa = parties().cert("rsa");
    Handle ec = parties().cert("ec");
    Handle ed = parties().cert("ed");
    Bytes envelope;
    // The Ed25519 recipient cannot be served by CMS and is left out.
    ASSERT_EQ(encrypt({rsa.get(), ed.get(), ec.get()}, KVX_CIPHER_AES128, KVX_HASH_SHA256, &envelope), 0);
    TempDir dir;
    const std::string shown = printed(dir, envelope);
    // The hash in the transport flags becomes the key derivation hash of the EC key agreement.
    EXPECT_NE(shown.find("dhSinglePass-stdDH-sha256kdf-scheme"), std::string::npos) << shown;
    EXPECT_EQ(opensslDecrypt(dir, envelope, "rsa"), kData);
    EXPECT_EQ(opensslDecrypt(dir, envelope, "ec"), kData);
    for (const char* who : {"rsa", "ec"}) {
        Handle key = parties().key(who);
        KvXCryptBlob plain = {0, nullptr};
        // No certificate is passed, so the private key alone has to lead to its own recipient
        // entry among the two.
        ASSERT_EQ(KvXCrypt_Decrypt(nullptr, key.get(), envelope.data(), envelope.size(), 0, &plain), 0)
            << who;
        EXPECT_EQ(take(plain), kData);
    }
}

TEST(Envelope, NoRecipientAddedIsRefused) {
    Handle ed = parties().cert("ed");
    Bytes envelope;
    // The only recipient is skipped, which leaves none, and the answer is the same 5063 as for an
    // empty list.
    EXPECT_EQ(encrypt({ed.get()}, KVX_CIPHER_AES128, 0, &envelope), 5063);
    EXPECT_EQ(encrypt({}, KVX_CIPHER_AES128, 0, &envelope), 5063);
    Handle key = parties().key("rsa");
    // A private key handle where a certificate belongs is an error, 5006, and is not skipped the
    // way an unsupported certificate is.
    EXPECT_EQ(encrypt({key.get()}, KVX_CIPHER_AES128, 0, &envelope), 5006);
    EXPECT_EQ(KvXCrypt_Encrypt(nullptr, 0, kData.data(), kData.size(), nullptr, 0, 0, 0, nullptr), 5005);
}

TEST(Envelope, PresetContentKey) {
    Handle rsa = parties().cert("rsa");
    Handle key = parties().key("rsa");
    // AES-128 takes a 16-byte key. The value is kept so that it can be compared with the key
    // recovered from the envelope.
    const Bytes cek = randomBytes(16, 7);
    Bytes envelope;
    ASSERT_EQ(encrypt({rsa.get()}, KVX_CIPHER_AES128, 0, &envelope, cek), 0);
    unsigned char* found = nullptr;
    const EVP_CIPHER* cipher = nullptr;
    // Recovers the content key and the cipher instead of the plaintext. No key length is returned,
    // so it has to come from the cipher, here 16 bytes for AES-128.
    ASSERT_EQ(KvXCrypt_ParseEnvelopedData(rsa.get(), key.get(), envelope.data(), envelope.size(), 0, &found,
                                          &cipher),
              0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Bytes(found, found + 16), cek);
    // This buffer is released with std::free, not with KvCryptMemFree or a blob call.
    std::free(found);
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(EVP_CIPHER_get_nid(cipher), NID_aes_128_cbc);
    TempDir dir;
    EXPECT_EQ(opensslDecrypt(dir, envelope, "rsa"), kData);
    // A key of 24 bytes does not fit AES-128 and is refused, neither cut down nor answered with
    // another cipher.
    EXPECT_EQ(encrypt({rsa.get()}, KVX_CIPHER_AES128, 0, &envelope, randomBytes(24, 8)), 5063);
    // With a key-agreement recipient too, and the envelope version that asks for.
    Handle ec = parties().cert("ec");
    ASSERT_EQ(
        encrypt({ec.get(), rsa.get()}, KVX_CIPHER_AES256, KVX_HASH_SHA384, &envelope, randomBytes(32, 9)), 0);
    // A key-agreement recipient has a non-zero version of its own, and CMS then requires version 2
    // for the envelope.
    EXPECT_NE(printed(dir, envelope).find("version: 2"), std::string::npos);
    EXPECT_EQ(opensslDecrypt(dir, envelope, "ec"), kData);
    EXPECT_EQ(opensslDecrypt(dir, envelope, "rsa"), kData);
}

TEST(Envelope, DecryptRefusals) {
    Handle rsa = parties().cert("rsa");
    Handle ec = parties().cert("ec");
    Handle rsaKey = parties().key("rsa");
    Handle ecKey = parties().key("ec");
    Bytes envelope;
    ASSERT_EQ(encrypt({rsa.get()}, KVX_CIPHER_AES128, 0, &envelope), 0);
    KvXCryptBlob plain = {0, nullptr};
    // The certificate and the key do not belong together, which gives 5060. Below, a matching EC
    // pair that is not among the recipients gives 5064.
    EXPECT_EQ(KvXCrypt_Decrypt(ec.get(), rsaKey.get(), envelope.data(), envelope.size(), 0, &plain), 5060);
    const Bytes garbage = bytesOf("not an envelope");
    EXPECT_EQ(KvXCrypt_Decrypt(nullptr, rsaKey.get(), garbage.data(), garbage.size(), 0, &plain), 5042);
    EXPECT_EQ(KvXCrypt_Decrypt(ec.get(), ecKey.get(), envelope.data(), envelope.size(), 0, &plain), 5064);
    EXPECT_EQ(KvXCrypt_Decrypt(nullptr, rsa.get(), envelope.data(), envelope.size(), 0, &plain), 5006);
    EXPECT_EQ(KvXCrypt_Decrypt(nullptr, rsaKey.get(), envelope.data(), envelope.size(), 0, nullptr), 5005);
    unsigned char small[4];
    KvXCryptBlob shortBlob = {4, small};
    EXPECT_EQ(KvXCrypt_Decrypt(rsa.get(), rsaKey.get(), envelope.data(), envelope.size(), 0, &shortBlob),
              5003);
    // The refusal reports the needed size, 44, so a caller can retry with a buffer large enough.
    EXPECT_EQ(shortBlob.length, kData.size());
    // The earlier refusals shared this blob, and none of them left an allocation in it.
    EXPECT_EQ(plain.data, nullptr);
}

TEST(Envelope, OpensslOaepEnvelopeOpensHere) {
    const Bytes envelope = readFile(parties().dir.file("oaep.der"));
    Handle key = parties().key("rsa");
    KvXCryptBlob plain = {0, nullptr};
    // Nothing in the call mentions OAEP or its hash, so they must be read from the envelope.
    ASSERT_EQ(KvXCrypt_Decrypt(nullptr, key.get(), envelope.data(), envelope.size(), 0, &plain), 0);
    EXPECT_EQ(take(plain), kData);
}

/* A token key whose decryption the token refuses: its code reaches the caller. */
int refusingDecrypt(int, const unsigned char*, unsigned char*, RSA* rsa, int) {
    // The -1 returned to OpenSSL can only say that the operation failed. The code itself travels
    // in the exchange record tied to this RSA key, from which KvXCrypt_Decrypt takes its result.
    kvxCryptExchangeSetResult(kvxCryptExchangeRSA(rsa), 9010);
    return -1;
}

TEST(Envelope, TokenRefusalCodeIsReturned) {
    Handle rsa = parties().cert("rsa");
    Handle software = parties().key("rsa");
    Bytes envelope;
    ASSERT_EQ(encrypt({rsa.get()}, KVX_CIPHER_AES128, 0, &envelope), 0);
    // Copies the software method and replaces only private decryption, so all other RSA operations
    // keep working.
    RSA_METHOD* method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set_priv_dec(method, refusingDecrypt);
    // Works on a duplicate, so that setting the refusing method does not change the key inside the
    // software handle.
    RSA* token = RSAPrivateKey_dup(EVP_PKEY_get0_RSA(static_cast<EVP_PKEY*>(software->object)));
    RSA_set_method(token, method);
    EVP_PKEY* pkey = EVP_PKEY_new();
    // Ownership of the RSA key passes to pkey here, so token must not be freed on its own.
    EVP_PKEY_assign_RSA(pkey, token);
    KvXCryptHandle* handle = nullptr;
    // Builds the private key handle directly from the EVP_PKEY and the library's RSA method
    // tables, since this key does not come from a file.
    ASSERT_EQ(kvxCryptCreateHandle(&handle, KVX_KIND_PRIVATE_KEY, pkey, kvxCryptASN1PrivateKeyMethod(),
                                   const_cast<KvXCryptKeyMethod*>(kvxCryptRSAPriMethod())),
              0);
    Handle owned(handle);
    KvXCryptBlob plain = {0, nullptr};
    // 9010 must arrive unchanged, not turned into one of the library's own decryption codes.
    EXPECT_EQ(KvXCrypt_Decrypt(rsa.get(), handle, envelope.data(), envelope.size(), 0, &plain), 9010);
    // The handle goes first because freeing the RSA key inside it still calls through the method
    // table, which is released next.
    owned.reset();
    RSA_meth_free(method);
}

TEST(SignAndEncrypt, RoundTripWithSignerCertificate) {
    Handle signerCert = parties().cert("ec");
    Handle signerKey = parties().key("ec");
    Handle recipient = parties().cert("rsa");
    Handle recipientKey = parties().key("rsa");
    // The second set contains 0x4000, which makes KvXCrypt_Encrypt drop the content. Here the
    // plaintext must still come back from the returned bytes alone.
    for (int flags : {KVX_CIPHER_AES256 | 0x400, KVX_CIPHER_AES256 | 0x4000 | 0x100}) {
        KvXCryptBlob envelope = {0, nullptr};
        ASSERT_EQ(KvXCrypt_SignAndEncrypt(signerCert.get(), signerKey.get(), recipient.get(), nullptr,
                                          kData.data(), kData.size(), flags, KVX_HASH_SHA256, &envelope),
                  0);
        const Bytes bytes = take(envelope);
        KvXCryptBlob content = {0, nullptr};
        KvXCryptHandle* signer = nullptr;
        // Only the recipient's pair is supplied, so the signer certificate handed back has to come
        // out of the message itself.
        ASSERT_EQ(KvXCrypt_DecryptAndVerify(nullptr, recipient.get(), recipientKey.get(), bytes.data(),
                                            bytes.size(), 0, 0, &content, &signer),
                  0);
        // The signer is a new handle that the caller must release, so it gets an owner before the
        // checks that can leave the test.
        Handle signerOwner(signer);
        EXPECT_EQ(take(content), kData);
        ASSERT_NE(signer, nullptr);
        char* subject = nullptr;
        ASSERT_EQ(KvXCrypt_CertGetSubject(signer, 0, &subject), 0);
        EXPECT_STREQ(subject, "CN=EC Recipient");
        KvCryptMemFree(subject);
    }
    // A wrong recipient key stops at the decryption.
    KvXCryptBlob envelope = {0, nullptr};
    ASSERT_EQ(
        KvXCrypt_SignAndEncrypt(signerCert.get(), signerKey.get(), recipient.get(), nullptr, kData.data(),
                                kData.size(), KVX_CIPHER_AES128, KVX_HASH_SHA256, &envelope),
        0);
    const Bytes bytes = take(envelope);
    KvXCryptBlob content = {0, nullptr};
    KvXCryptHandle* signer = reinterpret_cast<KvXCryptHandle*>(0x1);
    // The signer's EC key does not match the RSA recipient certificate, so this ends with the same
    // 5060 as the mismatched pair in DecryptRefusals, before any signature is looked at.
    EXPECT_EQ(KvXCrypt_DecryptAndVerify(nullptr, recipient.get(), signerKey.get(), bytes.data(), bytes.size(),
                                        0, 0, &content, &signer),
              5060);
}

}  // namespace
