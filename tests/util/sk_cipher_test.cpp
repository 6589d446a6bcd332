// Software cipher engine: cross-checked against the openssl command, and the
// buffer, padding and state rules of Init/Update/Final.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SK.h"
#include "UtilTestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two digits per byte, so "0f1e" gives 0x0f and 0x1e. A single digit left at the end is
// dropped.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// High half first, in lower case: 0x2b gives "2b". Comparing texts instead of bytes makes a failed
// check readable.
std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// Repeatable data that starts 11, 48, 85. As 37 is odd, the first 256 bytes all differ, so
// swapped, lost or repeated blocks show up in a comparison.
Bytes sampleData(size_t n) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    return data;
}

// Sixteen bytes, enough for an AES block. For the ciphers with 8-byte blocks openssl uses the
// first eight and ignores the rest.
const std::string kIvHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// openssl enc over data; options hold the cipher, key, iv and padding switches.
Bytes opensslEncrypt(const std::string& options, const Bytes& data) {
    TempDir dir;
    const std::string input = dir.file("in.bin");
    writeAll(input, std::string(data.begin(), data.end()));
    // The cipher text is read from standard output. The error output is dropped, so a command that
    // fails shows up as an empty or short result, which the caller's checks then catch.
    const std::string out =
        utiltest::runCommand("openssl enc -e " + options + " -in " + input + " 2>/dev/null");
    return Bytes(out.begin(), out.end());
}

// Crypt rows compare the whole cipher text and decrypt it again; Mac rows compare a single short
// code and have no way back.
enum class Kind { Crypt, Mac };

// One row describes the same operation for both sides: the mechanism number for the engine, the
// cipher name for openssl, and one key and data length for both.
struct CipherCase {
    const char* name;
    Kind kind;
    unsigned long mechanism;
    const char* cipher;  // openssl name; for MACs the CBC cipher behind them
    const char* keyHex;
    // OpenSSL 3 keeps single DES and RC4 in its legacy provider. Naming a provider stops the
    // default one from loading by itself, so the command names both.
    bool legacy;
    bool padded;
    // Unpadded block cipher rows need a multiple of the block length, since openssl refuses
    // anything else under -nopad. RC4, padded and MAC rows may use any length.
    size_t length;
};

// The same keys serve AES and DES, and their length picks the variant: kKey16 is AES-128 or
// two-key triple DES, kKey24 is AES-192 or three-key triple DES.
const char* const kKey8 = "133457799bbcdff1";
const char* const kKey16 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kKey24 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* const kKey32 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// The padded rows cover the edges of the padding rule: with AES, 0 bytes give one block of 16, 37
// give 48, a full 48 give 64 and 1001 give 1008. The MAC rows do the same for the zero fill with
// empty, uneven and whole-block data.
const CipherCase kCipherCases[] = {
    {"aes128_ecb", Kind::Crypt, SK_CKM_AES_ECB, "aes-128-ecb", kKey16, false, false, 64},
    {"aes192_ecb", Kind::Crypt, SK_CKM_AES_ECB, "aes-192-ecb", kKey24, false, false, 48},
    {"aes256_ecb", Kind::Crypt, SK_CKM_AES_ECB, "aes-256-ecb", kKey32, false, false, 32},
    {"aes128_cbc", Kind::Crypt, SK_CKM_AES_CBC, "aes-128-cbc", kKey16, false, false, 80},
    {"aes192_cbc", Kind::Crypt, SK_CKM_AES_CBC, "aes-192-cbc", kKey24, false, false, 64},
    {"aes256_cbc", Kind::Crypt, SK_CKM_AES_CBC, "aes-256-cbc", kKey32, false, false, 96},
    {"aes128_cbc_pad_empty", Kind::Crypt, SK_CKM_AES_CBC_PAD, "aes-128-cbc", kKey16, false, true, 0},
    {"aes192_cbc_pad_odd", Kind::Crypt, SK_CKM_AES_CBC_PAD, "aes-192-cbc", kKey24, false, true, 37},
    {"aes256_cbc_pad_block", Kind::Crypt, SK_CKM_AES_CBC_PAD, "aes-256-cbc", kKey32, false, true, 48},
    {"aes256_cbc_pad_long", Kind::Crypt, SK_CKM_AES_CBC_PAD, "aes-256-cbc", kKey32, false, true, 1001},
    {"des_ecb", Kind::Crypt, SK_CKM_DES_ECB, "des-ecb", kKey8, true, false, 40},
    {"des_cbc", Kind::Crypt, SK_CKM_DES_CBC, "des-cbc", kKey8, true, false, 40},
    {"des_cbc_pad", Kind::Crypt, SK_CKM_DES_CBC_PAD, "des-cbc", kKey8, true, true, 21},
    {"des3_2key_ecb", Kind::Crypt, SK_CKM_DES3_ECB, "des-ede", kKey16, false, false, 32},
    {"des3_2key_cbc", Kind::Crypt, SK_CKM_DES3_CBC, "des-ede-cbc", kKey16, false, false, 32},
    {"des3_2key_cbc_pad", Kind::Crypt, SK_CKM_DES3_CBC_PAD, "des-ede-cbc", kKey16, false, true, 16},
    {"des3_3key_ecb", Kind::Crypt, SK_CKM_DES3_ECB, "des-ede3", kKey24, false, false, 24},
    {"des3_3key_cbc", Kind::Crypt, SK_CKM_DES3_CBC, "des-ede3-cbc", kKey24, false, false, 56},
    {"des3_3key_cbc_pad", Kind::Crypt, SK_CKM_DES3_CBC_PAD, "des-ede3-cbc", kKey24, false, true, 29},
    // A 16-byte key under a DES mechanism number is two-key triple DES.
    {"des_number_2key", Kind::Crypt, SK_CKM_DES_CBC, "des-ede-cbc", kKey16, false, false, 16},
    {"rc4", Kind::Crypt, SK_CKM_RC4, "rc4", kKey16, true, false, 300},
    {"des_mac_empty", Kind::Mac, SK_CKM_DES_MAC, "des-cbc", kKey8, true, false, 0},
    {"des_mac_general_odd", Kind::Mac, SK_CKM_DES_MAC_GENERAL, "des-cbc", kKey8, true, false, 13},
    {"des3_mac_block", Kind::Mac, SK_CKM_DES3_MAC, "des-ede3-cbc", kKey24, false, false, 32},
    {"des3_mac_2key", Kind::Mac, SK_CKM_DES3_MAC_GENERAL, "des-ede-cbc", kKey16, false, false, 9},
    {"aes_mac_odd", Kind::Mac, SK_CKM_AES_MAC, "aes-128-cbc", kKey16, false, false, 33},
    {"aes_mac_general_block", Kind::Mac, SK_CKM_AES_MAC_GENERAL, "aes-256-cbc", kKey32, false, false, 64},
};

class CipherCrossCheck : public testing::TestWithParam<CipherCase> {};

// Feeds data through an update function in small uneven pieces, so pending bytes and
// held-back blocks cross the piece boundaries.
template <typename Update>
Bytes feed(SK_CTX& ctx, const Bytes& data, size_t piece, Update update) {
    // Update never has to give out more than it has taken in, so the data's length would do; the
    // spare 32 bytes keep the buffer from being empty when there is no data.
    Bytes out(data.size() + 32);
    unsigned long total = 0;
    // With pieces of 7 and blocks of 16, the first two calls only collect 14 bytes. The third
    // reaches 21, gives out one block and keeps 5 bytes back.
    for (size_t at = 0; at < data.size(); at += piece) {
        const unsigned long n = std::min(piece, data.size() - at);
        // Goes in as the space left and comes back as the number of bytes written, so it has to be
        // set anew for each piece.
        unsigned long room = out.size() - total;
        EXPECT_EQ(update(&ctx, data.data() + at, n, out.data() + total, &room), SK_CKR_OK);
        total += room;
    }
    out.resize(total);
    return out;
}

TEST_P(CipherCrossCheck, MatchesOpensslAndRoundTrips) {
    const CipherCase& c = GetParam();
    const Bytes key = fromHex(c.keyHex);
    const Bytes data = sampleData(c.length);
    // openssl names triple DES in ECB mode without a mode, as "des-ede", so the absence of "cbc"
    // is the test. RC4 falls on this side too. None of these ciphers takes an IV.
    const bool ecbOrStream = std::strstr(c.cipher, "cbc") == nullptr;
    // Used by the MAC branch alone, so the 8 that RC4 gets here has no effect.
    const unsigned blockLength = std::strncmp(c.cipher, "aes", 3) == 0 ? 16 : 8;
    // A CBC-MAC starts from a zero chaining value, so MAC rows hand openssl 32 zero digits, which
    // are 16 zero bytes. On the engine's side the zeroed context provides the same start.
    const std::string iv = ecbOrStream ? "" : " -iv " + (c.kind == Kind::Mac ? std::string(32, '0') : kIvHex);
    const std::string options = std::string("-") + c.cipher + " -K " + c.keyHex + iv +
                                (c.padded ? "" : " -nopad") +
                                (c.legacy ? " -provider legacy -provider default" : "");

    if (c.kind == Kind::Mac) {
        // CBC-MAC: the first half of the last CBC block over the zero-filled data.
        Bytes filled = data;
        // Rounds up to whole blocks: with 8-byte blocks 13 becomes 16, with 16-byte blocks 33
        // becomes 48, and 64 stays 64 without an extra block. Empty data would round to 0, so the
        // maximum raises it to one block.
        filled.resize(
            std::max<size_t>(blockLength, (data.size() + blockLength - 1) / blockLength * blockLength));
        const Bytes cbc = opensslEncrypt(options, filled);
        // Without padding the cipher text is as long as its input, so another size means that the
        // openssl command failed. The iterators below rely on at least one block being there.
        ASSERT_EQ(cbc.size(), filled.size()) << options;
        // For DES this takes the bytes from 8 to 4 before the end, so 4 bytes; for AES it takes 8.
        const Bytes expected(cbc.end() - blockLength, cbc.end() - blockLength / 2);

        SK_CTX ctx{};
        ASSERT_EQ(SK_SignInit(&ctx, c.mechanism, key.data(), key.size()), SK_CKR_OK);
        // Pieces of 5 never fit a block of 8 or 16 evenly, so SignUpdate has to carry bytes over
        // between calls. Empty data skips the loop and goes straight to SignFinal.
        for (size_t at = 0; at < data.size(); at += 5)
            ASSERT_EQ(SK_SignUpdate(&ctx, data.data() + at, std::min<size_t>(5, data.size() - at)),
                      SK_CKR_OK);
        Bytes mac(blockLength / 2);
        unsigned long macLength = mac.size();
        ASSERT_EQ(SK_SignFinal(&ctx, mac.data(), &macLength), SK_CKR_OK);
        EXPECT_EQ(macLength, blockLength / 2);
        EXPECT_EQ(toHex(mac), toHex(expected));
        return;
    }

    const Bytes expected = opensslEncrypt(options, data);
    // Even empty data gives a whole block when padded, so an empty result here can only be a
    // failed command. The unpadded rows have data, and an empty result fails their comparison
    // further down.
    ASSERT_FALSE(expected.empty() && c.padded) << "openssl gave nothing for " << options;

    SK_CTX ctx{};
    ASSERT_EQ(SK_EncryptInit(&ctx, c.mechanism, key.data(), key.size()), SK_CKR_OK);
    const Bytes iv16 = fromHex(kIvHex);
    // Init takes no IV, so the test writes it into the context itself, after Init and before the
    // first Update. ECB and RC4 rows get it as well and must still match openssl.
    std::memcpy(ctx.chain, iv16.data(), sizeof ctx.chain);
    Bytes cipher = feed(ctx, data, 7, SK_EncryptUpdate);
    unsigned char last[16];
    unsigned long lastLength = sizeof last;
    ASSERT_EQ(SK_EncryptFinal(&ctx, last, &lastLength), SK_CKR_OK);
    // Final adds the padding block for padded rows. For the others the comparison below holds only
    // if it adds nothing.
    cipher.insert(cipher.end(), last, last + lastLength);
    EXPECT_EQ(toHex(cipher), toHex(expected));

    SK_CTX back{};
    ASSERT_EQ(SK_DecryptInit(&back, c.mechanism, key.data(), key.size()), SK_CKR_OK);
    std::memcpy(back.chain, iv16.data(), sizeof back.chain);
    // Pieces of 5 instead of 7 put the boundaries elsewhere than during encryption. The cipher
    // text comes from the engine, but it has already been compared with openssl's.
    Bytes plain = feed(back, cipher, 5, SK_DecryptUpdate);
    // The Final above replaced the buffer size by the number of bytes written, so the full size
    // has to be set again.
    lastLength = sizeof last;
    ASSERT_EQ(SK_DecryptFinal(&back, last, &lastLength), SK_CKR_OK);
    plain.insert(plain.end(), last, last + lastLength);
    EXPECT_EQ(toHex(plain), toHex(data));
}

INSTANTIATE_TEST_SUITE_P(Engine, CipherCrossCheck, testing::ValuesIn(kCipherCases),
                         [](const testing::TestParamInfo<CipherCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- key sizes

struct KeySizeCase {
    const char* name;
    unsigned long mechanism;
    unsigned long keyLength;
    bool mac;
};

// Lengths next to the accepted ones: AES takes 16, 24 or 32 bytes, DES 8, triple DES 16 or 24. RC4
// takes a single byte but not an empty key.
const KeySizeCase kRefusedKeys[] = {
    {"aes_15", SK_CKM_AES_CBC_PAD, 15, false}, {"aes_17", SK_CKM_AES_ECB, 17, false},
    {"aes_20", SK_CKM_AES_CBC, 20, false},     {"aes_31", SK_CKM_AES_CBC_PAD, 31, false},
    {"aes_33", SK_CKM_AES_CBC_PAD, 33, false}, {"aes_64", SK_CKM_AES_ECB, 64, false},
    {"aes_mac_40", SK_CKM_AES_MAC, 40, true},  {"des_7", SK_CKM_DES_ECB, 7, false},
    {"des_9", SK_CKM_DES_CBC, 9, false},       {"des3_23", SK_CKM_DES3_CBC_PAD, 23, false},
    {"des3_25", SK_CKM_DES3_ECB, 25, false},   {"des3_32", SK_CKM_DES3_CBC, 32, false},
    {"des_mac_12", SK_CKM_DES_MAC, 12, true},  {"rc4_0", SK_CKM_RC4, 0, false},
};

class RefusedKeySize : public testing::TestWithParam<KeySizeCase> {};

TEST_P(RefusedKeySize, AnswersKeySizeRangeAndStaysUninitialised) {
    const KeySizeCase& c = GetParam();
    // As long as the longest length in the table, so that no row names more key bytes than there
    // are.
    const Bytes key = sampleData(64);
    using Init = unsigned long (*)(SK_CTX*, unsigned long, const unsigned char*, unsigned long);
    // MAC mechanisms are accepted by SK_SignInit alone; a cipher mechanism has to be refused in
    // the same way for encryption and decryption.
    const std::vector<Init> inits =
        c.mac ? std::vector<Init>{SK_SignInit} : std::vector<Init>{SK_EncryptInit, SK_DecryptInit};
    for (Init init : inits) {
        SK_CTX ctx{};
        EXPECT_EQ(init(&ctx, c.mechanism, key.data(), c.keyLength), SK_CKR_KEY_SIZE_RANGE);
        // The mechanism number is stored although the key was refused, so a number in the context
        // does not mean it is ready. The block length stays 0, and the Update below answers that
        // nothing is initialised.
        EXPECT_EQ(ctx.mechanism, c.mechanism);
        EXPECT_EQ(ctx.blockLength, 0u);
        unsigned long outLength = 64;
        unsigned char out[64];
        EXPECT_EQ(SK_EncryptUpdate(&ctx, key.data(), 16, out, &outLength), SK_CKR_OPERATION_NOT_INITIALIZED);
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, RefusedKeySize, testing::ValuesIn(kRefusedKeys),
                         [](const testing::TestParamInfo<KeySizeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SkKeys, ShortestAcceptedKeysAndUnknownMechanism) {
    const Bytes key = sampleData(8);
    SK_CTX rc4{};
    EXPECT_EQ(SK_EncryptInit(&rc4, SK_CKM_RC4, key.data(), 1), SK_CKR_OK);
    EXPECT_EQ(rc4.blockLength, 1u);

    SK_CTX des{};
    EXPECT_EQ(SK_DecryptInit(&des, SK_CKM_DES_ECB, key.data(), 8), SK_CKR_OK);
    EXPECT_EQ(des.scheduleSize, 32u);

    SK_CTX other{};
    // A leftover number, to show that an unknown mechanism resets the field to 0. This differs
    // from a refused key size, after which the new number stays in the context.
    other.mechanism = 77;
    EXPECT_EQ(SK_EncryptInit(&other, 0x1086, key.data(), 8), SK_CKR_MECHANISM_INVALID);
    EXPECT_EQ(other.mechanism, 0u);
    EXPECT_EQ(other.blockLength, 0u);
    // Encrypt and Decrypt refuse MAC mechanisms, Sign refuses cipher ones.
    EXPECT_EQ(SK_EncryptInit(&other, SK_CKM_AES_MAC, key.data(), 16), SK_CKR_MECHANISM_INVALID);
    // The 16-byte key would suit AES, so the refusal comes from the mechanism alone.
    EXPECT_EQ(SK_SignInit(&other, SK_CKM_AES_CBC, key.data(), 16), SK_CKR_MECHANISM_INVALID);
}

// ---------------------------------------------------------------- buffer and padding rules

class AesContext : public testing::Test {
  protected:
    Bytes key = fromHex(kKey32);
    SK_CTX ctx{};
    // These helpers return nothing because ASSERT leaves a function without a value. It leaves
    // only the helper, not the test that called it.
    void encryptInit(unsigned long mechanism = SK_CKM_AES_CBC_PAD) {
        ASSERT_EQ(SK_EncryptInit(&ctx, mechanism, key.data(), key.size()), SK_CKR_OK);
    }
    void decryptInit(unsigned long mechanism = SK_CKM_AES_CBC_PAD) {
        ASSERT_EQ(SK_DecryptInit(&ctx, mechanism, key.data(), key.size()), SK_CKR_OK);
    }
    // Compares the context byte by byte and not field by field, so a change anywhere in it is
    // noticed.
    bool unchangedSince(const SK_CTX& before) const { return std::memcmp(&before, &ctx, sizeof ctx) == 0; }
    // A successful Final must leave only zeros behind, so that no key material stays in memory and
    // the context cannot be used again without Init.
    bool wiped() const {
        const SK_CTX zero{};
        return std::memcmp(&zero, &ctx, sizeof ctx) == 0;
    }
};

// Padding is added even when the data already fills its blocks, because decryption could not
// otherwise tell data from padding. 16 bytes therefore give 32: one block from Update and one from
// Final.
TEST_F(AesContext, PaddedEncryptionOfOneBlockGivesTwoBlocks) {
    encryptInit();
    const Bytes data = sampleData(16);
    unsigned char out[32];
    unsigned long n = sizeof out;
    ASSERT_EQ(SK_EncryptUpdate(&ctx, data.data(), 16, out, &n), SK_CKR_OK);
    EXPECT_EQ(n, 16u);
    unsigned long last = 16;
    ASSERT_EQ(SK_EncryptFinal(&ctx, out + 16, &last), SK_CKR_OK);
    EXPECT_EQ(last, 16u);
    EXPECT_TRUE(wiped());

    // The second block is a whole block of pad value 16.
    decryptInit(SK_CKM_AES_CBC);
    // In CBC each block is chained to the cipher block before it, so the first cipher block serves
    // as the IV for decrypting the second on its own. The mechanism without padding keeps the pad
    // bytes visible.
    std::memcpy(ctx.chain, out, 16);
    unsigned char plain[16];
    n = sizeof plain;
    ASSERT_EQ(SK_DecryptUpdate(&ctx, out + 16, 16, plain, &n), SK_CKR_OK);
    // In round brackets this means sixteen bytes of value 16, the pad value for a whole block.
    EXPECT_EQ(Bytes(plain, plain + 16), Bytes(16, 16));
}

// While decrypting with padding, Update cannot know whether more data follows, so it keeps the
// newest whole block back. Of 32 cipher bytes it gives out 16 and holds 16. Final then removes the
// 12 pad bytes and returns the last 4 of the 20 plain bytes.
TEST_F(AesContext, PaddedDecryptionHoldsTheLastBlockForFinal) {
    encryptInit();
    const Bytes data = sampleData(20);
    unsigned char cipher[32];
    unsigned long n = sizeof cipher, last = 16;
    ASSERT_EQ(SK_EncryptUpdate(&ctx, data.data(), 20, cipher, &n), SK_CKR_OK);
    ASSERT_EQ(SK_EncryptFinal(&ctx, cipher + n, &last), SK_CKR_OK);

    decryptInit();
    unsigned char plain[32];
    n = sizeof plain;
    ASSERT_EQ(SK_DecryptUpdate(&ctx, cipher, 32, plain, &n), SK_CKR_OK);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(ctx.pendingCount, 16u);
    last = 16;
    ASSERT_EQ(SK_DecryptFinal(&ctx, plain + 16, &last), SK_CKR_OK);
    EXPECT_EQ(last, 4u);
    EXPECT_EQ(Bytes(plain, plain + 20), data);
    EXPECT_TRUE(wiped());
}

// A null output buffer asks for the size, and a buffer that is too short is answered with the size
// needed. In neither case may data be taken in, or the caller's second attempt would process the
// same bytes twice.
TEST_F(AesContext, SizeQueriesAndShortBuffersLeaveTheContextUnchanged) {
    encryptInit();
    const Bytes data = sampleData(20);
    SK_CTX before = ctx;
    unsigned long n = 0;
    EXPECT_EQ(SK_EncryptUpdate(&ctx, data.data(), 20, nullptr, &n), SK_CKR_OK);
    // 20 bytes hold one whole block; the other 4 wait for more data or for Final.
    EXPECT_EQ(n, 16u);
    EXPECT_TRUE(unchangedSince(before));

    unsigned char out[16];
    // One byte short of the block that is due.
    n = 15;
    EXPECT_EQ(SK_EncryptUpdate(&ctx, data.data(), 20, out, &n), SK_CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    EXPECT_TRUE(unchangedSince(before));

    n = 16;
    ASSERT_EQ(SK_EncryptUpdate(&ctx, data.data(), 20, out, &n), SK_CKR_OK);
    // Taken again because the successful Update did change the context: 4 bytes are now waiting,
    // and Final needs room for one padded block.
    before = ctx;
    n = 0;
    EXPECT_EQ(SK_EncryptFinal(&ctx, nullptr, &n), SK_CKR_OK);
    EXPECT_EQ(n, 16u);
    n = 8;
    EXPECT_EQ(SK_EncryptFinal(&ctx, out, &n), SK_CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    EXPECT_TRUE(unchangedSince(before));
}

// The context is never initialised here, so each answer shows which check comes first. Null
// context and length pointers are refused at once, empty input succeeds, missing data is reported
// next, and only then does the missing Init count.
TEST_F(AesContext, UpdateArgumentChecksInOrder) {
    unsigned char out[32];
    unsigned long n = sizeof out;
    const Bytes data = sampleData(16);
    EXPECT_EQ(SK_EncryptUpdate(nullptr, data.data(), 16, out, &n), SK_CKR_ARGUMENTS_BAD);
    EXPECT_EQ(SK_EncryptUpdate(&ctx, data.data(), 16, out, nullptr), SK_CKR_ARGUMENTS_BAD);
    EXPECT_EQ(SK_EncryptUpdate(&ctx, data.data(), 0, out, &n), SK_CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SK_DecryptUpdate(&ctx, nullptr, 16, out, &n), SK_CKR_DATA_INVALID);
    EXPECT_EQ(SK_DecryptUpdate(&ctx, data.data(), 16, out, &n), SK_CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(SK_EncryptFinal(&ctx, out, &n), SK_CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(SK_DecryptFinal(&ctx, out, &n), SK_CKR_OPERATION_NOT_INITIALIZED);
}

// Without padding Final has no use for leftover bytes. 17 bytes leave 1 waiting after the first
// block, 5 bytes leave all 5, and both end in the same length error for encryption and decryption.
TEST_F(AesContext, UnpaddedFinalWithPendingBytes) {
    encryptInit(SK_CKM_AES_ECB);
    const Bytes data = sampleData(17);
    unsigned char out[32];
    unsigned long n = sizeof out;
    ASSERT_EQ(SK_EncryptUpdate(&ctx, data.data(), 17, out, &n), SK_CKR_OK);
    EXPECT_EQ(n, 16u);
    n = sizeof out;
    EXPECT_EQ(SK_EncryptFinal(&ctx, out, &n), SK_CKR_DATA_LEN_RANGE);

    // The second half starts from a zeroed context, whatever the refused Final left in it.
    ctx = SK_CTX{};
    decryptInit(SK_CKM_AES_CBC);
    n = sizeof out;
    ASSERT_EQ(SK_DecryptUpdate(&ctx, data.data(), 5, out, &n), SK_CKR_OK);
    EXPECT_EQ(SK_DecryptFinal(&ctx, out, &n), SK_CKR_DATA_LEN_RANGE);
}

// Cipher text must come in whole blocks. Of 20 bytes, 16 make a block and 4 are left over, and
// this 4 is the count that Final prints. The code differs from the one for unpadded data.
TEST_F(AesContext, PaddedDecryptionOfPartialBlockReportsTheCounts) {
    decryptInit();
    const Bytes data = sampleData(20);
    unsigned char out[32];
    unsigned long n = sizeof out;
    ASSERT_EQ(SK_DecryptUpdate(&ctx, data.data(), 20, out, &n), SK_CKR_OK);
    n = 16;
    unsigned long rv = 0;
    const std::string printed = utiltest::captureStdout([&] { rv = SK_DecryptFinal(&ctx, out, &n); });
    EXPECT_EQ(rv, SK_CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_EQ(printed, "p->Buse: 4\nbufsize: 16\n");
}

// Builds a one-block cipher text (CBC from a zero IV) whose plain block is the given one.
Bytes cipherOf(const Bytes& key, const Bytes& plainBlock) {
    // The zeroed context is the zero IV. Padding is off in this mechanism, so the caller's block
    // is encrypted as it stands, including the pad bytes the test made up.
    SK_CTX ctx{};
    EXPECT_EQ(SK_EncryptInit(&ctx, SK_CKM_AES_CBC, key.data(), key.size()), SK_CKR_OK);
    Bytes out(16);
    unsigned long n = 16;
    EXPECT_EQ(SK_EncryptUpdate(&ctx, plainBlock.data(), 16, out.data(), &n), SK_CKR_OK);
    return out;
}

// The last plain byte gives the number of pad bytes. It must lie between 1 and 16, and that many
// bytes at the end must have the same value. A refused Final gives out nothing and leaves the
// context as it was.
TEST_F(AesContext, BadPaddingIsRefusedAndLeavesTheContext) {
    struct {
        const char* name;
        // In {3, 2, 3} the last byte asks for three bytes of value 3, but the middle one is 2. {9,
        // 2, 2} is a proper pad of 2 and leaves 16 - 2 = 14 bytes. {2, 2, 1} has a pad of 1, so
        // the two before it are data and 15 bytes remain.
        unsigned char tail[3];  // the last three plain bytes
        unsigned long rv;
        unsigned long length;
    } cases[] = {
        {"pad 0", {1, 2, 0}, SK_CKR_ENCRYPTED_DATA_INVALID, 0},
        {"pad 17", {1, 2, 17}, SK_CKR_ENCRYPTED_DATA_INVALID, 0},
        {"pad 3, bytes differ", {3, 2, 3}, SK_CKR_ENCRYPTED_DATA_INVALID, 0},
        {"pad 2", {9, 2, 2}, SK_CKR_OK, 14},
        {"pad 1", {2, 2, 1}, SK_CKR_OK, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block = sampleData(16);
        std::memcpy(block.data() + 13, c.tail, 3);
        const Bytes cipher = cipherOf(key, block);
        // A refused case leaves its context in use, so each round starts from zeros, which also
        // gives the zero IV that cipherOf used.
        ctx = SK_CTX{};
        decryptInit();
        unsigned char out[16];
        unsigned long n = sizeof out;
        ASSERT_EQ(SK_DecryptUpdate(&ctx, cipher.data(), 16, out, &n), SK_CKR_OK);
        // The only block could be the last one, so all of it is held for Final.
        EXPECT_EQ(n, 0u);
        const SK_CTX before = ctx;
        n = sizeof out;
        EXPECT_EQ(SK_DecryptFinal(&ctx, out, &n), c.rv);
        if (c.rv == SK_CKR_OK) {
            EXPECT_EQ(n, c.length);
            EXPECT_EQ(Bytes(out, out + n), Bytes(block.begin(), block.begin() + n));
        } else {
            EXPECT_TRUE(unchangedSince(before));
        }
    }
}

// ---------------------------------------------------------------- CBC-MAC and DES helpers

TEST(SkMac, StateRules) {
    const Bytes key = fromHex(kKey8);
    SK_CTX ctx{};
    ASSERT_EQ(SK_EncryptInit(&ctx, SK_CKM_DES_CBC, key.data(), 8), SK_CKR_OK);
    // SignInit does not take over a context in which a cipher operation is running.
    EXPECT_EQ(SK_SignInit(&ctx, SK_CKM_DES_MAC, key.data(), 8), SK_CKR_OPERATION_ACTIVE);

    SK_CTX fresh{};
    unsigned char mac[8];
    unsigned long n = sizeof mac;
    EXPECT_EQ(SK_SignFinal(&fresh, mac, &n), SK_CKR_OPERATION_NOT_INITIALIZED);
    // Zero length is accepted before anything else is looked at, even with a null context. After
    // that the order is null context, null data and then missing Init.
    EXPECT_EQ(SK_SignUpdate(nullptr, key.data(), 0), SK_CKR_OK);
    EXPECT_EQ(SK_SignUpdate(nullptr, key.data(), 1), SK_CKR_ARGUMENTS_BAD);
    EXPECT_EQ(SK_SignUpdate(&fresh, nullptr, 1), SK_CKR_DATA_INVALID);
    EXPECT_EQ(SK_SignUpdate(&fresh, key.data(), 1), SK_CKR_OPERATION_NOT_INITIALIZED);

    // Empty data: the MAC is the cipher of the chaining value itself.
    ASSERT_EQ(SK_SignInit(&fresh, SK_CKM_DES_MAC, key.data(), 8), SK_CKR_OK);
    // The code is half a block long, so 4 bytes for DES.
    EXPECT_EQ(fresh.macLength, 4u);
    n = 0;
    EXPECT_EQ(SK_SignFinal(&fresh, nullptr, &n), SK_CKR_OK);
    EXPECT_EQ(n, 4u);
    // One byte too few. The refusal must not use up the context, since the same context gives the
    // MAC on the next try.
    n = 3;
    EXPECT_EQ(SK_SignFinal(&fresh, mac, &n), SK_CKR_BUFFER_TOO_SMALL);
    n = sizeof mac;
    ASSERT_EQ(SK_SignFinal(&fresh, mac, &n), SK_CKR_OK);
    SK_CTX ecb{};
    ASSERT_EQ(SK_EncryptInit(&ecb, SK_CKM_DES_ECB, key.data(), 8), SK_CKR_OK);
    // The block of zeros stands for the starting chaining value. Encrypted once under ECB with the
    // same key, its first 4 bytes must equal the MAC of empty data.
    unsigned char zero[8] = {}, block[8];
    SK_EncryptBlock(&ecb, zero, block);
    EXPECT_EQ(Bytes(mac, mac + 4), Bytes(block, block + 4));
    const SK_CTX wiped{};
    EXPECT_EQ(std::memcmp(&wiped, &fresh, sizeof fresh), 0);
}

// MAC and cipher functions refuse each other's contexts: a MAC writes no output, so a
// cipher context under SignUpdate would have its blocks written through a null pointer.
TEST(SkMac, CipherAndMacContextsStayApart) {
    const Bytes key = fromHex(kKey16), data = sampleData(40);
    unsigned char out[64];
    unsigned long n = sizeof out;

    SK_CTX cipher{};
    ASSERT_EQ(SK_EncryptInit(&cipher, SK_CKM_AES_CBC, key.data(), 16), SK_CKR_OK);
    // The context is initialised, though not for a MAC, and the answer is the same as for an
    // unused one. The count below shows that none of the 40 bytes were taken in.
    EXPECT_EQ(SK_SignUpdate(&cipher, data.data(), 40), SK_CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(cipher.pendingCount, 0u);

    SK_CTX mac{};
    ASSERT_EQ(SK_SignInit(&mac, SK_CKM_AES_MAC, key.data(), 16), SK_CKR_OK);
    EXPECT_EQ(SK_EncryptUpdate(&mac, data.data(), 40, out, &n), SK_CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(SK_DecryptUpdate(&mac, data.data(), 40, out, &n), SK_CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(mac.pendingCount, 0u);

    // Init does not refuse a used context, so a MAC length can outlive its MAC mechanism.
    ASSERT_EQ(SK_EncryptInit(&mac, SK_CKM_AES_ECB, key.data(), 16), SK_CKR_OK);
    n = sizeof out;
    // The refusal has to follow the mechanism now in force and not a MAC length left over from the
    // earlier SignInit.
    EXPECT_EQ(SK_SignFinal(&mac, out, &n), SK_CKR_OPERATION_NOT_INITIALIZED);
}

// DESExp spreads 56 bits over 8 bytes: seven bits go to the top of each byte, and the lowest bit
// makes the number of set bits odd. Seven zeros therefore give 0x01, and seven ones, already an
// odd number, give 0xfe.
TEST(SkDes, ParityHelpers) {
    const unsigned char zeros[7] = {};
    unsigned char out[8];
    DESExp(zeros, out);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 1));

    const unsigned char ones[7] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    DESExp(ones, out);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0xfe));

    // 0x80 0x00 ... spreads its top bit into the top of the first byte.
    const unsigned char top[7] = {0x80};
    DESExp(top, out);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0x01);

    // DESPrt works in place and changes the lowest bit alone. 0x00 has no set bit and becomes
    // 0x01. 0x03 has one bit above the lowest, so the lowest is cleared and 0x02 remains. 0x7f has
    // six bits above it and keeps its lowest bit set.
    unsigned char bytes[] = {0x00, 0x01, 0x03, 0xfe, 0x7f};
    DESPrt(bytes, sizeof bytes);
    EXPECT_EQ(Bytes(bytes, bytes + 5), (Bytes{0x01, 0x01, 0x02, 0xfe, 0x7f}));
}

}  // namespace
