// Decrypts and MACs arbitrary bytes with every engine mechanism, in uneven pieces,
// and checks the output lengths the engine reports against its buffers.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "SK.h"

namespace {

// Drives the engine's streaming calls the way a caller with oddly sized reads would. Three leading
// bytes choose the mechanism, key length and piece size, then come the key and the data. MAC
// mechanisms go through the sign calls, the others through the decrypt calls, and a reported
// length that breaks its bound traps.
const unsigned long kMechanisms[] = {
    SK_CKM_RC4,      SK_CKM_DES_ECB,  SK_CKM_DES_CBC,         SK_CKM_DES_MAC,      SK_CKM_DES_CBC_PAD,
    SK_CKM_DES3_ECB, SK_CKM_DES3_CBC, SK_CKM_DES3_MAC,        SK_CKM_DES3_CBC_PAD, SK_CKM_AES_ECB,
    SK_CKM_AES_CBC,  SK_CKM_AES_MAC,  SK_CKM_AES_MAC_GENERAL, SK_CKM_AES_CBC_PAD,  0x1086,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A padded decryption that ends off a block boundary prints two lines; keep the run quiet.
    static FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size < 3) return 0;
    const unsigned long mechanism = kMechanisms[data[0] % (sizeof kMechanisms / sizeof kMechanisms[0])];
    const unsigned long keyLength = data[1] % 40;
    // Gives 1 to 23, never 0, which would keep the loops below from advancing: byte 22 gives 23,
    // byte 23 gives 1.
    const size_t piece = data[2] % 23 + 1;
    data += 3;
    size -= 3;
    if (size < keyLength) return 0;
    const unsigned char* key = data;
    data += keyLength;
    size -= keyLength;

    SK_CTX ctx{};
    const bool mac = mechanism == SK_CKM_DES_MAC || mechanism == SK_CKM_DES3_MAC ||
                     mechanism == SK_CKM_AES_MAC || mechanism == SK_CKM_AES_MAC_GENERAL;
    if ((mac ? SK_SignInit : SK_DecryptInit)(&ctx, mechanism, key, keyLength) != SK_CKR_OK) return 0;

    if (mac) {
        // The last piece is what remains: 10 bytes in pieces of 4 go in as 4, 4 and 2.
        for (size_t at = 0; at < size; at += piece)
            SK_SignUpdate(&ctx, data + at, size - at < piece ? size - at : piece);
        unsigned char out[8];
        unsigned long n = sizeof out;
        if (SK_SignFinal(&ctx, out, &n) == SK_CKR_OK && n > sizeof out) __builtin_trap();
        return 0;
    }
    std::vector<unsigned char> out(size + 16);
    unsigned long total = 0;
    for (size_t at = 0; at < size; at += piece) {
        const unsigned long n = size - at < piece ? size - at : piece;
        unsigned long room = 0;
        SK_DecryptUpdate(&ctx, data + at, n, nullptr, &room);  // size query first
        // At least one byte, since an empty vector's data() may be null, and a null output is how
        // the size query is made.
        std::vector<unsigned char> chunk(room ? room : 1);
        unsigned long got = room;
        // The query must leave the context as it was and promise exactly what the real call then
        // delivers.
        if (SK_DecryptUpdate(&ctx, data + at, n, chunk.data(), &got) != SK_CKR_OK || got != room)
            __builtin_trap();
        std::memcpy(out.data() + total, chunk.data(), got);
        total += got;
    }
    unsigned char last[16];
    unsigned long n = sizeof last;
    // A failing final call is fine, as arbitrary data seldom ends in valid padding; only a success
    // is held to the buffer size.
    if (SK_DecryptFinal(&ctx, last, &n) == SK_CKR_OK && n > sizeof last) __builtin_trap();
    return 0;
}
