// Hashes, key derivation and symmetric ciphers, checked against openssl dgst,
// enc and kdf and against published GCM vectors.
#include <gtest/gtest.h>

#include <cstring>

#include "KvCryptLib.h"
#include "fixtures.h"

using kvtest::Bytes;

namespace {

// Runs the command inside dir, so relative file names work, and reads its output back from the
// file "out", which each call overwrites. In a pipeline the redirection applies to the last stage.
// The trailing line break goes, as results are compared with bare hex.
std::string shellOutput(const kvtest::TempDir& dir, const std::string& command) {
    EXPECT_TRUE(kvtest::run("cd '" + dir.path() + "' && " + command + " > out 2>/dev/null")) << command;
    std::string text = kvtest::readText(dir.file("out"));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Feeds the data in two pieces, so a digest also proves that HashUpdate carries state between
// calls. A successful HashFinal releases the handle, so nothing is freed here.
Bytes digestOf(uint32_t id, const Bytes& data) {
    KvXCryptHandle* hash = nullptr;
    EXPECT_EQ(KvXCrypt_HashInit(&hash, id), 0);
    EXPECT_EQ(KvXCrypt_HashUpdate(hash, data.data(), data.size() / 2, 0), 0);
    EXPECT_EQ(KvXCrypt_HashUpdate(hash, data.data() + data.size() / 2, data.size() - data.size() / 2, 0), 0);
    KvXCryptBlob out = {0, nullptr};
    EXPECT_EQ(KvXCrypt_HashFinal(hash, 0, &out), 0);
    return kvtest::take(out);
}

KvXCryptHandle* makeKey(uint32_t id, const Bytes& key, const Bytes& iv, uint32_t mode) {
    KvXCryptHandle* handle = nullptr;
    EXPECT_EQ(
        KvXCrypt_CreateKey(id, key.data(), static_cast<int>(key.size()), iv.empty() ? nullptr : iv.data(),
                           static_cast<int>(iv.size()), mode, &handle),
        0);
    return handle;
}

// Runs Init, Update and Final in the order the library needs and returns the first non-zero code.
// The null IV at Init selects the one given to CreateKey. Flags go to both Init and Final. The 64
// spare bytes leave room for a padded block or a GCM tag, which follows the ciphertext when no tag
// buffer is given.
int encrypt(KvXCryptHandle* key, const Bytes& in, Bytes* out, int flags = 0, const Bytes& aad = {},
            unsigned char* tag = nullptr, int tagCapacity = 0) {
    if (int rc = KvXCrypt_EncryptInit(key, nullptr, aad.empty() ? nullptr : aad.data(), aad.size(), flags))
        return rc;
    out->assign(in.size() + 64, 0);
    int first = 0, last = 0;
    if (int rc = KvXCrypt_EncryptUpdate(key, in.data(), in.size(), out->data(), &first, 0)) return rc;
    if (int rc = KvXCrypt_EncryptFinal(key, tag, tagCapacity, out->data() + first, &last, flags)) return rc;
    out->resize(static_cast<std::size_t>(first + last));
    return 0;
}

// Mirrors encrypt, except that the expected tag is handed over at Init, before any ciphertext.
// When Update or Final fails, *out keeps its enlarged size and must not be read as plaintext.
int decrypt(KvXCryptHandle* key, const Bytes& in, Bytes* out, int flags = 0, const Bytes& aad = {},
            const Bytes& tag = {}) {
    if (int rc = KvXCrypt_DecryptInit(key, nullptr, aad.empty() ? nullptr : aad.data(),
                                      static_cast<int>(aad.size()), tag.empty() ? nullptr : tag.data(),
                                      static_cast<int>(tag.size()), flags))
        return rc;
    out->assign(in.size() + 64, 0);
    int first = 0, last = 0;
    if (int rc = KvXCrypt_DecryptUpdate(key, in.data(), static_cast<int>(in.size()), out->data(), &first, 0))
        return rc;
    if (int rc = KvXCrypt_DecryptFinal(key, out->data() + first, &last, flags)) return rc;
    out->resize(static_cast<std::size_t>(first + last));
    return 0;
}

}  // namespace

TEST(Hash, IdsMatchOpensslDgst) {
    kvtest::TempDir dir;
    const Bytes data = kvtest::randomBytes(1000, 3);
    kvtest::writeFile(dir.file("in"), data);
    // Ids 0 and 2 both mean SHA-1, and 0x14 gives the same SHA-256 as 4, so the 0x10 bit does not
    // change the algorithm there.
    const std::pair<uint32_t, const char*> cases[] = {{0, "sha1"},   {1, "md5"},      {2, "sha1"},
                                                      {3, "sha224"}, {4, "sha256"},   {5, "sha384"},
                                                      {6, "sha512"}, {0x14, "sha256"}};
    for (const auto& [id, name] : cases) {
        const std::string expected =
            shellOutput(dir, std::string("openssl dgst -") + name + " -r in | cut -d' ' -f1");
        EXPECT_EQ(kvtest::hex(digestOf(id, data)), expected) << "id " << id;
    }
    for (uint32_t refused : {7u, 10u, 11u, 15u}) {
        KvXCryptHandle* hash = nullptr;
        EXPECT_EQ(KvXCrypt_HashInit(&hash, refused), 5005) << refused;
        EXPECT_EQ(hash, nullptr);
    }
    EXPECT_EQ(KvXCrypt_HashInit(nullptr, 4), 5005);
}

TEST(Hash, ShortBlobKeepsTheHandleLive) {
    const Bytes data = kvtest::bytesOf("abc");
    KvXCryptHandle* hash = nullptr;
    ASSERT_EQ(KvXCrypt_HashInit(&hash, 4), 0);
    ASSERT_EQ(KvXCrypt_HashUpdate(hash, data.data(), data.size(), 0), 0);
    unsigned char buffer[32];
    // 16 bytes cannot hold a SHA-256 digest. The failing call writes the needed 32 into
    // out.length, and the next call works with that same blob without further change. It also
    // shows that the hash state survives the first attempt.
    KvXCryptBlob out = {16, buffer};
    EXPECT_EQ(KvXCrypt_HashFinal(hash, 0, &out), 5003);
    EXPECT_EQ(out.length, 32u);
    ASSERT_EQ(KvXCrypt_HashFinal(hash, 0, &out), 0);
    EXPECT_EQ(kvtest::hex(Bytes(buffer, buffer + 32)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The handle is gone; wrong kinds and null handles are refused.
    KvXCryptHandle* key = makeKey(0, Bytes(16, 1), Bytes(16, 2), 0);
    EXPECT_EQ(KvXCrypt_HashUpdate(key, data.data(), data.size(), 0), 5006);
    EXPECT_EQ(KvXCrypt_HashUpdate(nullptr, data.data(), data.size(), 0), 5005);
    KvXCryptFreeHandle(key);
}

struct CipherCase {
    const char* name;
    uint32_t id;
    uint32_t mode;
    std::string keyHex;
    std::string ivHex;
    const char* opensslCipher;
    std::string opensslKeyHex;  // empty: the same key
    std::string opensslIvHex;   // empty: the same IV
    // The DES and RC4 cases need OpenSSL's legacy provider. Naming a provider on the command line
    // stops the default one from loading by itself, so the command lists both.
    bool legacy;
};

// Short names in test output.
void PrintTo(const CipherCase& c, std::ostream* os) {
    *os << c.name;
}

class CipherVsOpenssl : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherVsOpenssl, EncryptsLikeOpensslEncAndDecryptsBack) {
    const CipherCase& c = GetParam();
    kvtest::TempDir dir;
    // 77 bytes end in the middle of a block for both block sizes, 4 * 16 + 13 and 9 * 8 + 5, so
    // CBC and ECB pad to 80 bytes, while CTR and RC4 stay at 77.
    const Bytes data = kvtest::randomBytes(77, 11);
    kvtest::writeFile(dir.file("in"), data);
    const std::string key = c.opensslKeyHex.empty() ? c.keyHex : c.opensslKeyHex;
    const std::string iv = c.opensslIvHex.empty() ? c.ivHex : c.opensslIvHex;
    std::string command = std::string("openssl enc -e -") + c.opensslCipher + " -K " + key +
                          (iv.empty() ? "" : " -iv " + iv) + " -in in -out enc" +
                          (c.legacy ? " -provider legacy -provider default" : "");
    ASSERT_TRUE(kvtest::run("cd '" + dir.path() + "' && " + command + " 2>/dev/null")) << command;

    KvXCryptHandle* handle = makeKey(c.id, kvtest::fromHex(c.keyHex), kvtest::fromHex(c.ivHex), c.mode);
    ASSERT_NE(handle, nullptr);
    Bytes encrypted, decrypted;
    ASSERT_EQ(encrypt(handle, data, &encrypted), 0);
    EXPECT_EQ(kvtest::hex(encrypted), kvtest::hex(kvtest::readFile(dir.file("enc"))));
    // One handle serves operation after operation.
    ASSERT_EQ(decrypt(handle, encrypted, &decrypted), 0);
    EXPECT_EQ(decrypted, data);
    KvXCryptFreeHandle(handle);
}

// Each longer key extends the shorter one: 16, 24 and 32 bytes. The order of these definitions
// matters, because such strings in one file are initialised from top to bottom.
const std::string k16 = "000102030405060708090a0b0c0d0e0f";
const std::string k24 = k16 + "1011121314151617";
const std::string k32 = k24 + "18191a1b1c1d1e1f";
const std::string iv16 = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string iv8 = "a0a1a2a3a4a5a6a7";

// Ids 0 and 5 both work as AES-128. The 16-byte triple-DES key is two DES keys; openssl gets the
// first eight bytes again as the third, K1 K2 K1, for the full 24. RC4 gives the same result even
// with mode bits set. The 0x20 bit, strict about the IV length, changes nothing when the IV
// already fills the block.
INSTANTIATE_TEST_SUITE_P(
    Cipher, CipherVsOpenssl,
    ::testing::Values(
        CipherCase{"aes128_cbc", 0, 0, k16, iv16, "aes-128-cbc", "", "", false},
        CipherCase{"aes128_cbc_id5_strict_iv", 5, 0x20, k16, iv16, "aes-128-cbc", "", "", false},
        CipherCase{"aes192_ecb", 6, 0x10, k24, "", "aes-192-ecb", "", "", false},
        CipherCase{"aes256_ctr", 7, 0x100, k32, iv16, "aes-256-ctr", "", "", false},
        // A short IV without the strict bit is padded with zero bytes.
        CipherCase{"aes128_cbc_12_byte_iv", 0, 0, k16, "f0f1f2f3f4f5f6f7f8f9fafb", "aes-128-cbc", "",
                   "f0f1f2f3f4f5f6f7f8f9fafb00000000", false},
        CipherCase{"des_cbc", 1, 0, "0123456789abcdef", iv8, "des-cbc", "", "", true},
        CipherCase{"des_ecb", 1, 0x10, "0123456789abcdef", "", "des-ecb", "", "", true},
        CipherCase{"des3_cbc", 2, 0x20, k24, iv8, "des-ede3-cbc", "", "", false},
        CipherCase{"des3_ecb", 2, 0x10, k24, "", "des-ede3", "", "", false},
        CipherCase{"des3_two_key", 2, 0, k16, iv8, "des-ede3-cbc", k16 + k16.substr(0, 16), "", false},
        CipherCase{"rc4_ignores_mode", 4, 0x1B0, k16, "", "rc4", "", "", true}),
    [](const ::testing::TestParamInfo<CipherCase>& info) { return std::string(info.param.name); });

struct RefusedKey {
    const char* name;
    uint32_t id;
    uint32_t mode;
    int keyLength;
    int ivLength;
    int code;
};

// Short names in test output.
void PrintTo(const RefusedKey& c, std::ostream* os) {
    *os << c.name;
}

class CreateKeyRefused : public ::testing::TestWithParam<RefusedKey> {};

TEST_P(CreateKeyRefused, Case) {
    const RefusedKey& c = GetParam();
    const Bytes material(64, 0x42);
    // A made-up non-null pointer, compared but not dereferenced. Finding it unchanged shows that a
    // refusal does not write to the output, not even null.
    KvXCryptHandle* handle = reinterpret_cast<KvXCryptHandle*>(0x1);
    EXPECT_EQ(
        KvXCrypt_CreateKey(c.id, material.data(), c.keyLength, material.data(), c.ivLength, c.mode, &handle),
        c.code);
    EXPECT_EQ(handle, reinterpret_cast<KvXCryptHandle*>(0x1));
}

// The 12-byte IV refused here with 0x20 is accepted and zero-padded without that bit. Id 7 takes a
// 32-byte key, so 16 bytes do not fit. Id 3 has a code of its own, 5004, while id 8 is answered
// with 5005 like the wrong lengths.
INSTANTIATE_TEST_SUITE_P(Cipher, CreateKeyRefused,
                         ::testing::Values(RefusedKey{"id3", 3, 0, 16, 16, 5004},
                                           RefusedKey{"id8", 8, 0, 16, 16, 5005},
                                           RefusedKey{"des_mode_0x30", 1, 0x30, 8, 8, 5005},
                                           RefusedKey{"aes_mode_0x90", 0, 0x90, 16, 16, 5005},
                                           RefusedKey{"aes_strict_iv_12", 0, 0x20, 16, 12, 5005},
                                           RefusedKey{"aes_wrong_key_length", 7, 0, 16, 16, 5005},
                                           RefusedKey{"iv_longer_than_field", 0, 0, 16, 33, 5005}),
                         [](const ::testing::TestParamInfo<RefusedKey>& info) {
                             return std::string(info.param.name);
                         });

TEST(Cipher, NoPaddingNeedsWholeBlocks) {
    KvXCryptHandle* key = makeKey(0, kvtest::fromHex(k16), kvtest::fromHex(iv16), 0);
    // 20 bytes are one full block and 4 more, so Update emits 16 and the remainder waits for
    // Final, where the padding decision matters.
    const Bytes data(20, 7);
    Bytes out(64);
    int length = 0;
    ASSERT_EQ(KvXCrypt_EncryptInit(key, nullptr, nullptr, 0, 0x10), 0);
    ASSERT_EQ(KvXCrypt_EncryptUpdate(key, data.data(), data.size(), out.data(), &length, 0), 0);
    EXPECT_EQ(KvXCrypt_EncryptFinal(key, nullptr, 0, out.data() + length, &length, 0x10), 5005);
    ASSERT_EQ(KvXCrypt_EncryptInit(key, nullptr, nullptr, 0, 0x10), 0);
    ASSERT_EQ(KvXCrypt_EncryptUpdate(key, data.data(), data.size(), out.data(), &length, 0), 0);
    // Padding was switched off at Init, so Final still cannot complete the 4 left-over bytes;
    // without its own 0x10 flag the code is 5063 instead of 5005.
    EXPECT_EQ(KvXCrypt_EncryptFinal(key, nullptr, 0, out.data() + length, &length, 0), 5063);
    // Padding on at Init, but the caller says no padding at Final.
    ASSERT_EQ(KvXCrypt_EncryptInit(key, nullptr, nullptr, 0, 0), 0);
    ASSERT_EQ(KvXCrypt_EncryptUpdate(key, data.data(), data.size(), out.data(), &length, 0), 0);
    EXPECT_EQ(KvXCrypt_EncryptFinal(key, nullptr, 0, out.data() + length, &length, 0x10), 5005);
    // Lengths an int cannot hold are refused before anything is read.
    EXPECT_EQ(KvXCrypt_EncryptUpdate(key, data.data(), 1ull << 32, out.data(), &length, 0), 5005);
    // Decryption: bad padding and an incomplete block.
    Bytes plain;
    EXPECT_EQ(decrypt(key, Bytes(32, 1), &plain), 5064);
    // With padding off the length must be a multiple of 16, and 20 is not.
    EXPECT_EQ(decrypt(key, Bytes(20, 1), &plain, 0x10), 5005);
    KvXCryptFreeHandle(key);
}

TEST(Cipher, GcmMatchesPublishedVectorsAndChecksTags) {
    // Test case 4 of the published GCM test vectors (AES-128, 12-byte IV, AAD).
    const Bytes key = kvtest::fromHex("feffe9928665731c6d6a8f9467308308");
    const Bytes iv = kvtest::fromHex("cafebabefacedbaddecaf888");
    const Bytes aad = kvtest::fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes plain = kvtest::fromHex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16a"
        "edf5aa0de65"
        "7ba637b39");
    const std::string cipherHex =
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba3"
        "0b396a0aac97"
        "3d58e091";
    const std::string tagHex = "5bc94fbc3221a5db94fae95ae7121a47";
    KvXCryptHandle* handle = makeKey(0, key, iv, 0x80);
    ASSERT_NE(handle, nullptr);

    Bytes out;
    unsigned char tag[16];
    ASSERT_EQ(encrypt(handle, plain, &out, 0, aad, tag, 16), 0);
    EXPECT_EQ(kvtest::hex(out), cipherHex);
    EXPECT_EQ(kvtest::hex(Bytes(tag, tag + 16)), tagHex);
    // A tag buffer below 16 bytes: the tag follows the ciphertext.
    ASSERT_EQ(encrypt(handle, plain, &out, 0, aad, tag, 15), 0);
    // 15 bytes are one too few, so the buffer is passed over and no tag is truncated: all 16 tag
    // bytes follow the 60 of ciphertext, 76 in total.
    EXPECT_EQ(kvtest::hex(out), cipherHex + tagHex);

    Bytes back;
    ASSERT_EQ(decrypt(handle, kvtest::fromHex(cipherHex), &back, 0, aad, kvtest::fromHex(tagHex)), 0);
    EXPECT_EQ(back, plain);
    Bytes badTag = kvtest::fromHex(tagHex);
    badTag[0] ^= 1;
    EXPECT_EQ(decrypt(handle, kvtest::fromHex(cipherHex), &back, 0, aad, badTag), 5064);
    KvXCryptFreeHandle(handle);

    // Without an IV length the nonce length cannot be set.
    KvXCryptHandle* noIv = makeKey(7, Bytes(32, 0), {}, 0x80);
    // Creating the key without an IV succeeds; the error comes only at Init, where the nonce is
    // set up.
    EXPECT_EQ(KvXCrypt_EncryptInit(noIv, nullptr, nullptr, 0, 0), 5063);
    KvXCryptFreeHandle(noIv);
}

TEST(Kdf, Pbkdf2MatchesOpensslKdf) {
    kvtest::TempDir dir;
    const Bytes salt = kvtest::fromHex("0102030405060708");
    for (int iterations : {1, 1000}) {
        // One 40-byte output covers both: the first 32 bytes must be the key and the next 8 the
        // IV. tr removes the colons and lowers the letters to match the hex helper.
        const std::string expected = shellOutput(
            dir, "openssl kdf -keylen 40 -kdfopt digest:SHA1 -kdfopt pass:secret -kdfopt hexsalt:" +
                     kvtest::hex(salt) + " -kdfopt iter:" + std::to_string(iterations) +
                     " PBKDF2 | tr -d ':' | tr 'A-F' 'a-f'");
        unsigned char key[32], iv[8];
        // All three select PBKDF2 with SHA-1. With 0x200 the low digit makes no difference, so
        // 0x20F passes, whereas an unknown digit is refused for the 0x100 method.
        for (uint32_t flags : {0x000u, 0x200u, 0x20Fu}) {
            ASSERT_EQ(KvXCrypt_ByteToKey("secret", -1, salt.data(), 8, iterations, flags, key, 32, iv, 8), 0);
            EXPECT_EQ(kvtest::hex(Bytes(key, key + 32)) + kvtest::hex(Bytes(iv, iv + 8)), expected)
                << iterations;
        }
    }
    // Zero iterations compute one round, as the older OpenSSL did.
    unsigned char zero[16], one[16];
    ASSERT_EQ(KvXCrypt_ByteToKey("secret", 6, salt.data(), 8, 0, 0, zero, 16, nullptr, 0), 0);
    ASSERT_EQ(KvXCrypt_ByteToKey("secret", 6, salt.data(), 8, 1, 0, one, 16, nullptr, 0), 0);
    EXPECT_EQ(Bytes(zero, zero + 16), Bytes(one, one + 16));
    // A null password derives from the empty one.
    ASSERT_EQ(KvXCrypt_ByteToKey(nullptr, -1, salt.data(), 8, 5, 0, zero, 16, nullptr, 0), 0);
    ASSERT_EQ(KvXCrypt_ByteToKey("", 0, salt.data(), 8, 5, 0, one, 16, nullptr, 0), 0);
    EXPECT_EQ(Bytes(zero, zero + 16), Bytes(one, one + 16));
}

TEST(Kdf, Pbkdf1ChainsTheDigest) {
    kvtest::TempDir dir;
    kvtest::writeFile(dir.file("seed"), std::string("secretSALTsalt"));
    // Three rounds, three digests: the first over the password followed by the salt, each later
    // one over the 32 raw bytes before it. -binary matters between the stages, as hashing the hex
    // text would give another result.
    const std::string expected =
        shellOutput(dir,
                    "openssl dgst -sha256 -binary seed | openssl dgst -sha256 -binary | "
                    "openssl dgst -sha256 -r | cut -c1-64");
    const Bytes salt = kvtest::bytesOf("SALTsalt");
    unsigned char key[24], iv[8];
    // 0x104 is the 0x100 method with digest id 4, SHA-256. Its 32 bytes are split into 24 for the
    // key and 8 for the IV, so the output is used up exactly.
    ASSERT_EQ(KvXCrypt_ByteToKey("secret", -1, salt.data(), 8, 3, 0x104, key, 24, iv, 8), 0);
    EXPECT_EQ(kvtest::hex(Bytes(key, key + 24)) + kvtest::hex(Bytes(iv, iv + 8)), expected);
    // SHA-1 is too short for 24 + 8 bytes; unknown methods and digests, and a negative
    // round count, are refused.
    EXPECT_EQ(KvXCrypt_ByteToKey("secret", -1, salt.data(), 8, 3, 0x102, key, 24, iv, 8), 5005);
    // Only 16 bytes are asked for, so the length is not the reason here: 7 is no known digest id.
    // Likewise 0x300 in the next call names no known method.
    EXPECT_EQ(KvXCrypt_ByteToKey("secret", -1, salt.data(), 8, 3, 0x107, key, 8, iv, 8), 5005);
    EXPECT_EQ(KvXCrypt_ByteToKey("secret", -1, salt.data(), 8, 3, 0x300, key, 8, iv, 8), 5005);
    EXPECT_EQ(KvXCrypt_ByteToKey("secret", -1, salt.data(), 8, -1, 0x104, key, 24, iv, 8), 5005);
}

TEST(Kdf, GeneratedKeysEncryptWithTheDerivedKeyAndIv) {
    kvtest::TempDir dir;
    const Bytes salt = kvtest::fromHex("a1a2a3a4a5a6a7a8");
    unsigned char key[32], iv[16];
    // The separately derived key and IV go to the openssl command, so the comparison proves that
    // GenerateKey derives in the same way and puts both parts in the right places.
    ASSERT_EQ(KvXCrypt_ByteToKey("pw", -1, salt.data(), 8, 100, 0, key, 16, iv, 16), 0);
    const Bytes data = kvtest::randomBytes(40, 5);
    kvtest::writeFile(dir.file("in"), data);
    ASSERT_TRUE(kvtest::openssl(dir, "enc -e -aes-128-cbc -K " + kvtest::hex(Bytes(key, key + 16)) + " -iv " +
                                         kvtest::hex(Bytes(iv, iv + 16)) + " -in in -out enc"));
    // Only the bits 0x30 pass on: asking GCM gives a CBC key.
    KvXCryptHandle* handle = nullptr;
    ASSERT_EQ(KvXCrypt_GenerateKey(0, "pw", salt.data(), 8, 100, 0x80, &handle), 0);
    Bytes out;
    ASSERT_EQ(encrypt(handle, data, &out), 0);
    EXPECT_EQ(out, kvtest::readFile(dir.file("enc")));
    KvXCryptFreeHandle(handle);

    handle = nullptr;
    // 2^31 is one more than an int can hold. The length has to be refused before the salt is read,
    // which has only 8 bytes.
    EXPECT_EQ(KvXCrypt_GenerateKeyEx(0, 0, "pw", salt.data(), 1ull << 31, 100, 0, &handle), 5005);
    EXPECT_EQ(KvXCrypt_GenerateKeyEx(0, 0, "pw", salt.data(), 8, 100, 0x300, &handle), 5005);
    EXPECT_EQ(handle, nullptr);
    // Triple-DES derives three independent keys.
    ASSERT_EQ(KvXCrypt_GenerateKeyEx(2, 0, "pw", salt.data(), 8, 100, 0, &handle), 0);
    auto* record = static_cast<KvXCryptSymKey*>(handle->object);
    EXPECT_EQ(record->keyLength, 24);
    EXPECT_EQ(record->ivLength, 8);
    KvXCryptFreeHandle(handle);
}

namespace {
void* refuseAlloc(size_t) {
    return nullptr;
}
}  // namespace

TEST(Kdf, LongOutputsUseTheLibraryHeap) {
    const Bytes salt = kvtest::fromHex("0102030405060708");
    Bytes small(1024), large(1500);
    // Key and IV are laid side by side in one buffer, 1000 + 24 and 1400 + 100, so each buffer
    // ends up holding one continuous derived stream that can be compared as a whole.
    ASSERT_EQ(KvXCrypt_ByteToKey("pw", -1, salt.data(), 8, 2, 0, small.data(), 1000, small.data() + 1000, 24),
              0);
    ASSERT_EQ(
        KvXCrypt_ByteToKey("pw", -1, salt.data(), 8, 2, 0, large.data(), 1400, large.data() + 1400, 100), 0);
    // PBKDF2 output is a prefix of any longer output.
    EXPECT_EQ(Bytes(large.begin(), large.begin() + 1024), small);
    // Up to 1024 bytes need no library memory; beyond, its failure is 5002.
    KvCryptSetMemCallBack(refuseAlloc, nullptr, nullptr);
    // Both results are kept and the callbacks reset before anything is checked, so the checks run
    // with the normal allocator back in place. 1024 and 1025 bytes sit on either side of the
    // limit.
    const int fits = KvXCrypt_ByteToKey("pw", -1, salt.data(), 8, 2, 0, small.data(), 1024, nullptr, 0);
    const int heap = KvXCrypt_ByteToKey("pw", -1, salt.data(), 8, 2, 0, large.data(), 1025, nullptr, 0);
    KvCryptSetMemCallBack(nullptr, nullptr, nullptr);
    EXPECT_EQ(fits, 0);
    EXPECT_EQ(heap, 5002);
}

/* A stand-in for the token layer's cipher: it records what the library hands
 * it in the key and IV places, "encrypts" by XOR, ends a GCM encryption with a
 * 16-byte tag and reports when its context is cleaned. */
struct TokenBinding {
    // What arrived in the key place, read as zero-terminated text: the library passes the AAD
    // there as hex.
    std::string keyText;
    // Needed beside keyText, because a null key and an empty text would both leave that string
    // empty.
    bool keyGiven = false;
    Bytes iv;
    int inits = 0;
    bool cleaned = false;
};

namespace {

// Null until the test attaches its record with EVP_CIPHER_CTX_set_app_data, so the callbacks have
// to check it.
TokenBinding* bindingOf(EVP_CIPHER_CTX* context) {
    return static_cast<TokenBinding*>(EVP_CIPHER_CTX_get_app_data(context));
}

int tokenInit(EVP_CIPHER_CTX* context, const unsigned char* key, const unsigned char* iv, int) {
    TokenBinding* binding = bindingOf(context);
    if (!binding) return 1;  // the set-up call before the binding is attached
    ++binding->inits;
    binding->keyGiven = key != nullptr;
    binding->keyText = key ? reinterpret_cast<const char*>(key) : "";
    binding->iv = iv ? Bytes(iv, iv + 12) : Bytes();
    return 1;
}

// With the custom cipher flag, OpenSSL expects the number of bytes written as the return value,
// and a null input marks the final call. XOR with one byte undoes itself, so the same loop serves
// both directions.
int tokenCipher(EVP_CIPHER_CTX* context, unsigned char* out, const unsigned char* in, size_t length) {
    if (in) {
        for (size_t i = 0; i < length; ++i) out[i] = in[i] ^ 0x5A;
        return static_cast<int>(length);
    }
    if (!EVP_CIPHER_CTX_is_encrypting(context)) return 0;
    std::memset(out, 0xEE, 16);
    return 16;
}

// OpenSSL calls this when the context is reset or freed, so the flag tells whether the library
// threw the context away between operations.
int tokenCleanup(EVP_CIPHER_CTX* context) {
    if (TokenBinding* binding = bindingOf(context)) binding->cleaned = true;
    return 1;
}

}  // namespace

TEST(Cipher, TokenKeysKeepTheirBindingAndGetAadAsHex) {
    EVP_CIPHER* cipher = EVP_CIPHER_meth_new(NID_undef, 1, 0);
    ASSERT_NE(cipher, nullptr);
    EVP_CIPHER_meth_set_iv_length(cipher, 12);
    // ALWAYS_CALL_INIT is needed because an operation without AAD passes a null key, and tokenInit
    // must still run. CUSTOM_IV leaves the IV to tokenInit, and CUSTOM_CIPHER makes tokenCipher
    // answer with byte counts.
    EVP_CIPHER_meth_set_flags(cipher, EVP_CIPH_GCM_MODE | EVP_CIPH_FLAG_CUSTOM_CIPHER |
                                          EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_CUSTOM_IV);
    EVP_CIPHER_meth_set_init(cipher, tokenInit);
    EVP_CIPHER_meth_set_do_cipher(cipher, tokenCipher);
    EVP_CIPHER_meth_set_cleanup(cipher, tokenCleanup);

    TokenBinding binding;
    auto* record = static_cast<KvXCryptSymKey*>(KvCryptMemAlloc(sizeof(KvXCryptSymKey)));
    record->context = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_CipherInit_ex(record->context, cipher, nullptr, nullptr, nullptr, 1), 1);
    // Attached after the set-up call, which therefore finds no binding and is not counted in
    // inits. The binding lives on the stack and must outlast the handle.
    EVP_CIPHER_CTX_set_app_data(record->context, &binding);
    KvXCryptHandle* handle = nullptr;
    ASSERT_EQ(kvxCryptCreateHandle(&handle, KVX_KIND_SYMKEY, record, nullptr, nullptr), 0);

    const Bytes data = kvtest::bytesOf("token data");
    const Bytes aad = {0x01, 0xAB, 0xFF};
    const Bytes iv(12, 0x33);
    Bytes xored = data;
    for (unsigned char& byte : xored) byte ^= 0x5A;

    // A tag buffer of 16 bytes takes the tag off the end of the final output.
    Bytes out(data.size() + 32);
    unsigned char tag[16] = {};
    int first = 0, last = 0;
    ASSERT_EQ(KvXCrypt_EncryptInit(handle, iv.data(), aad.data(), aad.size(), 0), 0);
    EXPECT_EQ(binding.keyText, "01ABFF");
    EXPECT_EQ(binding.iv, iv);
    ASSERT_EQ(KvXCrypt_EncryptUpdate(handle, data.data(), data.size(), out.data(), &first, 0), 0);
    ASSERT_EQ(KvXCrypt_EncryptFinal(handle, tag, 16, out.data() + first, &last, 0), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + first + last), xored);
    EXPECT_EQ(Bytes(tag, tag + 16), Bytes(16, 0xEE));

    // A second operation on the same handle: the binding survives the reset;
    // without AAD nothing is passed in the key place, and a short tag buffer
    // leaves the tag in the output.
    ASSERT_EQ(KvXCrypt_EncryptInit(handle, iv.data(), nullptr, 0, 0), 0);
    EXPECT_FALSE(binding.keyGiven);
    EXPECT_FALSE(binding.cleaned);
    ASSERT_EQ(KvXCrypt_EncryptUpdate(handle, data.data(), data.size(), out.data(), &first, 0), 0);
    ASSERT_EQ(KvXCrypt_EncryptFinal(handle, tag, 15, out.data() + first, &last, 0), 0);
    // The cipher holds no data back, so all 16 bytes of the final output are the tag.
    EXPECT_EQ(last, 16);

    ASSERT_EQ(
        KvXCrypt_DecryptInit(handle, iv.data(), aad.data(), static_cast<int>(aad.size()), nullptr, 0, 0), 0);
    EXPECT_EQ(binding.keyText, "01ABFF");
    ASSERT_EQ(
        KvXCrypt_DecryptUpdate(handle, xored.data(), static_cast<int>(xored.size()), out.data(), &first, 0),
        0);
    ASSERT_EQ(KvXCrypt_DecryptFinal(handle, out.data() + first, &last, 0), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + first + last), data);
    // Two encryptions and one decryption, one init each; a second init within an operation would
    // show up here.
    EXPECT_EQ(binding.inits, 3);
    EXPECT_FALSE(binding.cleaned);

    // Releasing the handle cleans the context, which lets the token drop its binding.
    KvXCryptFreeHandle(handle);
    EXPECT_TRUE(binding.cleaned);
    EVP_CIPHER_meth_free(cipher);
}
