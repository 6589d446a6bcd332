// Token crypto through the layer: digests, one-shot operations, ECDH and
// streaming ciphers, cross-checked with OpenSSL.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "TokenKeys.h"

namespace kvtoken {
namespace {

/* OpenSSL's result for the same cipher, key and IV. */
Bytes softwareCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                     bool padding, Bytes* tag = nullptr, const Bytes& aad = {}) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Initialisation takes two calls. This one picks the cipher alone, because the GCM IV length
    // has to be set before the IV itself is handed over. The second call passes a null cipher and
    // so keeps this choice.
    EVP_EncryptInit_ex(context, cipher, nullptr, nullptr, nullptr);
    // A non-null tag also marks the call as GCM. CBC and CTR callers leave it null and skip this
    // control.
    if (tag) EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    // With padding off, CBC input must be a multiple of 16 bytes or the final step fails. CTR and
    // GCM are not affected by the setting.
    EVP_CIPHER_CTX_set_padding(context, padding);
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    // A null output buffer feeds the bytes in as additional authenticated data. This must come
    // before the plaintext. The count left in n is overwritten by the next update.
    if (!aad.empty()) EVP_EncryptUpdate(context, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(context, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(context, out.data() + n, &m);
    out.resize(n + m);
    // The tag exists only after the final step, so it is fetched here, before the context is
    // freed.
    if (tag) {
        tag->resize(16);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
    }
    EVP_CIPHER_CTX_free(context);
    return out;
}

// Logs in and puts one AES key of known value on the token under the label "aes". Tests name the
// key by label, and aesKey_ lets OpenSSL repeat the operation in software.
class CryptoTest : public TokenTest {
  protected:
    void SetUp() override {
        TokenTest::SetUp();
        login();
        aesKey_ = Bytes(16);
        RAND_bytes(aesKey_.data(), 16);
        KvXP11Object aes = record(KVP11_OBJ_AES, "aes", true);
        // The cast has to fit the record's type: an AES record carries a KvXP11SecretKeyObject.
        static_cast<KvXP11SecretKeyObject*>(aes.data)->value = bytes(aesKey_);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
        // key.
        ASSERT_EQ(0, KvXP11_WriteObject(&session_, &aes, KVP11_KEY_EXTRACTABLE));
        KvXP11_FreeObject(&aes);
    }
    /* A secret-key record by label, with an IV for the mechanism. */
    KvXP11Object aesRecord(const Bytes& iv) {
        // The record has the label and the IV but is given no key value, since the key is already
        // on the token. The caller frees it.
        KvXP11Object o = record(KVP11_OBJ_AES, "aes", true);
        static_cast<KvXP11SecretKeyObject*>(o.data)->iv = bytes(iv);
        return o;
    }
    // 16 bytes long, which is why the software side uses the AES-128 ciphers. Another length needs
    // other ciphers there.
    Bytes aesKey_;
};

TEST_F(CryptoTest, DigestOnTheToken) {
    const Bytes data = kvtest::bytesOf("digest me on the token");
    ASSERT_EQ(0u, KvXP11_DigestInit(&session_, KVP11_HASH_SHA256));
    ASSERT_EQ(0u, KvXP11_DigestUpdate(&session_, data.data(), data.size()));
    unsigned char digest[64];
    // Goes in as the room in the buffer, 64, and comes back as the digest length. The comparison
    // below takes in that length, so anything but 32 bytes fails.
    CK_ULONG length = sizeof digest;
    ASSERT_EQ(0u, KvXP11_DigestFinal(&session_, digest, &length));
    unsigned char expected[32];
    unsigned int expectedLength = 0;
    EVP_Digest(data.data(), data.size(), expected, &expectedLength, EVP_sha256(), nullptr);
    EXPECT_EQ(Bytes(expected, expected + 32), Bytes(digest, digest + length));
    // Both algorithm numbers are refused at init, so no update or final call follows.
    EXPECT_EQ(9023u, KvXP11_DigestInit(&session_, 255));
    EXPECT_EQ(9023u, KvXP11_DigestInit(&session_, 262));
}

TEST_F(CryptoTest, OneShotSignAndDecryptWithRsa) {
    ASSERT_EQ(0, writeAndFree(&session_, rsaPrivate("rsa", {1})));
    ASSERT_EQ(0, writeAndFree(&session_, certificate(keys().rsaCert, "rsa", {1})));
    KvXP11Object key = named(KVP11_OBJ_PRIVATE_KEY, "rsa", true);
    // The token's RSA operation pads its input but does not hash it, so the DigestInfo is built
    // here: 19 header bytes plus 32 digest bytes, 51 in all. The digest can be any fill, because
    // openssl compares it with the same input file.
    Bytes digestInfo = kvtest::fromHex("3031300d060960864801650304020105000420");
    digestInfo.insert(digestInfo.end(), 32, 0x5C);
    unsigned char signature[256];
    CK_ULONG length = 0;
    // A null buffer asks for the length.
    ASSERT_EQ(0u, KvXP11_Encrypt(&session_, &key, digestInfo.data(), digestInfo.size(), nullptr, &length, 0));
    EXPECT_EQ(256u, length);
    // The query left 256 in length, and that now serves as the capacity of signature.
    ASSERT_EQ(0u,
              KvXP11_Encrypt(&session_, &key, digestInfo.data(), digestInfo.size(), signature, &length, 0));
    // The record started with a label and no handle; the call found the key and stored its handle.
    EXPECT_NE(0u, key.handle);
    // openssl checks the PKCS#1 signature of the DigestInfo.
    kvtest::writeFile(token_.file("in.bin"), digestInfo);
    kvtest::writeFile(token_.file("sig.bin"), Bytes(signature, signature + length));
    EXPECT_EQ(0, KalmoraRig::SoftHsmToken::run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                                keys().dir.file("rsa.pub"), "-in", token_.file("in.bin"),
                                                "-sigfile", token_.file("sig.bin")})
                     .status);
    // Decryption of what openssl encrypted to the key.
    kvtest::writeFile(token_.file("clear.bin"), "for the token only");
    ASSERT_EQ(0, KalmoraRig::SoftHsmToken::run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                                keys().dir.file("rsa.pub"), "-in", token_.file("clear.bin"),
                                                "-out", token_.file("enc.bin")})
                     .status);
    const Bytes encrypted = kvtest::readFile(token_.file("enc.bin"));
    unsigned char clear[256];
    // Capacity on the way in, 256; plaintext length on the way out, 18 for this text.
    CK_ULONG clearLength = sizeof clear;
    ASSERT_EQ(0u,
              KvXP11_Decrypt(&session_, &key, encrypted.data(), encrypted.size(), clear, &clearLength, 9));
    EXPECT_EQ(kvtest::bytesOf("for the token only"), Bytes(clear, clear + clearLength));
    KvXP11_FreeObject(&key);

    KvXP11Object cert = named(KVP11_OBJ_CERTIFICATE, "rsa", false);
    // A certificate labelled "rsa" does exist on the token, so 9023 rejects the type of the record
    // and is not a failed lookup, which gives 9100.
    EXPECT_EQ(9023u, KvXP11_Encrypt(&session_, &cert, clear, 1, signature, &length, 0));
    EXPECT_EQ(9023u, KvXP11_Decrypt(&session_, &cert, clear, 1, signature, &length, 0));
    ASSERT_EQ(0u, KvXP11_Logout(&session_));
    KvXP11Object again = named(KVP11_OBJ_PRIVATE_KEY, "rsa", true);
    // After logout the call stops with 9063, and the handle checked below is still 0.
    EXPECT_EQ(9063u,
              KvXP11_Encrypt(&session_, &again, digestInfo.data(), digestInfo.size(), signature, &length, 0));
    EXPECT_EQ(0u, again.handle);
}

TEST_F(CryptoTest, EcdhEqualsOpenssl) {
    ASSERT_EQ(0, writeAndFree(&session_, ecPublic("ec", {2})));
    // PKCS#11 allows ECDH only with a key marked for derivation, hence the flag.
    ASSERT_EQ(0, writeAndFree(&session_, ecPrivate("ec", {2}), KVP11_KEY_DERIVE));
    auto peer = loadKey(keys().dir.file("peer.pem"));
    const Bytes point = ecPoint(peer.get());
    KvXP11Object key = named(KVP11_OBJ_PRIVATE_KEY, "ec", true);
    // The P-256 shared secret is the x coordinate of the resulting point, 32 bytes.
    unsigned char secret[32];
    ASSERT_EQ(0u, KvXP11_ECDHComputeKey(&session_, &key, point.data(), point.size(), nullptr, 0, 0, secret,
                                        nullptr));
    // The same private key and the same peer, computed in software. The token was given the peer's
    // point, openssl gets its public key file.
    KalmoraRig::SoftHsmToken::Result derived =
        KalmoraRig::SoftHsmToken::run({"openssl", "pkeyutl", "-derive", "-inkey", keys().ecKey, "-peerkey",
                                       keys().dir.file("peer.pub"), "-out", token_.file("secret.bin")});
    ASSERT_EQ(0, derived.status) << derived.out;
    EXPECT_EQ(kvtest::readFile(token_.file("secret.bin")), Bytes(secret, secret + 32));
    // A point too long for the public-data field is refused, not copied.
    const Bytes huge(255, 0x04);
    EXPECT_EQ(9006u, KvXP11_ECDHComputeKey(&session_, &key, huge.data(), huge.size(), nullptr, 0, 0, secret,
                                           nullptr));
    KvXP11_FreeObject(&key);
}

TEST_F(CryptoTest, StreamingCbcEqualsOpenssl) {
    const Bytes iv(16, 0x07);
    // Four AES blocks. The halves of 32 bytes passed below end on a block boundary.
    const Bytes data = kvtest::randomBytes(64, 3);
    KvXP11Object key = aesRecord(iv);
    ASSERT_EQ(0u, KvXP11_EncryptInit(&session_, KVP11_MODE_AES_CBC | 0x1000, &key, nullptr, 0));
    Bytes out(96);
    // Each length goes in as the room left and comes back as the bytes written. If the first call
    // writes 32, the second starts at offset 32 with 96 - 32 = 64 bytes of room.
    CK_ULONG first = out.size();
    ASSERT_EQ(0u, KvXP11_EncryptUpdate(&session_, data.data(), 32, out.data(), &first));
    CK_ULONG second = out.size() - first;
    ASSERT_EQ(0u, KvXP11_EncryptUpdate(&session_, data.data() + 32, 32, out.data() + first, &second));
    CK_ULONG last = out.size() - first - second;
    ASSERT_EQ(0u, KvXP11_EncryptFinal(&session_, out.data() + first + second, &last));
    out.resize(first + second + last);
    // The software side runs without padding, so 64 bytes in must give exactly 64 bytes out.
    EXPECT_EQ(softwareCipher(EVP_aes_128_cbc(), aesKey_, iv, data, false), out);

    // A second operation while one is still open is refused by the module.
    ASSERT_EQ(0u, KvXP11_EncryptInit(&session_, KVP11_MODE_AES_ECB, &key, nullptr, 0));
    EXPECT_EQ(9037u, KvXP11_EncryptInit(&session_, KVP11_MODE_AES_ECB, &key, nullptr, 0));
    // The one-shot call finishes the open operation.
    CK_ULONG oneShot = out.size();
    EXPECT_EQ(0u, KvXP11_Encrypt(&session_, &key, data.data(), 16, out.data(), &oneShot, 0));
    EXPECT_EQ(16u, oneShot);
    KvXP11_FreeObject(&key);

    KvXP11Object modes = aesRecord(iv);
    // None of these three calls opens an operation: key wrap is not accepted as a streaming mode,
    // a DES mode does not fit an AES key, and a generic secret does not fit an AES mode.
    EXPECT_EQ(9023u, KvXP11_EncryptInit(&session_, KVP11_MODE_AES_KEY_WRAP, &modes, nullptr, 0));
    EXPECT_EQ(9023u, KvXP11_EncryptInit(&session_, KVP11_MODE_DES_CBC, &modes, nullptr, 0));
    modes.type = KVP11_OBJ_GENERIC_SECRET;
    EXPECT_EQ(9023u, KvXP11_EncryptInit(&session_, KVP11_MODE_AES_CBC, &modes, nullptr, 0));
    // Put back so that the record is freed under the type it was made with.
    modes.type = KVP11_OBJ_AES;
    KvXP11_FreeObject(&modes);
}

TEST_F(CryptoTest, GcmAndCtrEqualOpenssl) {
    const Bytes iv(12, 0x21);
    const Bytes aad{1, 2, 3};
    // 40 bytes are two blocks and a half. GCM and CTR keep the length, so no padding is involved.
    const Bytes data = kvtest::randomBytes(40, 4);
    KvXP11Object key = aesRecord(iv);
    ASSERT_EQ(0u, KvXP11_EncryptInit(&session_, KVP11_MODE_AES_GCM, &key, aad.data(), aad.size()));
    Bytes out(80);
    CK_ULONG length = out.size();
    ASSERT_EQ(0u, KvXP11_Encrypt(&session_, &key, data.data(), data.size(), out.data(), &length, 0));
    out.resize(length);
    Bytes tag;
    Bytes expected = softwareCipher(EVP_aes_128_gcm(), aesKey_, iv, data, false, &tag, aad);
    // The token returns ciphertext and tag in one buffer, while OpenSSL hands the tag over apart.
    // Joined, they make 40 + 16 = 56 bytes.
    expected.insert(expected.end(), tag.begin(), tag.end());
    EXPECT_EQ(kvtest::hex(expected), kvtest::hex(out));
    KvXP11_FreeObject(&key);

    // For CTR the IV is the whole 16-byte starting counter block, not a 12-byte nonce as for GCM
    // above.
    const Bytes counter(16, 0x42);
    KvXP11Object ctr = aesRecord(counter);
    ASSERT_EQ(0u, KvXP11_EncryptInit(&session_, KVP11_MODE_AES_CTR, &ctr, nullptr, 0));
    Bytes ctrOut(64);
    CK_ULONG ctrLength = ctrOut.size();
    ASSERT_EQ(0u, KvXP11_Encrypt(&session_, &ctr, data.data(), data.size(), ctrOut.data(), &ctrLength, 0));
    ctrOut.resize(ctrLength);
    EXPECT_EQ(kvtest::hex(softwareCipher(EVP_aes_128_ctr(), aesKey_, counter, data, false)),
              kvtest::hex(ctrOut));
    KvXP11_FreeObject(&ctr);
}

}  // namespace
}  // namespace kvtoken
