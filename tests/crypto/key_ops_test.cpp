/* Key operations against the openssl command: signatures made here verify
 * there and the other way round, encryption paddings in both directions, and
 * the argument, buffer and getter rules of the key functions. */
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <cstring>
#include <utility>

#include "KvCryptExchange.h"
#include "KvCryptKey.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

// Or'ed into the flags when the data is the whole message, which the library then hashes itself.
// Without it the data must already be the digest: 4 takes a 32-byte SHA-256 digest, while 4 |
// kMessage (0x10004) takes input of another length, such as the 1000 bytes used below.
constexpr int kMessage = 0x10000;

// One signing scheme, told twice: flags goes to the library, digest and options go to openssl.
// Both must describe the same hash, padding and salt length, or the cross check fails although
// each side works.
struct SignCase {
    const char* name;
    const char* keyArgs;
    int flags;
    const char* digest;  /* openssl digest name */
    const char* options; /* extra pkeyutl options */
    bool verifiesHere;   /* X9.31 is a signing padding only */
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failure
// would show the raw bytes of the struct, which are mostly pointers.
void PrintTo(const SignCase& c, std::ostream* os) {
    *os << c.name;
}

class SignatureCrossCheck : public ::testing::TestWithParam<SignCase> {};

// First the library signs and openssl verifies, then openssl signs and the library verifies. Both
// directions are needed, because a library that signs and verifies with the same mistake would
// still agree with itself.
TEST_P(SignatureCrossCheck, VerifiesBothWays) {
    const SignCase& c = GetParam();
    TempDir dir;
    makeKey(dir, "k", c.keyArgs);
    // Kind 6 decodes the private PEM and kind 7 the public one. These are object kinds, not the
    // key type numbers that KvXCrypt_KeyType returns.
    Handle priv = load(6, dir.file("k.key"));
    Handle pub = load(7, dir.file("k.pub"));
    ASSERT_TRUE(priv && pub);
    const Bytes message = randomBytes(1000, 7);
    writeFile(dir.file("msg"), message);
    // pkeyutl works on a digest, not on the message, so the digest is made first. The same file
    // serves both openssl calls and the digest form of the library's verification.
    ASSERT_TRUE(openssl(dir, std::string("dgst -") + c.digest + " -binary -out dg msg"));
    // Starts with a space because it is appended directly to the command. For PKCS#1 keys the
    // digest option also makes openssl wrap the digest in a DigestInfo, as the library does for
    // these flags.
    const std::string digestOption = std::string(" -pkeyopt digest:") + c.digest + " " + c.options;

    // An empty blob leaves it to the library to provide the output buffer. CallerBuffers covers
    // the other case, where data already points to memory.
    KvXCryptBlob sig = {0, nullptr};
    ASSERT_EQ(KvXCrypt_PureSign(priv.get(), message.data(), message.size(), c.flags | kMessage, &sig), 0);
    writeFile(dir.file("sig"), take(sig));
    EXPECT_TRUE(openssl(dir, "pkeyutl -verify -pubin -inkey k.pub -in dg -sigfile sig" + digestOption));

    if (!c.verifiesHere) return;
    ASSERT_TRUE(openssl(dir, "pkeyutl -sign -inkey k.key -in dg -out theirs" + digestOption));
    const Bytes theirs = readFile(dir.file("theirs"));
    EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), theirs.data(), theirs.size(), message.data(), message.size(),
                                  c.flags | kMessage),
              0);
    // The digest form of the same call.
    const Bytes digest = readFile(dir.file("dg"));
    EXPECT_EQ(
        KvXCrypt_PureVerify(pub.get(), theirs.data(), theirs.size(), digest.data(), digest.size(), c.flags),
        0);
    // One changed bit in the message gives another digest, so the valid signature must be refused.
    // The check is only for a nonzero result because the code depends on the scheme: the tests
    // below meet both 5036 and 5062.
    Bytes other = message;
    other[0] ^= 1;
    EXPECT_NE(KvXCrypt_PureVerify(pub.get(), theirs.data(), theirs.size(), other.data(), other.size(),
                                  c.flags | kMessage),
              0);
}

// The low four bits of flags pick the hash: 1 is MD5, 0 and 2 SHA-1, 3 SHA-224, 4 SHA-256, 5
// SHA-384 and 6 SHA-512. Adding 0x80 gives PSS and 0x100 gives X9.31, so 0x106 is X9.31 with
// SHA-512. Each PSS row sets the salt length to the digest size, such as 28 for SHA-224, and a new
// row has to do the same.
const SignCase kSignCases[] = {
    {"rsa2048_pkcs1_sha256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 4, "sha256", "", true},
    {"rsa2048_pkcs1_sha1_id2", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 2, "sha1", "", true},
    {"rsa2048_pkcs1_md5", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 1, "md5", "", true},
    {"rsa3072_pkcs1_sha384", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072", 5, "sha384", "", true},
    {"rsa2048_pss_sha256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 0x84, "sha256",
     "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32", true},
    {"rsa2048_pss_sha224", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 0x83, "sha224",
     "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:28", true},
    {"rsa3072_pss_sha512", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072", 0x86, "sha512",
     "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:64", true},
    {"rsa2048_pss_sha1", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 0x80, "sha1",
     "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:20", true},
    {"rsa2048_x931_sha256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 0x104, "sha256",
     "-pkeyopt rsa_padding_mode:x931", false},
    {"rsa3072_x931_sha512", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072", 0x106, "sha512",
     "-pkeyopt rsa_padding_mode:x931", false},
    {"p256_sha256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 4, "sha256", "", true},
    {"p384_sha384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", 5, "sha384", "", true},
    {"p521_sha512", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", 6, "sha512", "", true},
    {"p256_sha1", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 0, "sha1", "", true},
};
// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores, or gtest rejects the suite.
INSTANTIATE_TEST_SUITE_P(Keys, SignatureCrossCheck, ::testing::ValuesIn(kSignCases),
                         [](const auto& info) { return std::string(info.param.name); });

/* The bare digest (0x20000) is signed without a DigestInfo: openssl sees it
 * as raw PKCS#1 type 1 data. */
TEST(KeyOps, BareDigestIsRawPkcs1) {
    TempDir dir;
    makeKey(dir, "k", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    Handle priv = load(6, dir.file("k.key"));
    Handle pub = load(7, dir.file("k.pub"));
    const Bytes digest = randomBytes(32, 3);
    KvXCryptBlob sig = {0, nullptr};
    // 0x20004 is the bare digest flag with hash id 4, which fits the 32-byte input.
    ASSERT_EQ(KvXCrypt_PureSign(priv.get(), digest.data(), digest.size(), 0x20004, &sig), 0);
    const Bytes ours = take(sig);
    writeFile(dir.file("sig"), ours);
    // verifyrecover strips the type 1 padding and writes out what was inside. With a SHA-256
    // DigestInfo that would be 51 bytes, 19 of prefix and 32 of digest, so equality with the
    // digest shows that no prefix was signed.
    ASSERT_TRUE(openssl(dir, "pkeyutl -verifyrecover -pubin -inkey k.pub -in sig -out clear"));
    EXPECT_EQ(readFile(dir.file("clear")), digest);
    EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), ours.data(), ours.size(), digest.data(), digest.size(), 0x20004),
              0);
    // Read as a DigestInfo signature it is another value.
    EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), ours.data(), ours.size(), digest.data(), digest.size(), 4),
              5036);
}

// One encryption scheme. Despite the name the rows also cover PKCS#1 and raw RSA. bits sets the
// size of the generated key and, divided by 8, the expected length of the ciphertext.
struct OaepCase {
    const char* name;
    int bits;
    int flags;
    const char* options;
};

void PrintTo(const OaepCase& c, std::ostream* os) {
    *os << c.name;
}

class EncryptionCrossCheck : public ::testing::TestWithParam<OaepCase> {};

// PKCS#1 and OAEP encryption add random bytes, so two ciphertexts of one secret differ and can't
// be compared. Each side therefore decrypts what the other encrypted, and the clear text is
// compared.
TEST_P(EncryptionCrossCheck, DecryptsBothWays) {
    const OaepCase& c = GetParam();
    TempDir dir;
    makeKey(dir, "k", "-algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(c.bits));
    Handle priv = load(6, dir.file("k.key"));
    Handle pub = load(7, dir.file("k.pub"));
    const std::size_t modulus = c.bits / 8;
    // Raw RSA takes a whole block below the modulus.
    Bytes secret = randomBytes((c.flags & 0x10) ? modulus : 32, 11);
    // The modulus has its top bit set, so its first byte is at least 0x80. With a zero first byte
    // the block is smaller whatever the random bytes are; without this, some blocks would be too
    // large for the key and be refused.
    if (c.flags & 0x10) secret[0] = 0;
    writeFile(dir.file("secret"), secret);

    KvXCryptBlob cipher = {0, nullptr};
    ASSERT_EQ(KvXCrypt_PublicEncrypt(pub.get(), secret.data(), secret.size(), c.flags, &cipher), 0);
    // RSA output is as long as the modulus, whatever the length of the secret: 256 bytes for 2048
    // bits and 384 for 3072.
    EXPECT_EQ(cipher.length, modulus);
    writeFile(dir.file("ours"), take(cipher));
    ASSERT_TRUE(openssl(dir, std::string("pkeyutl -decrypt -inkey k.key -in ours -out clear ") + c.options));
    EXPECT_EQ(readFile(dir.file("clear")), secret);

    ASSERT_TRUE(openssl(
        dir, std::string("pkeyutl -encrypt -pubin -inkey k.pub -in secret -out theirs ") + c.options));
    const Bytes theirs = readFile(dir.file("theirs"));
    KvXCryptBlob clear = {0, nullptr};
    ASSERT_EQ(KvXCrypt_PrivateDecrypt(priv.get(), theirs.data(), theirs.size(), c.flags, &clear), 0);
    EXPECT_EQ(take(clear), secret);
}

// Names both hashes in every row, since openssl uses the OAEP hash for MGF1 too when none is
// given. That default would be wrong for the rows that keep SHA-1 in MGF1.
#define KV_OAEP(md, mgf1) \
    "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" md " -pkeyopt rsa_mgf1_md:" mgf1
// 0x40 selects OAEP and the low four bits select a pair of hashes. Values 4 to 6 use one hash for
// both parts, 7 to 10 keep SHA-1 for MGF1, and 0 and 3 are both plain SHA-1. The numbering is not
// that of the signing flags, where 3 means SHA-224. The 32-byte secret fits even the tightest row:
// SHA-512 in a 256-byte block leaves 256 - 2 * 64 - 2 = 126 bytes.
const OaepCase kOaepCases[] = {
    {"pkcs1", 2048, 0, ""},
    {"pkcs1_rsa3072", 3072, 0, ""},
    {"raw", 2048, 0x10, "-pkeyopt rsa_padding_mode:none"},
    {"raw_rsa3072", 3072, 0x10, "-pkeyopt rsa_padding_mode:none"},
    {"oaep_nibble0_sha1", 2048, 0x40, KV_OAEP("sha1", "sha1")},
    {"oaep_nibble3_sha1", 2048, 0x43, KV_OAEP("sha1", "sha1")},
    {"oaep_nibble4_sha256", 2048, 0x44, KV_OAEP("sha256", "sha256")},
    {"oaep_nibble5_sha384", 2048, 0x45, KV_OAEP("sha384", "sha384")},
    {"oaep_nibble6_sha512", 2048, 0x46, KV_OAEP("sha512", "sha512")},
    {"oaep_nibble7_sha224_mgf1_sha1", 2048, 0x47, KV_OAEP("sha224", "sha1")},
    {"oaep_nibble8_sha256_mgf1_sha1", 2048, 0x48, KV_OAEP("sha256", "sha1")},
    {"oaep_nibble9_sha384_mgf1_sha1", 2048, 0x49, KV_OAEP("sha384", "sha1")},
    {"oaep_nibble10_sha512_mgf1_sha1", 2048, 0x4A, KV_OAEP("sha512", "sha1")},
    {"oaep_nibble4_rsa3072", 3072, 0x44, KV_OAEP("sha256", "sha256")},
};
#undef KV_OAEP
INSTANTIATE_TEST_SUITE_P(Keys, EncryptionCrossCheck, ::testing::ValuesIn(kOaepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives each test an RSA-2048 pair and a P-256 pair of its own, so a test may alter its files and
// handles without touching the next one. The EC pair is there mostly for the refusals of RSA-only
// calls and for the EC variants.
class KeyOpsRsa : public ::testing::Test {
  protected:
    void SetUp() override {
        makeKey(dir, "k", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        makeKey(dir, "e", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        priv = load(6, dir.file("k.key"));
        pub = load(7, dir.file("k.pub"));
        ecPriv = load(6, dir.file("e.key"));
        ecPub = load(7, dir.file("e.pub"));
        // An ASSERT that fails inside makeKey leaves only makeKey, and SetUp goes on. This check
        // is what stops the test before its body uses a null handle.
        ASSERT_TRUE(priv && pub && ecPriv && ecPub);
    }
    // Stays alive for the whole test, because the bodies run further openssl commands on the key
    // files in it.
    TempDir dir;
    Handle priv, pub, ecPriv, ecPub;
};

// Covers the low-level private and public operations, where the result is a bare RSA block, and
// then the same calls with PSS flags.
TEST_F(KeyOpsRsa, RawAndPssBlocks) {
    // Raw RSA is its own inverse through the two keys.
    Bytes block = randomBytes(256, 5);
    // Keeps the block below the modulus, as in the raw encryption rows.
    block[0] = 0;
    KvXCryptBlob sig = {0, nullptr};
    ASSERT_EQ(KvXCrypt_PrivateEncrypt(priv.get(), block.data(), block.size(), 0x10, &sig), 0);
    const Bytes raw = take(sig);
    KvXCryptBlob clear = {0, nullptr};
    ASSERT_EQ(KvXCrypt_PublicDecrypt(pub.get(), raw.data(), raw.size(), 0x10, &clear), 0);
    EXPECT_EQ(take(clear), block);
    writeFile(dir.file("raw"), raw);
    // That the two library calls undo each other does not prove that the value between them is
    // standard RSA. openssl must recover the same block from it.
    ASSERT_TRUE(openssl(
        dir, "pkeyutl -verifyrecover -pubin -inkey k.pub -in raw -pkeyopt rsa_padding_mode:none -out clear"));
    EXPECT_EQ(readFile(dir.file("clear")), block);

    // PSS digest mode; an empty blob on the public side returns the encoded block.
    const Bytes digest = randomBytes(32, 9);
    ASSERT_EQ(KvXCrypt_PrivateEncrypt(priv.get(), digest.data(), digest.size(), 0x84, &sig), 0);
    const Bytes pss = take(sig);
    ASSERT_EQ(KvXCrypt_PublicDecrypt(pub.get(), pss.data(), pss.size(), 0x84, &clear), 0);
    const Bytes encoded = take(clear);
    // A PSS block holds a salted hash, not the digest, so it can't be compared with the input.
    // Only its shape is checked here, the modulus length and the fixed last byte 0xBC; PureVerify
    // then does the real comparison.
    ASSERT_EQ(encoded.size(), 256u);
    EXPECT_EQ(encoded.back(), 0xBC);
    EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), pss.data(), pss.size(), digest.data(), digest.size(), 0x84), 0);
    Bytes wrong = digest;
    wrong[5] ^= 0x80;
    EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), pss.data(), pss.size(), wrong.data(), wrong.size(), 0x84), 5062);

    // A whole message with PSS needs a method that hashes itself.
    const Bytes message = randomBytes(100, 1);
    EXPECT_EQ(KvXCrypt_PrivateEncrypt(priv.get(), message.data(), message.size(), 0x80, &sig), 5063);
    // A refused call leaves no buffer behind, so the caller has nothing to free.
    EXPECT_EQ(sig.data, nullptr);
}

// Each refusal has its own code: 5005 for a bad argument, 5006 for a handle of the wrong kind,
// 5043 for a key of the wrong type and 5004 for SM3 without the message. The oversized length
// below is 0x100000020, whose low 32 bits are 0x20, the true size of the digest. Cut to 32 bits it
// would pass as a valid call.
TEST_F(KeyOpsRsa, PureSignRefusals) {
    const Bytes digest31 = randomBytes(31, 2);
    KvXCryptBlob sig = {0, nullptr};
    // In digest mode the length must match the hash: 31 bytes are refused for SHA-256, which needs
    // 32. The next call accepts the same bytes as a message, since a message may have any length.
    EXPECT_EQ(KvXCrypt_PureSign(priv.get(), digest31.data(), digest31.size(), 4, &sig), 5005);
    EXPECT_EQ(KvXCrypt_PureSign(priv.get(), digest31.data(), digest31.size(), 4 | kMessage, &sig), 0);
    // Must come before the rows below, which reuse sig and expect its data to be null after each
    // refusal.
    KvXCryptFreeBlob(&sig);
    const Bytes digest32 = randomBytes(32, 2);
    // All rows sign the same 32 bytes, so only the key and the flags decide the result. The first
    // two rows use the same RSA key and show the order of the checks: the missing message (5004)
    // is reported before the wrong key type (5043).
    struct Row {
        const char* name;
        KvXCryptHandle* key;
        int flags;
        int code;
    } rows[] = {
        {"sm3 needs the message", priv.get(), 11, 5004},
        {"sm3 needs an sm2 key", priv.get(), 11 | kMessage, 5043},
        {"sm3 with a p256 key", ecPriv.get(), 11 | kMessage, 5043},
        {"hash id 7", priv.get(), 7, 5005},
        {"hash id 12", priv.get(), 12 | kMessage, 5005},
        {"public key", pub.get(), 4, 5006},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(KvXCrypt_PureSign(row.key, digest32.data(), digest32.size(), row.flags, &sig), row.code)
            << row.name;
        EXPECT_EQ(sig.data, nullptr) << row.name;
    }
    EXPECT_EQ(KvXCrypt_PureSign(nullptr, digest32.data(), digest32.size(), 4, &sig), 5005);
    EXPECT_EQ(KvXCrypt_PureSign(priv.get(), digest32.data(), digest32.size(), 4, nullptr), 5005);
    // The signature argument is only random bytes. The codes here come from the checks of the hash
    // id and the handle, which is why they differ from the 5036 or 5062 of a failed comparison.
    EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), digest32.data(), digest32.size(), digest32.data(), 32, 8), 5005);
    EXPECT_EQ(KvXCrypt_PureVerify(priv.get(), digest32.data(), digest32.size(), digest32.data(), 32, 4),
              5006);
    // SM2 verification needs an EC key, as SM2 signing does.
    EXPECT_EQ(
        KvXCrypt_PureVerify(pub.get(), digest32.data(), digest32.size(), digest32.data(), 32, 11 | kMessage),
        5043);
    // Lengths beyond 32 bits are refused, never cut.
    EXPECT_EQ(KvXCrypt_PublicEncrypt(pub.get(), digest32.data(), 0x100000020ull, 0, &sig), 5005);
    // The RSA-only operations refuse EC keys.
    EXPECT_EQ(KvXCrypt_PublicEncrypt(ecPub.get(), digest32.data(), 32, 0, &sig), 5043);
    EXPECT_EQ(KvXCrypt_PrivateDecrypt(ecPriv.get(), digest32.data(), 32, 0, &sig), 5043);
}

TEST_F(KeyOpsRsa, PureVerifyTellsWrongDigestFromBadSignature) {
    const Bytes message = randomBytes(64, 4);
    KvXCryptBlob sig = {0, nullptr};
    ASSERT_EQ(KvXCrypt_PureSign(priv.get(), message.data(), message.size(), 4 | kMessage, &sig), 0);
    const Bytes rsaSig = take(sig);
    // A valid signature whose DigestInfo names SHA-256, checked as SHA-384.
    EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), rsaSig.data(), rsaSig.size(), message.data(), message.size(),
                                  5 | kMessage),
              5036);

    ASSERT_EQ(KvXCrypt_PureSign(ecPriv.get(), message.data(), message.size(), 4 | kMessage, &sig), 0);
    Bytes ecSig = take(sig);
    EXPECT_EQ(KvXCrypt_PureVerify(ecPub.get(), ecSig.data(), ecSig.size(), message.data(), message.size(),
                                  4 | kMessage),
              0);
    // The third byte from the end lies in the value of s, the last integer of the DER signature.
    // Tags and lengths stay intact, so the signature still parses and fails in the comparison
    // itself.
    ecSig[ecSig.size() - 3] ^= 0x01;
    EXPECT_EQ(KvXCrypt_PureVerify(ecPub.get(), ecSig.data(), ecSig.size(), message.data(), message.size(),
                                  4 | kMessage),
              5062);
    // EC public decryption checks against a digest in the blob; without one it is refused.
    KvXCryptBlob empty = {0, nullptr};
    EXPECT_EQ(KvXCrypt_PublicDecrypt(ecPub.get(), ecSig.data(), ecSig.size(), 4, &empty), 5005);
}

TEST_F(KeyOpsRsa, CallerBuffers) {
    const Bytes digest = randomBytes(32, 8);
    unsigned char buffer[512];
    // On input length is the capacity of the buffer, here one byte less than the 256 that an
    // RSA-2048 signature needs.
    KvXCryptBlob sig = {255, buffer};
    EXPECT_EQ(KvXCrypt_PureSign(priv.get(), digest.data(), digest.size(), 4, &sig), 5003);
    EXPECT_EQ(sig.length, 256u);
    // Succeeds without setting length again, because the refused call has written the needed 256
    // into it. The real buffer is larger, so that capacity is true.
    EXPECT_EQ(KvXCrypt_PureSign(priv.get(), digest.data(), digest.size(), 4, &sig), 0);
    EXPECT_EQ(sig.length, 256u);
    EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), buffer, 256, digest.data(), digest.size(), 4), 0);

    // Getters do not write the needed size back.
    KvXCryptBlob modulus = {255, buffer};
    EXPECT_EQ(KvXCrypt_KeyModulus(pub.get(), &modulus), 5003);
    EXPECT_EQ(modulus.length, 255u);
    // The refused getter left 255 here, so the caller has to raise the capacity itself; a plain
    // retry would fail again.
    modulus.length = sizeof buffer;
    EXPECT_EQ(KvXCrypt_KeyModulus(pub.get(), &modulus), 0);
    EXPECT_EQ(modulus.length, 256u);
}

TEST_F(KeyOpsRsa, Getters) {
    // KeyType gives OpenSSL's key type numbers, 6 for RSA and 408 for EC. That 6 is also the
    // object kind of a private key is a coincidence: a public RSA key has type 6 as well.
    EXPECT_EQ(KvXCrypt_KeyType(priv.get()), 6);
    EXPECT_EQ(KvXCrypt_KeyType(ecPub.get()), 408);
    EXPECT_EQ(KvXCrypt_KeyType(nullptr), 0);
    EXPECT_EQ(KvXCrypt_KeyBits(pub.get()), 2048);
    EXPECT_EQ(KvXCrypt_KeyBits(ecPriv.get()), 256);
    EXPECT_EQ(KvXCrypt_KeySize(pub.get()), 256);
    // The size is the longest DER signature, not the key length. For P-256 that is two integers of
    // up to 2 + 33 bytes and a 2-byte header: 2 * 35 + 2 = 72.
    EXPECT_EQ(KvXCrypt_KeySize(ecPub.get()), 72);
    EXPECT_EQ(KvXCrypt_KeyFlags(nullptr), 0xFFFFFFFFu);

    // The components agree with openssl's view of the key.
    const std::string text = capture("openssl rsa -in " + quoted(dir.file("k.key")) + " -noout -text");
    KvXCryptBlob blob = {0, nullptr};
    ASSERT_EQ(KvXCrypt_KeyExponent(pub.get(), &blob), 0);
    EXPECT_EQ(take(blob), Bytes({0x01, 0x00, 0x01}));
    // Runs the six private components through one check, as the getters share a signature. Each
    // must agree with openssl for the private key and be refused for the public one.
    for (auto getter : {KvXCrypt_KeyD, KvXCrypt_KeyP, KvXCrypt_KeyQ, KvXCrypt_KeyDMP1, KvXCrypt_KeyDMQ1,
                        KvXCrypt_KeyIQMP}) {
        ASSERT_EQ(getter(priv.get(), &blob), 0);
        // The first 8 bytes are enough to recognise a value. openssl prints 15 bytes to a line,
        // with a 00 in front when the top bit is set, so 8 bytes stay on the first line; a longer
        // piece could run into a line break and not be found.
        std::string hexText = hex(take(blob)).substr(0, 16);
        std::string pretty;
        // Puts a colon before every pair but the first, as openssl prints them: c1a2b3 becomes
        // c1:a2:b3.
        for (std::size_t i = 0; i < hexText.size(); i += 2) pretty += (i ? ":" : "") + hexText.substr(i, 2);
        EXPECT_NE(text.find(pretty), std::string::npos) << pretty;
        // A public key has no private parts.
        EXPECT_EQ(getter(pub.get(), &blob), 5043);
    }
    EXPECT_EQ(KvXCrypt_KeyEcValue(ecPub.get(), &blob), 5043);
    EXPECT_EQ(KvXCrypt_KeyModulus(ecPub.get(), &blob), 5043);
    EXPECT_EQ(KvXCrypt_KeyEcPoint(pub.get(), &blob), 5043);
    // A handle that holds no key is of the wrong kind, not a key of the wrong type.
    Handle cert = load(1, object("cert.der"), 0);
    EXPECT_EQ(KvXCrypt_KeyModulus(cert.get(), &blob), 5006);
    EXPECT_EQ(KvXCrypt_KeyEcPoint(cert.get(), &blob), 5006);
    EXPECT_EQ(KvXCrypt_KeyModulus(nullptr, &blob), 5005);
    ASSERT_EQ(KvXCrypt_KeyEcValue(ecPriv.get(), &blob), 0);
    EXPECT_EQ(take(blob).size(), 32u);
    ASSERT_EQ(KvXCrypt_KeyEcPoint(ecPub.get(), &blob), 0);
    const Bytes point = take(blob);
    // An uncompressed P-256 point: the byte 0x04 and two coordinates of 32 bytes, 1 + 2 * 32 = 65.
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], 0x04);

    unsigned char buffer[64];
    KvXCryptBlob params = {sizeof buffer, buffer};
    ASSERT_EQ(KvXCrypt_KeyEcParams(ecPriv.get(), &params), 0);
    // On success length holds the number of bytes written, so it bounds the comparison. A named
    // curve comes out as its DER object identifier, not as a full description of the curve.
    EXPECT_EQ(Bytes(buffer, buffer + params.length), fromHex("06082a8648ce3d030107"));
}

using RsaPtr = kvx_ptr<RSA, RSA_free>;
using EcKeyPtr = kvx_ptr<EC_KEY, EC_KEY_free>;
using PkeyPtr = kvx_ptr<EVP_PKEY, EVP_PKEY_free>;
/* Freed after every key that refers to it, so declared before them. */
using RsaMethodPtr = kvx_ptr<RSA_METHOD, RSA_meth_free>;
using EcMethodPtr = kvx_ptr<EC_KEY_METHOD, EC_KEY_METHOD_free>;

/* A private-key handle that takes the key, with the library's tables. */
Handle privateHandle(PkeyPtr pkey) {
    KvXCryptHandle* handle = nullptr;
    // The RSA private table is passed for the EC key of the last test too.
    EXPECT_EQ(kvxCryptCreateHandle(&handle, 6, pkey.get(), kvxCryptASN1PrivateKeyMethod(),
                                   const_cast<KvXCryptKeyMethod*>(kvxCryptRSAPriMethod())),
              0);
    // Once created, the handle owns the key, so the smart pointer must let go or the key would be
    // freed twice. If creation failed, the pointer keeps the key and frees it.
    if (handle) pkey.release();
    return Handle(handle);
}

/* An outside method finds the record at index 1, in every adapter copy alike: the index is
 * the process's, taken once. */
TEST(ExchangeSlot, RecordIsAtIndexOne) {
    // OpenSSL keeps index 0 for application data, so the first index taken is 1. RSA and EC keys
    // count their indexes separately, which is why both records can be at 1. The test would fail
    // if other code in the process took an index of either class earlier.
    RsaPtr rsa(RSA_new());
    EcKeyPtr ec(EC_KEY_new());
    KvXCryptExchange* rsaRecord = kvxCryptExchangeRSA(rsa.get());
    KvXCryptExchange* ecRecord = kvxCryptExchangeEC(ec.get());
    ASSERT_NE(nullptr, rsaRecord);
    EXPECT_EQ(rsaRecord, RSA_get_ex_data(rsa.get(), 1));
    EXPECT_EQ(ecRecord, EC_KEY_get_ex_data(ec.get(), 1));
}

/* A key whose RSA method stands in for a token: it reads the hash name that
 * the library left and leaves a result code of its own. */
std::string seenHash;
// Fails every private operation with -1, so what the caller gets depends on the record alone. It
// leaves 9006 only for padding 6, which is PSS in OpenSSL; other paddings test a failure without a
// code.
int tokenPrivEnc(int, const unsigned char*, unsigned char*, RSA* rsa, int padding) {
    KvXCryptExchange* exchange = kvxCryptExchangeRSA(rsa);
    seenHash = exchange ? exchange->hashName : "";
    if (padding == 6) kvxCryptExchangeSetResult(exchange, 9006);
    return -1;
}

TEST_F(KeyOpsRsa, ExchangeSlotCarriesHashNameAndResultCode) {
    RsaMethodPtr method(RSA_meth_dup(RSA_PKCS1_OpenSSL()));
    RSA_meth_set_priv_enc(method.get(), tokenPrivEnc);
    // The token would refuse public operations; its public half never asks it.
    RSA_meth_set_pub_enc(method.get(),
                         [](int, const unsigned char*, unsigned char*, RSA*, int) { return -1; });
    // A legacy key on the stand-in method, as the token layer builds them.
    RsaPtr token(RSAPrivateKey_dup(EVP_PKEY_get0_RSA(static_cast<EVP_PKEY*>(priv->object))));
    ASSERT_TRUE(token);
    // The method goes on a copy, so the fixture's key stays an ordinary software key. The last
    // step of this test needs that to decrypt.
    RSA_set_method(token.get(), method.get());
    PkeyPtr pkey(EVP_PKEY_new());
    ASSERT_EQ(EVP_PKEY_assign_RSA(pkey.get(), token.get()), 1);
    // Only a successful assign passes ownership to the EVP_PKEY, so the release has to come after
    // the check.
    token.release();
    Handle owned = privateHandle(std::move(pkey));
    KvXCryptHandle* handle = owned.get();

    const Bytes message = randomBytes(100, 6);
    KvXCryptBlob sig = {0, nullptr};
    EXPECT_EQ(KvXCrypt_PrivateEncrypt(handle, message.data(), message.size(), 0x85, &sig), 9006);
    EXPECT_EQ(seenHash, "SHA384");
    // The code was taken; a failure without one gives the library's own code,
    // never the hash name read as a number.
    EXPECT_EQ(KvXCrypt_PrivateEncrypt(handle, message.data(), 32, 0, &sig), 5063);
    // X9.31 with hash id 5: the method gets the name again but leaves no code. seenHash is
    // overwritten on each call of the method.
    EXPECT_EQ(KvXCrypt_PrivateEncrypt(handle, message.data(), message.size(), 0x105, &sig), 5063);
    EXPECT_EQ(seenHash, "SHA384");

    // Its public half computes in software.
    KvXCryptHandle* pubHandle = nullptr;
    ASSERT_EQ(KvXCrypt_GetPublicKey(handle, &pubHandle), 0);
    Handle pubOwned(pubHandle);
    ASSERT_EQ(KvXCrypt_PublicEncrypt(pubHandle, message.data(), 32, 0, &sig), 0);
    const Bytes cipher = take(sig);
    KvXCryptBlob clear = {0, nullptr};
    // The fixture's key has the same numbers as the copy, so it can decrypt what the public half
    // encrypted.
    ASSERT_EQ(KvXCrypt_PrivateDecrypt(priv.get(), cipher.data(), cipher.size(), 0, &clear), 0);
    EXPECT_EQ(take(clear), Bytes(message.begin(), message.begin() + 32));
}

/* The same for an EC key: its signing method leaves a token code in the slot. */
int ecTokenSign(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                EC_KEY* ec) {
    // The record on the key carries the code past OpenSSL, since the return value can only say
    // that signing failed, which is 0 here.
    kvxCryptExchangeSetResult(kvxCryptExchangeEC(ec), 9007);
    return 0;
}

TEST_F(KeyOpsRsa, EcExchangeSlotCarriesTheTokenCode) {
    EcMethodPtr method(EC_KEY_METHOD_new(EC_KEY_OpenSSL()));
    int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                EC_KEY*) = nullptr;
    int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    ECDSA_SIG* (*signSig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) = nullptr;
    // EC_KEY_METHOD_set_sign replaces all three functions at once. The other two are read first
    // and passed back, so that only the signing function changes.
    EC_KEY_METHOD_get_sign(method.get(), &sign, &setup, &signSig);
    EC_KEY_METHOD_set_sign(method.get(), ecTokenSign, setup, signSig);
    EcKeyPtr token(EC_KEY_dup(EVP_PKEY_get0_EC_KEY(static_cast<EVP_PKEY*>(ecPriv->object))));
    ASSERT_TRUE(token);
    // Has to follow the copy, because EC_KEY_dup carries over the method of its source.
    EC_KEY_set_method(token.get(), method.get());
    PkeyPtr pkey(EVP_PKEY_new());
    ASSERT_EQ(EVP_PKEY_assign_EC_KEY(pkey.get(), token.get()), 1);
    token.release();
    Handle owned = privateHandle(std::move(pkey));
    KvXCryptHandle* handle = owned.get();
    const Bytes digest = randomBytes(32, 12);
    KvXCryptBlob sig = {0, nullptr};
    // Both entry points must return the code from the record. The method stores it again on each
    // call, so the second result does not depend on the first.
    EXPECT_EQ(KvXCrypt_PrivateEncrypt(handle, digest.data(), digest.size(), 4, &sig), 9007);
    EXPECT_EQ(KvXCrypt_PureSign(handle, digest.data(), digest.size(), 4, &sig), 9007);
    EXPECT_EQ(sig.data, nullptr);
}

}  // namespace
