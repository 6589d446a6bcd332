// Text-level AES helpers: the marked AES-256-CBC texts of the value store, the request
// modifier and the key protection, and the zero-filled AES-128-CBC pair.
#include "AES.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Console.h"
#include "SK.h"
#include "Secret.h"
#include "Tool.h"

namespace {

constexpr const char kSource[] = "AES";
constexpr const char kMarker[] = "KalmoraAESCBC";
// Leaves out the terminating zero, which gives 13.
constexpr unsigned long kMarkerLength = sizeof kMarker - 1;
constexpr unsigned long kAes128Piece = 64;

// The line is the caller's, so the message points at the engine call that failed and not at this
// function.
void reportEngineError(unsigned long rv, int line) {
    char value[96];
    std::snprintf(value, sizeof value, "Error code %d = 0x%X at %d line in %s", int(rv), unsigned(rv), line,
                  kSource);
    printfColorWarningLine("", value);
}

// Rounds up to a multiple of piece: with 64, a length of 1 or 64 gives 64 and 65 gives 128. Zero
// stays zero.
unsigned long roundUp(unsigned long n, unsigned long piece) {
    return (n + piece - 1) / piece * piece;
}

// Static AES-128 state shared by the primitives: the last key expansion (as one
// encryption and one decryption schedule) and the running CBC block.
struct Aes128State {
    SK_CTX encrypt;
    SK_CTX decrypt;
    unsigned char chain[16];
};
// One copy for the whole process. Calls that use it must not overlap, since a second key or iv
// would replace the state of a call still running.
Aes128State gAes128;

// Reports the first missing argument; true when all are given.
bool argumentsGiven(const void* text, const void* key, const void* iv, int line) {
    const char* missing = !text ? "inputText" : !key ? "inputKey" : !iv ? "inputIV" : nullptr;
    if (missing) reportNullArgument(missing, kSource, line);
    return missing == nullptr;
}

void aes128ExpandKey(const unsigned char* key) {
    // Both schedules are made each time, so a later buffer call with a null key can go in either
    // direction.
    SK_EncryptInit(&gAes128.encrypt, SK_CKM_AES_ECB, key, 16);
    SK_DecryptInit(&gAes128.decrypt, SK_CKM_AES_ECB, key, 16);
}

// AES-256 CBC with PKCS#7 padding through the engine, in one Update and a Final.
// A failure writes the "Error code" line with the engine's answer.
bool runCbcPad(bool decrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* in,
               unsigned long inLength, unsigned char* out, unsigned long capacity, unsigned long& produced) {
    // The output is shared between the two engine calls: written goes in as the whole capacity and
    // comes back as the bytes used, and last then offers Final only the rest.
    SK_CTX ctx{};
    unsigned long written = capacity, last = 0;
    unsigned long rv = (decrypt ? SK_DecryptInit : SK_EncryptInit)(&ctx, SK_CKM_AES_CBC_PAD, key, 32);
    int line = __LINE__;
    if (rv == SK_CKR_OK) {
        // The init call takes no iv, so it is placed in the context by hand, after the init and
        // before the first data.
        std::memcpy(ctx.chain, iv, 16);
        rv = (decrypt ? SK_DecryptUpdate : SK_EncryptUpdate)(&ctx, in, inLength, out, &written);
        line = __LINE__;
    }
    if (rv == SK_CKR_OK) {
        last = capacity - written;
        rv = (decrypt ? SK_DecryptFinal : SK_EncryptFinal)(&ctx, out + written, &last);
        line = __LINE__;
    }
    if (rv != SK_CKR_OK) {
        Kalmora::wipe(&ctx, sizeof ctx);  // a successful Final has wiped it already
        reportEngineError(rv, line);
        return false;
    }
    produced = written + last;
    return true;
}

using CbcBuffer = void (*)(unsigned char*, unsigned char*, unsigned, const unsigned char*,
                           const unsigned char*);

// Copies the input into a zero-filled work buffer of the next multiple of 64 bytes and runs
// every 64-byte piece from the iv; the output has that length plus `spare` zero bytes.
unsigned char* aes128Pieces(const unsigned char* input, unsigned long length, const unsigned char* key,
                            const unsigned char* iv, unsigned long spare, CbcBuffer run,
                            unsigned long& filled) {
    // Each piece starts again from the iv, so data written here can only be read back with the
    // same 64-byte division. For 70 bytes the buffer is 128 long and run is called at offsets 0
    // and 64.
    filled = roundUp(length, kAes128Piece);
    // At least one byte is requested, because calloc may return null for zero bytes and that would
    // look like a failed allocation.
    unsigned char* work = static_cast<unsigned char*>(std::calloc(filled ? filled : 1, 1));
    unsigned char* out = static_cast<unsigned char*>(std::calloc((filled + spare) ? filled + spare : 1, 1));
    // The macro is given the condition that should hold, so its branch is the failure path. Either
    // pointer may be null there, which free accepts.
    if (KALMORA_ALLOC_FAILED(work && out)) {
        std::free(work);
        std::free(out);
        return nullptr;
    }
    // The copy is needed because run may change its input: the CBC encryption XORs the chain into
    // it.
    std::memcpy(work, input, length);
    for (unsigned long at = 0; at < filled; at += kAes128Piece)
        run(out + at, work + at, static_cast<unsigned>(kAes128Piece), key, iv);
    Kalmora::freeWipedRandom(work, filled);
    return out;
}

}  // namespace

// Encrypts the marker, the text and its terminating zero, and returns a calloc buffer the caller
// must free. The text "abc" makes 13 + 3 + 1 = 17 plain bytes and 32 bytes of cipher.
unsigned char* AES256_Encrypt_CBC(const unsigned char* inputText, const unsigned char* inputKey,
                                  const unsigned char* inputIV, unsigned long* cipherLength) {
    if (!argumentsGiven(inputText, inputKey, inputIV, __LINE__)) return nullptr;

    const char* text = reinterpret_cast<const char*>(inputText);
    const unsigned long plainLength = kMarkerLength + std::strlen(text) + 1;
    char* plain = static_cast<char*>(std::calloc(plainLength, 1));
    if (KALMORA_ALLOC_FAILED(plain)) return nullptr;
    std::snprintf(plain, plainLength, "%s%s", kMarker, text);

    // PKCS#7 always adds at least one byte, so an exact multiple grows by a full block: 16 plain
    // bytes need 32, as 17 do.
    const unsigned long total = 16 * (plainLength / 16 + 1);
    unsigned char* out = static_cast<unsigned char*>(std::calloc(total, 1));
    if (KALMORA_ALLOC_FAILED(out)) {
        Kalmora::freeWipedRandom(plain, plainLength);
        return nullptr;
    }

    unsigned long produced = 0;
    const bool done = runCbcPad(false, inputKey, inputIV, reinterpret_cast<unsigned char*>(plain),
                                plainLength, out, total, produced);
    Kalmora::freeWipedRandom(plain, plainLength);
    if (!done) {
        std::free(out);
        return nullptr;
    }
    if (cipherLength) *cipherLength = produced;
    return out;
}

// Accepts texts with or without the marker and removes it when found. On failure it returns null
// and leaves plainLength untouched.
char* AES256_Decrypt_CBC(const unsigned char* cipher, unsigned long length, const unsigned char* inputKey,
                         const unsigned char* inputIV, int& plainLength) {
    if (!argumentsGiven(cipher, inputKey, inputIV, __LINE__)) return nullptr;

    // One spare zero byte keeps the decrypted text terminated.
    const unsigned long capacity = length + 1;
    // The sum wraps to 0 for the largest possible length, and the upper limit keeps the result
    // within the int of plainLength.
    if (KALMORA_ALLOC_FAILED(capacity != 0 && capacity <= 0x7fffffff)) return nullptr;
    unsigned char* out = static_cast<unsigned char*>(std::calloc(capacity, 1));
    if (KALMORA_ALLOC_FAILED(out)) return nullptr;

    unsigned long produced = 0;
    if (!runCbcPad(true, inputKey, inputIV, cipher, length, out, capacity, produced)) {
        Kalmora::freeWipedRandom(out, capacity);
        return nullptr;
    }
    // The pad bytes stay behind the text; clear them so the text ends where its length says.
    std::memset(out + produced, 0, capacity - produced);
    // Set before the marker is removed, so it counts the marker and the encrypted zero: 17 for the
    // text "abc", although the returned string has 3 characters.
    plainLength = static_cast<int>(produced);

    char* text = reinterpret_cast<char*>(out);
    if (produced < kMarkerLength || std::memcmp(text, kMarker, kMarkerLength) != 0) return text;
    printfColorLine("AES: ", "Remove prefix");
    char* stripped = newMem(text + kMarkerLength);
    // If the copy cannot be made, the caller still gets the decrypted text, with the marker in
    // front.
    if (KALMORA_ALLOC_FAILED(stripped)) return text;
    Kalmora::freeWipedRandom(out, capacity);
    return stripped;
}

unsigned char* AES128_Encrypt_CBC(const unsigned char* inputText, const unsigned char* inputKey,
                                  const unsigned char* inputIV, unsigned long* cipherLength) {
    if (!argumentsGiven(inputText, inputKey, inputIV, __LINE__)) return nullptr;
    // The terminating zero is encrypted too: 63 characters fill one 64-byte piece, while 64
    // characters need 65 bytes and so take 128.
    const unsigned long textLength = std::strlen(reinterpret_cast<const char*>(inputText)) + 1;
    unsigned long filled = 0;
    unsigned char* out =
        aes128Pieces(inputText, textLength, inputKey, inputIV, 0, AES128_CBC_encrypt_buffer, filled);
    if (out && cipherLength) *cipherLength = filled;
    return out;
}

unsigned char* AES128_Decrypt_CBC(const unsigned char* cipher, unsigned long length,
                                  const unsigned char* inputKey, const unsigned char* inputIV) {
    if (!argumentsGiven(cipher, inputKey, inputIV, __LINE__)) return nullptr;
    unsigned long filled = 0;
    unsigned char* out =
        aes128Pieces(cipher, length, inputKey, inputIV, 1, AES128_CBC_decrypt_buffer, filled);
    // The result has a spare byte, so index length is valid even when length is a multiple of 64.
    // For other lengths this cuts off what came from the zero fill.
    if (out) out[length] = 0;
    return out;
}

// Works on one 16-byte block and replaces the shared key schedules, so a later buffer call with a
// null key would continue with this key.
void AES128_ECB_encrypt(const unsigned char* input, const unsigned char* key, unsigned char* output) {
    std::memcpy(output, input, 16);
    aes128ExpandKey(key);
    SK_EncryptBlock(&gAes128.encrypt, output, output);
}

void AES128_ECB_decrypt(const unsigned char* input, const unsigned char* key, unsigned char* output) {
    std::memcpy(output, input, 16);
    aes128ExpandKey(key);
    SK_DecryptBlock(&gAes128.decrypt, output, output);
}

// A null key keeps the last schedule and a null iv continues from the last cipher block, so a long
// text can be sent in several calls. Only whole blocks are handled: a length of 40 processes 32
// bytes and leaves the last 8.
void AES128_CBC_encrypt_buffer(unsigned char* output, unsigned char* input, unsigned length,
                               const unsigned char* key, const unsigned char* iv) {
    if (key) aes128ExpandKey(key);
    if (iv) std::memcpy(gAes128.chain, iv, 16);
    for (unsigned at = 0; at + 16 <= length; at += 16) {
        // The XOR is done in the caller's buffer, so input no longer holds the plain text
        // afterwards.
        for (int i = 0; i < 16; ++i) input[at + i] ^= gAes128.chain[i];
        std::memcpy(output + at, input + at, 16);
        SK_EncryptBlock(&gAes128.encrypt, output + at, output + at);
        std::memcpy(gAes128.chain, output + at, 16);
    }
}

// Input and output must be separate buffers: the cipher block is read again after its plain text
// has been written, to become the next chain value.
void AES128_CBC_decrypt_buffer(unsigned char* output, unsigned char* input, unsigned length,
                               const unsigned char* key, const unsigned char* iv) {
    if (key) aes128ExpandKey(key);
    if (iv) std::memcpy(gAes128.chain, iv, 16);
    for (unsigned at = 0; at + 16 <= length; at += 16) {
        SK_DecryptBlock(&gAes128.decrypt, input + at, output + at);
        for (int i = 0; i < 16; ++i) output[at + i] ^= gAes128.chain[i];
        std::memcpy(gAes128.chain, input + at, 16);
    }
}
