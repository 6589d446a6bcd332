// The bridge's label-based interface: symmetric keys, data objects, MACs and
// wrapping by label, key pairs generated or stored as token keys.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "KvCryptKey.h"
#include "KvCryptPKCS7Sign.h"
#include "KvP11Crypt.h"
#include "TokenKeys.h"

namespace kvtoken {
namespace {

// Puts the program name in front, as run takes a whole argument vector. The result carries the
// exit status and the output.
KalmoraRig::SoftHsmToken::Result openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return KalmoraRig::SoftHsmToken::run(argv);
}

// The reference value for the token's CBC results. Padding is off, so the data must be a whole
// number of blocks and the output has the same length: 32 bytes in, 32 bytes out. Key and IV must
// fit the cipher, here 16 and 16 bytes for AES-128 or 24 and 8 for triple DES.
Bytes softwareCbc(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(context, 0);
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptUpdate(context, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(context, out.data() + n, &m);
    out.resize(n + m);
    EVP_CIPHER_CTX_free(context);
    return out;
}

class ByLabelTest : public TokenTest {
  protected:
    // login works on session_, which the base SetUp opens, so the base has to run first. The tests
    // need the login for their private objects.
    void SetUp() override {
        TokenTest::SetUp();
        login();
    }
};

TEST_F(ByLabelTest, DataObjectsAndSecretKeys) {
    const Bytes value = kvtest::bytesOf("12345");
    ASSERT_EQ(0, KvP11_WriteDataObject(&session_, "blob", 0, value.data(), value.size(), 0));
    void* out = nullptr;
    CK_ULONG length = 0;
    ASSERT_EQ(0, KvP11_ReadDataObject(&session_, "blob", 0, 0, &out, &length));
    EXPECT_EQ(5u, length);
    EXPECT_EQ(0, memcmp(out, "12345", 6));  // the terminating zero included
    free(out);

    const Bytes aesKey = kvtest::randomBytes(16, 31);
    // Marked extractable because the next step reads the value back and compares it.
    ASSERT_EQ(0, KvP11_WriteSymKeyObject(&session_, "aes", KVP11_OBJ_AES, 1, aesKey.data(), aesKey.size(),
                                         KVP11_KEY_EXTRACTABLE));
    ASSERT_EQ(0, KvP11_ReadSymKeyObject(&session_, "aes", KVP11_OBJ_AES, 1, 0, &out, &length));
    EXPECT_EQ(aesKey, Bytes(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + length));
    // Key values are released with KvCryptMemFree, while data objects and attributes in this test
    // are released with free. Keep each buffer with its own release call.
    KvCryptMemFree(out);
    CK_OBJECT_HANDLE generated = 0;
    ASSERT_EQ(
        0, KvXP11_GenerateSymKey(&session_, "hidden", 1, KVP11_OBJ_AES, KVP11_KEY_SENSITIVE, 16, &generated));
    EXPECT_NE(0u, generated);
    // Cleared so that the null check after the refused read proves something; out would otherwise
    // still hold the pointer just released.
    out = nullptr;
    // The key was generated as sensitive, so its value must not be readable; the call reports
    // 9011.
    EXPECT_EQ(9011, KvP11_ReadSymKeyObject(&session_, "hidden", KVP11_OBJ_AES, 1, 0, &out, &length));
    EXPECT_EQ(nullptr, out);
    // Here the key is named by the hex digits of "hidden", 68 69 64 64 65 6E, which
    // KVP11_FLAG_HEX_ID announces. The length may be read although the value may not.
    ASSERT_EQ(
        0, KvP11_ReadObjectAttribute(&session_, kvtest::hex(kvtest::bytesOf("hidden")).c_str(), KVP11_OBJ_AES,
                                     1, CKA_VALUE_LEN, KVP11_FLAG_HEX_ID, &out, &length));
    EXPECT_EQ(sizeof(CK_ULONG), length);
    // The attribute arrives as a native CK_ULONG rather than text, and equals the 16 bytes asked
    // for at generation.
    EXPECT_EQ(16u, *static_cast<CK_ULONG*>(out));
    free(out);

    // Encryption by label with the default zero IV, and by handle.
    const Bytes data = kvtest::randomBytes(32, 32);
    unsigned char cipher[64];
    // The length goes in as the buffer's capacity and comes back as the number of bytes written,
    // so it has to be set again before a buffer is reused.
    CK_ULONG cipherLength = sizeof cipher;
    ASSERT_EQ(0, KvP11_SymEncrypt(&session_, "aes", KVP11_OBJ_AES, 1, nullptr, 0, nullptr, 0, data.data(),
                                  data.size(), KVP11_MODE_AES_CBC, cipher, &cipherLength));
    // No IV was passed, so the token's result must match software CBC with 16 zero bytes as the
    // IV.
    EXPECT_EQ(softwareCbc(EVP_aes_128_cbc(), aesKey, Bytes(16, 0), data),
              Bytes(cipher, cipher + cipherLength));
    CK_OBJECT_HANDLE handle = 0;
    // The handle leads to the same key as the label, so decrypting through it must undo the
    // encryption by label.
    ASSERT_EQ(0, KvP11_GetKeyHandle(&session_, "aes", KVP11_OBJ_AES, 1, 0, &handle));
    unsigned char clear[64];
    CK_ULONG clearLength = sizeof clear;
    ASSERT_EQ(
        0, KvP11_SymDecryptByHandle(&session_, handle, KVP11_OBJ_AES, 1, nullptr, 0, nullptr, 0, nullptr, 0,
                                    cipher, cipherLength, KVP11_MODE_AES_CBC, clear, &clearLength));
    EXPECT_EQ(data, Bytes(clear, clear + clearLength));
    // Ten bytes cannot hold the 16-byte block, so the call must report 5005.
    clearLength = 10;
    EXPECT_EQ(5005, KvP11_SymDecrypt(&session_, "aes", KVP11_OBJ_AES, 1, nullptr, 0, nullptr, 0, nullptr, 0,
                                     cipher, 16, KVP11_MODE_AES_CBC, clear, &clearLength));
    // PKCS#11 reserves handle 0 as invalid, and the call must answer 5006.
    EXPECT_EQ(5006, KvP11_SymEncryptByHandle(&session_, 0, KVP11_OBJ_AES, nullptr, 0, nullptr, 0, data.data(),
                                             data.size(), KVP11_MODE_AES_CBC, cipher, &cipherLength));

    ASSERT_EQ(0, KvP11_ChangeObjLabel(&session_, "blob", KVP11_OBJ_DATA, "blob2", 0));
    // After the rename the old label no longer finds anything, which is reported as 9100.
    EXPECT_EQ(9100, KvP11_ReadDataObject(&session_, "blob", 0, 0, &out, &length));
    EXPECT_EQ(0, KvP11_SetObjExtractable(&session_, "aes", KVP11_OBJ_AES, 0));
}

TEST_F(ByLabelTest, MacsAndWrapping) {
    // 24 bytes, three different DES keys in a row. Every byte already has odd parity, so setting
    // the DES parity bits would not change the key, and the copy read back at the end can be
    // compared byte for byte.
    const Bytes des3Key = kvtest::fromHex("0123456789abcdeffedcba987654321089abcdef01234567");
    ASSERT_EQ(0, KvP11_WriteSymKeyObject(&session_, "des3", KVP11_OBJ_DES3, 1, des3Key.data(), des3Key.size(),
                                         KVP11_KEY_EXTRACTABLE));
    const Bytes data = kvtest::randomBytes(16, 33);
    char* mac = nullptr;
    CK_ULONG macLength = 0;
    // This form allocates the result itself; the later GenerateMAC call fills a buffer of the
    // caller.
    ASSERT_EQ(0, KvP11_GenerateMACEx(&session_, "des3", KVP11_OBJ_DES3, nullptr, data.data(), data.size(),
                                     KVP11_MODE_DES3_CBC, &mac, &macLength));
    ASSERT_EQ(16u, macLength);
    // The result is the whole CBC output and not just its last block: 16 bytes of data give two
    // 8-byte blocks, so 16 bytes. With no IV passed, eight zero bytes are used.
    const Bytes expected = softwareCbc(EVP_des_ede3_cbc(), des3Key, Bytes(8, 0), data);
    EXPECT_EQ(expected, Bytes(mac, mac + macLength));
    free(mac);
    unsigned char fixed[64];
    CK_ULONG fixedLength = sizeof fixed;
    ASSERT_EQ(0, KvP11_GenerateMAC(&session_, "des3", KVP11_OBJ_DES3, nullptr, data.data(), data.size(), 0,
                                   KVP11_MODE_DES3_CBC, fixed, &fixedLength));
    EXPECT_EQ(expected, Bytes(fixed, fixed + fixedLength));

    const Bytes hmacKey = kvtest::randomBytes(20, 34);
    // The key is chosen here and not generated on the token, so that OpenSSL can compute the same
    // HMAC beside it.
    ASSERT_EQ(0, KvP11_WriteSymKeyObject(&session_, "hmac", KVP11_OBJ_GENERIC_SECRET, 1, hmacKey.data(),
                                         hmacKey.size(), 0));
    // Larger than needed: SHA-1 gives 20 bytes, and the comparison uses the returned lengths.
    unsigned char hmac[32];
    CK_ULONG hmacLength = sizeof hmac;
    ASSERT_EQ(0, KvP11_HMAC(&session_, 0, "hmac", KVP11_HASH_SHA1, 1, data.data(), data.size(), 0, hmac,
                            &hmacLength));
    unsigned char soft[32];
    unsigned int softLength = 0;
    HMAC(EVP_sha1(), hmacKey.data(), static_cast<int>(hmacKey.size()), data.data(), data.size(), soft,
         &softLength);
    EXPECT_EQ(Bytes(soft, soft + softLength), Bytes(hmac, hmac + hmacLength));

    // Wrap under an AES key and unwrap under a new label.
    const Bytes kek = kvtest::randomBytes(16, 35);
    // The key serves in both directions below, so it needs both the wrap and the unwrap flag.
    ASSERT_EQ(0, KvP11_WriteSymKeyObject(&session_, "kek", KVP11_OBJ_AES, 1, kek.data(), kek.size(),
                                         KVP11_KEY_WRAP | KVP11_KEY_UNWRAP));
    unsigned char wrapped[64];
    CK_ULONG wrappedLength = sizeof wrapped;
    // PKCS#11 lets a key be wrapped only if it is extractable, which is why des3 was written with
    // that flag.
    ASSERT_EQ(0, KvP11_WrapKey(&session_, "des3", KVP11_OBJ_DES3, "kek", KVP11_OBJ_AES, 0, wrapped,
                               &wrappedLength, KVP11_MODE_AES_KEY_WRAP));
    // AES key wrap adds 8 bytes to the key: 24 + 8 = 32.
    EXPECT_EQ(32u, wrappedLength);
    // The copy is made extractable as well, or its value could not be read for the comparison with
    // the original.
    ASSERT_EQ(0, KvP11_UnWrapKey(&session_, "kek", KVP11_OBJ_AES, wrapped, wrappedLength, "des3copy",
                                 KVP11_OBJ_DES3, 0, KVP11_KEY_EXTRACTABLE, KVP11_MODE_AES_KEY_WRAP));
    void* copy = nullptr;
    CK_ULONG copyLength = 0;
    ASSERT_EQ(0, KvP11_ReadSymKeyObject(&session_, "des3copy", KVP11_OBJ_DES3, 1, 0, &copy, &copyLength));
    EXPECT_EQ(des3Key,
              Bytes(static_cast<unsigned char*>(copy), static_cast<unsigned char*>(copy) + copyLength));
    KvCryptMemFree(copy);
}

struct GenCase {
    const char* name;
    // The size asked for, which may differ from the size of the curve in nid.
    CK_ULONG bits;
    int nid; /* NID_undef for RSA */
};
// ByLabelTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class GeneratedKeyTest : public ByLabelTest, public ::testing::WithParamInterface<GenCase> {};

TEST_P(GeneratedKeyTest, GeneratedPairIsATokenKey) {
    KvXCryptHandle* key = nullptr;
    ASSERT_EQ(0, KvXP11Crypt_GenerateKeyPair(&session_, "pair", nullptr, "pair", nullptr, GetParam().bits, 0,
                                             &key));
    // The caller passes just a size, so the kind of key has to follow from it; the handle must
    // report the kind the case expects.
    EXPECT_EQ(GetParam().nid == NID_undef ? KVX_KEYTYPE_RSA : KVX_KEYTYPE_EC, KvXCrypt_KeyType(key));
    if (GetParam().nid != NID_undef) {
        // Borrowed from the handle, so it must not be freed here and is valid only until
        // KvXCryptFreeHandle.
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(static_cast<EVP_PKEY*>(key->object));
        EXPECT_EQ(GetParam().nid, EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)));
    } else {
        EXPECT_EQ(static_cast<int>(GetParam().bits), KvXCrypt_KeyBits(key));
    }
    const Bytes digest = kvtest::randomBytes(32, 36);
    KvXCryptBlob sig{0, nullptr};
    // Signing through the returned handle shows that it is usable, for RSA and EC alike. The
    // signature itself is not verified here.
    EXPECT_EQ(0, KvXCrypt_PureSign(key, digest.data(), digest.size(), 4, &sig));
    KvXCryptFreeBlob(&sig);
    KvXCryptFreeHandle(key);
    // Without IDs the pair gets the default ones.
    void* id = nullptr;
    CK_ULONG idLength = 0;
    // The private key is looked up with the private flag 1 and the public key below with 0, since
    // both carry the label "pair".
    ASSERT_EQ(
        0, KvP11_ReadObjectAttribute(&session_, "pair", KVP11_OBJ_PRIVATE_KEY, 1, CKA_ID, 0, &id, &idLength));
    EXPECT_EQ("kvp11.tessaly", std::string(static_cast<char*>(id), idLength));
    free(id);
    ASSERT_EQ(
        0, KvP11_ReadObjectAttribute(&session_, "pair", KVP11_OBJ_PUBLIC_KEY, 0, CKA_ID, 0, &id, &idLength));
    EXPECT_EQ("kvp11.corvale.brivane", std::string(static_cast<char*>(id), idLength));
    free(id);
}

// The NIST curves have no 512-bit member, so a request for 512 must end up on P-521, just as 521
// does.
const GenCase kGenerated[] = {{"rsa2048", 2048, NID_undef},
                              {"p256", 256, NID_X9_62_prime256v1},
                              {"p521_from_512", 512, NID_secp521r1},
                              {"p521", 521, NID_secp521r1}};
INSTANTIATE_TEST_SUITE_P(Bits, GeneratedKeyTest, ::testing::ValuesIn(kGenerated),
                         [](const ::testing::TestParamInfo<GenCase>& info) { return info.param.name; });

// The keys start as software keys, so the originals can check what the token does with its copies.
TEST_F(ByLabelTest, SoftwareKeysStoredOnTheToken) {
    const std::string pem = kvtest::readText(keys().rsaKey);
    ASSERT_EQ(0, KvP11_WritePrivateKey(&session_, pem.c_str(), "stored", "sid", nullptr, 0));
    const Bytes digest = kvtest::randomBytes(32, 37);
    char* sig = nullptr;
    ASSERT_EQ(0, KvP11_PureSign(&session_, "stored", digest.data(), digest.size(), 4, &sig));
    KvXCryptBlob raw{0, nullptr};
    // The signature comes back as text, while pkeyutl expects the raw bytes.
    ASSERT_EQ(0, KvXCrypt_Decode(sig, strlen(sig), &raw, nullptr));
    KvCryptMemFree(sig);
    kvtest::writeFile(token_.file("digest.bin"), digest);
    kvtest::writeFile(token_.file("sig.bin"), Bytes(raw.data, raw.data + raw.length));
    KvXCryptFreeBlob(&raw);
    // Verifying with the original key file proves that the token signed with that very key. With
    // digest:sha256, pkeyutl takes the input as a finished digest, so it must be exactly 32 bytes.
    EXPECT_EQ(0, openssl({"pkeyutl", "-verify", "-inkey", keys().rsaKey, "-in", token_.file("digest.bin"),
                          "-sigfile", token_.file("sig.bin"), "-pkeyopt", "digest:sha256"})
                     .status);

    // An EC key handle: its private value and curve go to the token, its point
    // to the public key beside it.
    const Bytes ecPem = kvtest::readFile(keys().ecKey);
    KvXCryptHandle* ec = nullptr;
    ASSERT_EQ(0,
              KvXCrypt_DecodeObject(&ec, KVX_KIND_PRIVATE_KEY, ecPem.data(), ecPem.size(), 0x2000, nullptr));
    ASSERT_EQ(0, KvP11Crypt_WritePrivateKey(&session_, ec, "ecstored", "eid", KVP11_KEY_DERIVE));
    KvXCryptHandle* token = nullptr;
    ASSERT_EQ(0, KvXP11Crypt_GetPrivateKey(&session_, "ecstored", 0, &token));
    // Compares the software handle with the one read from the token, so both have to stay alive
    // until this call.
    EXPECT_EQ(0, KvXCrypt_CheckKeyPair(ec, token));
    KvXCryptFreeHandle(token);
    KvXCryptFreeHandle(ec);
}

TEST(ValidityText, IsUtcNowPlusDaysAndYears) {
    char text[32] = {};
    const time_t now = time(nullptr);
    ASSERT_EQ(0, getUTCTimeString(text, 365, 1));
    // The days are added first and the year is raised afterwards in the calendar fields, so the
    // order matters near a leap day.
    const time_t later = now + 365 * 86400;
    struct tm utc {};
    gmtime_r(&later, &utc);
    char expected[32];
    // tm_year counts from 1900: a value of 126 gives (126 + 1) % 100 = 27.
    snprintf(expected, sizeof expected, "%02d%02d%02d", (utc.tm_year + 1) % 100, utc.tm_mon + 1, utc.tm_mday);
    // Twelve digits for date and time plus the five characters of "+0000" make 17. Only the six
    // date digits are compared, because the clock moves on between the two readings.
    EXPECT_EQ(17u, strlen(text));
    EXPECT_EQ(std::string(expected), std::string(text, 6));
    EXPECT_EQ("+0000", std::string(text + 12));
}

}  // namespace
}  // namespace kvtoken

namespace kvtoken {
namespace {

// Copies the decoded bytes so that the blob can be released here. A decoding failure is recorded,
// but does not end the calling test.
Bytes decodeBase64(const char* text) {
    KvXCryptBlob out{0, nullptr};
    EXPECT_EQ(0, KvXCrypt_Decode(text, strlen(text), &out, nullptr));
    Bytes bytes(out.data, out.data + out.length);
    KvXCryptFreeBlob(&out);
    return bytes;
}

TEST_F(ByLabelTest, PfxFromOpensslSignsOnTheToken) {
    // The export needs the certificate beside the key and reads it as PEM, hence rsa.crt and not
    // rsa.der.
    ASSERT_EQ(0, openssl({"pkcs12", "-export", "-inkey", keys().rsaKey, "-in", keys().dir.file("rsa.crt"),
                          "-passout", "pass:secret", "-out", token_.file("file.pfx")})
                     .status);
    const Bytes pfx = kvtest::readFile(token_.file("file.pfx"));
    // A wrong password must give 5071, and the write that follows must still succeed under the
    // same label.
    EXPECT_EQ(5071, KvP11Crypt_WritePFX(&session_, pfx.data(), static_cast<int>(pfx.size()), "wrong", "pfx",
                                        "pid", 0));
    ASSERT_EQ(0, KvP11Crypt_WritePFX(&session_, pfx.data(), static_cast<int>(pfx.size()), "secret", "pfx",
                                     "pid", 0));
    const Bytes data = kvtest::bytesOf("signed with the key the PFX brought");
    char* p7 = nullptr;
    ASSERT_EQ(0,
              KvP11_Sign(&session_, "pfx", nullptr, data.data(), data.size(), KVX_SIGN_ATTRIBUTES, 4, &p7));
    kvtest::writeFile(token_.file("pfx.p7"), decodeBase64(p7));
    KvCryptMemFree(p7);
    // The signer's certificate is self-signed, so -noverify skips the check of its chain; the
    // signature over the content is still checked.
    const auto verified = openssl({"cms", "-verify", "-inform", "DER", "-in", token_.file("pfx.p7"),
                                   "-noverify", "-out", token_.file("pfx.txt")});
    EXPECT_EQ(0, verified.status) << verified.out;
    // openssl was given no separate content file, so this text can only come out of the signature
    // message itself.
    EXPECT_EQ(data, kvtest::readFile(token_.file("pfx.txt")));
}

TEST_F(ByLabelTest, SelfSignedCertificatePassesOpensslVerify) {
    ASSERT_EQ(0, KvP11Crypt_GenSelfSignCert(&session_, "self", 2048, "CN=Token Self\nO=Kalmora", 30, 0, 0x06,
                                            0, "user@example.test", "CA:TRUE", 0, 4));
    char* text = nullptr;
    ASSERT_EQ(0, KvP11_ReadCertificate(&session_, "self", 0, &text));
    // The certificate is returned as Base64 text without the PEM border lines, which openssl needs
    // to recognise it.
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    pem += text;
    pem += "-----END CERTIFICATE-----\n";
    KvCryptMemFree(text);
    kvtest::writeFile(token_.file("self.pem"), pem);
    // The certificate serves as its own authority, so the check passes only if it was signed with
    // the key it contains.
    const auto verified = openssl({"verify", "-CAfile", token_.file("self.pem"), token_.file("self.pem")});
    EXPECT_EQ(0, verified.status) << verified.out;
    const auto shown = openssl({"x509", "-in", token_.file("self.pem"), "-noout", "-text"});
    // The usage value 0x06 combines 0x04 for certificate signing and 0x02 for CRL signing, and
    // openssl prints both names.
    EXPECT_NE(std::string::npos, shown.out.find("Certificate Sign, CRL Sign")) << shown.out;
    EXPECT_NE(std::string::npos, shown.out.find("CN = Token Self")) << shown.out;
}

TEST_F(ByLabelTest, EnvelopesOpenWithTheTokenKey) {
    // Certificate and private key share the label and the ID, which ties them together as one
    // identity.
    ASSERT_EQ(0, writeAndFree(&session_, certificate(keys().rsaCert, "env", {0x0E})));
    ASSERT_EQ(0, writeAndFree(&session_, rsaPrivate("env", {0x0E})));
    kvtest::writeFile(token_.file("clear.txt"), "for the card holder");
    // Encryption needs just the certificate. The -binary option keeps openssl from converting line
    // ends, so the clear text must come back unchanged.
    ASSERT_EQ(0, openssl({"cms", "-encrypt", "-binary", "-aes256", "-in", token_.file("clear.txt"),
                          "-outform", "DER", "-out", token_.file("env.der"), keys().dir.file("rsa.crt")})
                     .status);
    // The page sends the envelope as Base64 text.
    const Bytes der = kvtest::readFile(token_.file("env.der"));
    KvXCryptBlob text{0, nullptr};
    ASSERT_EQ(0, KvXCrypt_Encode(der.data(), der.size(), &text, nullptr));
    // Built without a length, so the text ends at its first zero byte. It is a copy, which lets
    // the blob be released at once.
    const std::string envelope(reinterpret_cast<char*>(text.data));
    KvXCryptFreeBlob(&text);
    char* clear = nullptr;
    CK_ULONG clearLength = 0;
    ASSERT_EQ(0, KvP11_Decrypt(&session_, "env", envelope.c_str(), 0, &clear, &clearLength));
    EXPECT_EQ("for the card holder", std::string(clear, clearLength));
    KvCryptMemFree(clear);

    // The same envelope again, this time with a key record that the caller looks up: named sets
    // the search fields and KvXP11_ReadObject fills in the rest.
    KvXP11Object key = named(KVP11_OBJ_PRIVATE_KEY, "env", true);
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &key));
    KvXCryptBlob out{0, nullptr};
    // The record is passed by value, but its type data is still the caller's, so it is freed only
    // after the decryption.
    ASSERT_EQ(0, KvXP11Crypt_XDecrypt(&session_, nullptr, envelope.c_str(), envelope.size(), 0, &out, key));
    EXPECT_EQ("for the card holder", std::string(reinterpret_cast<char*>(out.data), out.length));
    KvXCryptFreeBlob(&out);
    KvXP11_FreeObject(&key);
    // The envelope is no certificate, yet the expected code is the one for an object not found, so
    // the label has to be looked up before the other arguments matter.
    EXPECT_EQ(9100, KvXP11Crypt_OCSPVerifyCert(&session_, "absent", nullptr, envelope.c_str(), nullptr,
                                               nullptr, "http://127.0.0.1:9/", 0));
}

}  // namespace
}  // namespace kvtoken
