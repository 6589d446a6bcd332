// Throughput of the software cipher engine per mechanism, with OpenSSL's EVP cipher on
// the same data for scale. Prints MB/s; it judges nothing.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "SK.h"

namespace {

// This is 16,777,216 bytes, a multiple of both the 8-byte and the 16-byte block, so the unpadded
// block modes end on a whole block.
constexpr size_t kBytes = 16 << 20;

// Megabytes are decimal here: a run of 0.1 seconds gives 16.777 / 0.1, or about 167.8 MB/s.
double megabytesPerSecond(const std::chrono::steady_clock::duration& d) {
    return kBytes / 1e6 / std::chrono::duration<double>(d).count();
}

// Key setup and buffer allocation stay outside the timed part. The output has 16 spare bytes
// because padding adds a full block to data that already ends on a block boundary.
double engine(unsigned long mechanism, unsigned long keyLength, std::vector<unsigned char>& data) {
    const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                   13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    std::vector<unsigned char> out(data.size() + 16);
    SK_CTX ctx{};
    SK_EncryptInit(&ctx, mechanism, key, keyLength);
    const auto start = std::chrono::steady_clock::now();
    // n goes in as the room in the buffer and then serves as the offset at which the final call
    // writes.
    unsigned long n = out.size(), last = 16;
    SK_EncryptUpdate(&ctx, data.data(), data.size(), out.data(), &n);
    SK_EncryptFinal(&ctx, out.data() + n, &last);
    return megabytesPerSecond(std::chrono::steady_clock::now() - start);
}

// This mirrors engine with the same key bytes and the same timed steps. The key length comes from
// the cipher, and ECB and RC4 make no use of the IV.
double openssl(const EVP_CIPHER* cipher, std::vector<unsigned char>& data) {
    const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                   13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const unsigned char iv[16] = {};
    std::vector<unsigned char> out(data.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    const auto start = std::chrono::steady_clock::now();
    int n = 0, last = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
    const double rate = megabytesPerSecond(std::chrono::steady_clock::now() - start);
    EVP_CIPHER_CTX_free(ctx);
    return rate;
}

}  // namespace

int main() {
    // OpenSSL 3 keeps single DES and RC4 in the legacy provider. Loading a provider explicitly
    // turns off the automatic loading of the default one, so that must be loaded too for AES and
    // triple DES.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    std::vector<unsigned char> data(kBytes, 0x5a);
    // keyLength is in bytes and must agree with the cipher beside it, or the two columns would
    // compare different key sizes.
    const struct {
        const char* name;
        unsigned long mechanism;
        unsigned long keyLength;
        const EVP_CIPHER* cipher;
    } rows[] = {
        {"AES-128-CBC-PAD", SK_CKM_AES_CBC_PAD, 16, EVP_aes_128_cbc()},
        {"AES-256-CBC-PAD", SK_CKM_AES_CBC_PAD, 32, EVP_aes_256_cbc()},
        {"AES-256-ECB", SK_CKM_AES_ECB, 32, EVP_aes_256_ecb()},
        {"DES-CBC", SK_CKM_DES_CBC, 8, EVP_des_cbc()},
        {"DES3-CBC-PAD", SK_CKM_DES3_CBC_PAD, 24, EVP_des_ede3_cbc()},
        {"RC4", SK_CKM_RC4, 16, EVP_rc4()},
    };
    std::printf("%-16s %12s %12s\n", "mechanism", "engine MB/s", "OpenSSL MB/s");
    for (const auto& row : rows)
        std::printf("%-16s %12.1f %12.1f\n", row.name, engine(row.mechanism, row.keyLength, data),
                    openssl(row.cipher, data));
    return 0;
}
