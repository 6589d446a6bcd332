// Software cipher engine: DES, triple DES, AES and RC4 behind a PKCS#11-style
// Init/Update/Final interface, chosen by PKCS#11 mechanism numbers.
#pragma once

#include <stdint.h>

#include "KalmoraExport.h"

#define SK_API KALMORA_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

// The few PKCS#11 numbers the engine speaks; kept here so the utility library
// needs no PKCS#11 header.
enum {
    SK_CKM_RC4 = 0x111,
    SK_CKM_DES_ECB = 0x121,
    SK_CKM_DES_CBC = 0x122,
    SK_CKM_DES_MAC = 0x123,
    SK_CKM_DES_MAC_GENERAL = 0x124,
    SK_CKM_DES_CBC_PAD = 0x125,
    SK_CKM_DES3_ECB = 0x132,
    SK_CKM_DES3_CBC = 0x133,
    SK_CKM_DES3_MAC = 0x134,
    SK_CKM_DES3_MAC_GENERAL = 0x135,
    SK_CKM_DES3_CBC_PAD = 0x136,
    SK_CKM_AES_ECB = 0x1081,
    SK_CKM_AES_CBC = 0x1082,
    SK_CKM_AES_MAC = 0x1083,
    SK_CKM_AES_MAC_GENERAL = 0x1084,
    SK_CKM_AES_CBC_PAD = 0x1085,
};

enum {
    SK_CKR_OK = 0,
    SK_CKR_ARGUMENTS_BAD = 7,
    SK_CKR_DATA_INVALID = 32,
    SK_CKR_DATA_LEN_RANGE = 33,
    SK_CKR_ENCRYPTED_DATA_INVALID = 64,
    SK_CKR_ENCRYPTED_DATA_LEN_RANGE = 65,
    SK_CKR_KEY_SIZE_RANGE = 98,
    SK_CKR_MECHANISM_INVALID = 112,
    SK_CKR_OPERATION_ACTIVE = 144,
    SK_CKR_OPERATION_NOT_INITIALIZED = 145,
    SK_CKR_BUFFER_TOO_SMALL = 336,
};

// Caller-owned operation context; it must be zero-filled before Init.
typedef struct SK_CTX {
    unsigned long mechanism;
    // DES: three 32-word schedules; AES: round keys; RC4: 256-byte permutation, then i and j.
    uint32_t schedule[96];
    unsigned long scheduleSize;
    unsigned char pending[16];  // input not yet processed
    unsigned long blockLength;  // 1, 8 or 16; 0 = not initialised
    unsigned long pendingCount;
    unsigned long holdBack;   // padded decryption keeps the last block for Final
    unsigned char chain[16];  // IV, then the running CBC or MAC value
    unsigned long macLength;  // set by SK_SignInit only
} SK_CTX;

SK_API unsigned long SK_EncryptInit(SK_CTX* ctx, unsigned long mechanism, const unsigned char* key,
                                    unsigned long keyLength);
SK_API unsigned long SK_DecryptInit(SK_CTX* ctx, unsigned long mechanism, const unsigned char* key,
                                    unsigned long keyLength);
// outLength: in the capacity of out, out the bytes written or needed; a null out asks for the size.
SK_API unsigned long SK_EncryptUpdate(SK_CTX* ctx, const unsigned char* in, unsigned long inLength,
                                      unsigned char* out, unsigned long* outLength);
SK_API unsigned long SK_DecryptUpdate(SK_CTX* ctx, const unsigned char* in, unsigned long inLength,
                                      unsigned char* out, unsigned long* outLength);
SK_API unsigned long SK_EncryptFinal(SK_CTX* ctx, unsigned char* out, unsigned long* outLength);
SK_API unsigned long SK_DecryptFinal(SK_CTX* ctx, unsigned char* out, unsigned long* outLength);

SK_API unsigned long SK_SignInit(SK_CTX* ctx, unsigned long mechanism, const unsigned char* key,
                                 unsigned long keyLength);
SK_API unsigned long SK_SignUpdate(SK_CTX* ctx, const unsigned char* data, unsigned long length);
SK_API unsigned long SK_SignFinal(SK_CTX* ctx, unsigned char* mac, unsigned long* macLength);

// One block of the context's block length, by the context's mechanism.
SK_API void SK_EncryptBlock(SK_CTX* ctx, const unsigned char* in, unsigned char* out);
SK_API void SK_DecryptBlock(SK_CTX* ctx, const unsigned char* in, unsigned char* out);
// RC4 key stream over length bytes.
SK_API void SK_EncryptStream(SK_CTX* ctx, const unsigned char* in, unsigned long length, unsigned char* out);

// Spreads 7 key bytes over 8 (7 bits each, in the upper bits) with odd parity.
SK_API void DESExp(const unsigned char* in7, unsigned char* out8);
// Sets odd parity on every byte.
SK_API void DESPrt(unsigned char* buffer, unsigned long length);

#ifdef __cplusplus
}
#endif
