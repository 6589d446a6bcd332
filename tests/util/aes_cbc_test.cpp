// AES-CBC helpers: the marked AES-256 texts cross-checked against the openssl command,
// their failure answers, and the zero-filled AES-128 pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "AES.h"
#include "UtilTestSupport.h"

namespace {

using Bytes = std::string;

// Runs the AES helpers on fixed keys and one fixed IV, so every expected cipher text is
// repeatable. Hex constants become byte strings through fromHex, u lends their storage to the
// C-style calls, and opensslEncrypt supplies an independent answer for the same bytes. Buffers
// returned by the helpers belong to the test, which releases them with free after its last use.
// Helper messages go to stdout, so calls whose wording matters run inside captureStdout.
const char* const kKeyHex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* const kIvHex = "000102030405060708090a0b0c0d0e0f";
const char* const kKey128Hex = "2b7e151628aed2a6abf7158809cf4f3c";

// Takes two digits at a time. Testing i + 1 against the size keeps an empty string from wrapping
// around, and leaves a lone last digit unread.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The pointer borrows the string's storage: it is valid only while b lives unchanged, so a
// temporary may be passed within one call but its pointer must not be kept.
const unsigned char* u(const Bytes& b) {
    return reinterpret_cast<const unsigned char*>(b.data());
}

// Data travels through a file, so NUL bytes and percent signs reach openssl untouched by the
// shell. Errors from openssl are discarded; a failed run therefore shows up as a mismatch in the
// caller's comparison.
Bytes opensslEncrypt(const std::string& options, const Bytes& data) {
    TempDir dir;
    const std::string input = dir.file("in.bin");
    writeAll(input, data);
    return utiltest::runCommand("openssl enc -e " + options + " -in " + input + " 2>/dev/null");
}

struct TextCase {
    const char* name;
    std::string text;
    // Size after padding to whole 16-byte blocks. For the long text, 13 marker bytes, 303
    // characters and the NUL make 317, padded to 320.
    unsigned long cipherLength;
};

const TextCase kTexts[] = {
    {"empty", "", 16},             // marker and NUL make 14 bytes, padded by two
    {"two_characters", "ab", 32},  // exactly 16 bytes, so a whole pad block follows
    {"format_characters", "%s%n%d", 32},
    {"long", std::string(300, 'k') + "end", 320},
};

class MarkedText : public testing::TestWithParam<TextCase> {};

TEST_P(MarkedText, MatchesOpensslAndDecryptsBack) {
    const TextCase& c = GetParam();
    const Bytes key = fromHex(kKeyHex), iv = fromHex(kIvHex);
    unsigned long length = 0;
    unsigned char* cipher =
        AES256_Encrypt_CBC(reinterpret_cast<const unsigned char*>(c.text.c_str()), u(key), u(iv), &length);
    ASSERT_NE(cipher, nullptr);
    // Built with an explicit length because cipher bytes may include NUL.
    const Bytes ours(reinterpret_cast<char*>(cipher), length);
    EXPECT_EQ(length, c.cipherLength);

    // Rebuilds by hand what the helper encrypts: a 13-byte marker, the text and its terminating
    // NUL. openssl adds the same padding, so the outputs must agree byte for byte.
    Bytes plain = "KalmoraAESCBC" + c.text;
    plain.push_back('\0');
    EXPECT_EQ(ours, opensslEncrypt(std::string("-aes-256-cbc -K ") + kKeyHex + " -iv " + kIvHex, plain));

    int plainLength = -1;
    char* text = nullptr;
    const std::string printed = utiltest::captureStdout(
        [&] { text = AES256_Decrypt_CBC(cipher, length, u(key), u(iv), plainLength); });
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.text);
    // The reported length still counts the marker and the NUL, although the returned text has lost
    // the marker: "ab" reports 13 + 2 + 1 = 16.
    EXPECT_EQ(plainLength, static_cast<int>(13 + c.text.size() + 1));
    EXPECT_NE(printed.find("AES: "), std::string::npos);
    EXPECT_NE(printed.find("Remove prefix"), std::string::npos);
    std::free(text);
    std::free(cipher);
}

INSTANTIATE_TEST_SUITE_P(Aes256, MarkedText, testing::ValuesIn(kTexts),
                         [](const testing::TestParamInfo<TextCase>& info) {
                             return std::string(info.param.name);
                         });

// Covers plain text with neither marker nor NUL. Its 15 characters take one pad byte to fill a
// block, and the decrypted text must still end in a NUL for the string comparison.
TEST(Aes256, UnmarkedSenderTextComesBackWithoutPad) {
    const Bytes key = fromHex(kKeyHex), iv = fromHex(kIvHex);
    const Bytes cipher =
        opensslEncrypt(std::string("-aes-256-cbc -K ") + kKeyHex + " -iv " + kIvHex, "fifteen chars!!");
    ASSERT_EQ(cipher.size(), 16u);
    int plainLength = 0;
    char* text = nullptr;
    const std::string printed = utiltest::captureStdout(
        [&] { text = AES256_Decrypt_CBC(u(cipher), 16, u(key), u(iv), plainLength); });
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "fifteen chars!!");
    EXPECT_EQ(plainLength, 15);
    // This message accompanies the marker path only, so its absence shows that no prefix was
    // removed.
    EXPECT_EQ(printed.find("AES: "), std::string::npos);
    std::free(text);
}

TEST(Aes256, FailuresGiveNullAndOneWarning) {
    const Bytes key = fromHex(kKeyHex), iv = fromHex(kIvHex);
    unsigned long length = 0;
    unsigned char* cipher =
        AES256_Encrypt_CBC(reinterpret_cast<const unsigned char*>("secret"), u(key), u(iv), &length);
    ASSERT_NE(cipher, nullptr);
    Bytes wrongKey = key;
    wrongKey[0] ^= 1;
    Bytes flipped(reinterpret_cast<char*>(cipher), length);
    // In CBC, a changed cipher byte flips the same bits in the next block's plain text. "secret"
    // gives 13 + 6 + 1 = 20 bytes, padded by 12 to 32, so index 15 alters the final pad byte: 0x0c
    // ^ 0x5a is 0x56, or 86, beyond the largest pad of 16.
    flipped[length - 17] ^= 0x5a;  // corrupts the pad of the last block

    struct {
        const char* name;
        const unsigned char* cipher;
        unsigned long length;
        // A reference, so key and wrongKey must outlive the table.
        const Bytes& key;
    } cases[] = {
        {"not whole blocks", cipher, length - 1, key},
        {"empty", cipher, 0, key},
        {"wrong key", cipher, length, wrongKey},
        {"bad pad", u(flipped), length, key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither starting value is a plausible result: text must be set to null, while
        // plainLength must be left alone.
        int plainLength = -7;
        char* text = reinterpret_cast<char*>(1);
        const std::string printed = utiltest::captureStdout(
            [&] { text = AES256_Decrypt_CBC(c.cipher, c.length, u(c.key), u(iv), plainLength); });
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(plainLength, -7);
        size_t lines = 0;
        for (size_t at = printed.find("Error code "); at != std::string::npos;
             at = printed.find("Error code ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << printed;
    }
    // Released only here because three table rows point into this buffer.
    std::free(cipher);

    int plainLength = 0;
    std::string printed = utiltest::captureStdout([&] {
        EXPECT_EQ(AES256_Encrypt_CBC(reinterpret_cast<const unsigned char*>("x"), nullptr, u(iv), &length),
                  nullptr);
    });
    EXPECT_NE(printed.find("Parameter inputKey is null at AES"), std::string::npos) << printed;
    // The key merely serves as 32 readable bytes of input; the null IV must be refused by name.
    printed = utiltest::captureStdout(
        [&] { EXPECT_EQ(AES256_Decrypt_CBC(u(key), 32, u(key), nullptr, plainLength), nullptr); });
    EXPECT_NE(printed.find("Parameter inputIV is null at AES"), std::string::npos) << printed;
}

TEST(Aes128, PiecesRestartFromTheIvAndMatchOpenssl) {
    const Bytes key = fromHex(kKey128Hex), iv = fromHex(kIvHex);
    const std::string text(128, 'A');  // two equal pieces, then the NUL piece
    unsigned long length = 0;
    unsigned char* cipher =
        AES128_Encrypt_CBC(reinterpret_cast<const unsigned char*>(text.c_str()), u(key), u(iv), &length);
    ASSERT_NE(cipher, nullptr);
    ASSERT_EQ(length, 192u);
    const Bytes ours(reinterpret_cast<char*>(cipher), length);
    // Equal pieces encrypt equally only because the IV is used afresh for each 64-byte piece;
    // chaining across pieces would make them differ.
    EXPECT_EQ(ours.substr(0, 64), ours.substr(64, 64));

    // Each piece is exactly four blocks, so openssl must not append a pad block of its own.
    const std::string options = std::string("-aes-128-cbc -nopad -K ") + kKey128Hex + " -iv " + kIvHex;
    EXPECT_EQ(ours.substr(0, 64), opensslEncrypt(options, std::string(64, 'A')));
    // The third piece holds just the text's NUL followed by zero fill, which makes 64 zero bytes.
    EXPECT_EQ(ours.substr(128), opensslEncrypt(options, std::string(64, '\0')));

    unsigned char* plain = AES128_Decrypt_CBC(cipher, length, u(key), u(iv));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain)), text);
    // The terminator lies one past the decrypted bytes, so the buffer must hold at least length +
    // 1.
    EXPECT_EQ(plain[length], 0);
    std::free(plain);
    std::free(cipher);

    // 64 characters and their NUL need a second piece.
    cipher =
        AES128_Encrypt_CBC(reinterpret_cast<const unsigned char*>(text.c_str() + 64), u(key), u(iv), &length);
    EXPECT_EQ(length, 128u);
    std::free(cipher);
}

// Checks the bare block cipher without IV, chaining or padding, against a published vector instead
// of the openssl command. The arrays have no terminator, hence the explicit 16.
TEST(Aes128, EcbBlockMatchesTheStandardVector) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    unsigned char out[16], back[16];
    AES128_ECB_encrypt(u(plain), u(key), out);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), 16), fromHex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    AES128_ECB_decrypt(out, u(key), back);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(back), 16), plain);
}

}  // namespace
