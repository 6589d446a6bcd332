// Component functions without a JSON function: the symmetric helpers, checked against the
// openssl command, and the key derivation that cannot be encoded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "RendwickKvCrypt.h"

namespace {

std::string take(char* text) {
    std::string out = text != nullptr ? text : "<null>";
    free(text);
    return out;
}

// Runs a shell command line of fixed words and answers its standard output.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

struct SymCase {
    const char* name;
    int algorithm;
    int mode;
    const char* key;
    const char* iv;      // "" is eight zero bytes
    const char* cipher;  // the openssl command's name for the same cipher
};

class SymmetricTest : public ::testing::TestWithParam<SymCase> {};

TEST_P(SymmetricTest, EncryptsAsOpensslAndDecryptsBack) {
    const SymCase& c = GetParam();
    const std::string plain = "Kalmora transfer order 0001";
    const std::string cipher = take(CryptSymEncrypt(plain.c_str(), c.key, c.iv, c.algorithm, c.mode, 0));
    ASSERT_EQ(giErrno, 0) << c.name;
    // openssl reads our Base64 lines and decrypts with the same key and vector.
    char path[] = "/tmp/kalmora-sym-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::ofstream(path) << cipher;
    std::string iv = *c.iv != '\0' ? c.iv : "0000000000000000";
    std::string command = std::string("openssl enc -d -a -") + c.cipher + " -K " + c.key +
                          (std::string(c.cipher).find("ecb") == std::string::npos ? " -iv " + iv : "") +
                          " -in " + path + " 2>/dev/null";
    EXPECT_EQ(shell(command), plain) << c.name << ": " << command;
    std::remove(path);

    EXPECT_EQ(take(CryptSymDecrypt(cipher.c_str(), c.key, c.iv, c.algorithm, c.mode, 0)), plain) << c.name;
    // The plain text as hexadecimal (0x1000000) and as Base64 (0x1000).
    const std::string hexPlain =
        take(CryptSymDecrypt(cipher.c_str(), c.key, c.iv, c.algorithm, c.mode, 0x1000000));
    EXPECT_EQ(hexPlain.substr(0, 8), "4B616C6D") << c.name;
    EXPECT_EQ(take(CryptSymEncrypt(hexPlain.c_str(), c.key, c.iv, c.algorithm, c.mode, 0x1000000)), cipher)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Sym, SymmetricTest,
    ::testing::Values(SymCase{"des3_cbc_empty_vector", 2, 0,
                              "000102030405060708090A0B0C0D0E0F1011121314151617", "", "des-ede3-cbc"},
                      SymCase{"aes128_cbc", 0, 0, "000102030405060708090A0B0C0D0E0F",
                              "0F0E0D0C0B0A09080706050403020100", "aes-128-cbc"},
                      SymCase{"aes256_ecb", 7, 0x10,
                              "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "",
                              "aes-256-ecb"}),
    [](const ::testing::TestParamInfo<SymCase>& info) { return std::string(info.param.name); });

TEST(SymmetricInput, RefusedArguments) {
    struct Case {
        const char* data;
        const char* key;
        int algorithm;
        int flags;
        int code;
    } cases[] = {
        {"", "00", 0, 0, 5005},
        {"abc", "", 0, 0, 5005},
        {"abc", "ABC", 0, 0, 5005},  // odd key digits
        {"abc", "ZZ", 0, 0, 5009},   // no hexadecimal digit
        {"abc", "000102030405060708090A0B0C0D0E0F", 3, 0, 5004},
        {"abc", "000102030405060708090A0B0C0D0E0F", 9, 0, 5005},
        {"GG", "000102030405060708090A0B0C0D0E0F", 0, 0x1000000, 5009},
        {"@@@", "000102030405060708090A0B0C0D0E0F", 0, 0x1000, 5008},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CryptSymEncrypt(c.data, c.key, "", c.algorithm, 0, c.flags), nullptr)
            << c.data << " " << c.key;
        EXPECT_EQ(giErrno, c.code) << c.data << " " << c.key << " " << c.algorithm;
    }
}

TEST(DerivedKey, IsNeverAnsweredAsAPrivateKey) {
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(CryptGenerateKey(7, "password", salt, 8, 1000, 0), nullptr);
    EXPECT_NE(giErrno, 0);
}

}  // namespace
