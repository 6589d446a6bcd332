/* Key-management primitives: symmetric key wrap, CMAC, ECDH with the NIST
 * concatenation KDF, and the key transport to a certificate's holder. */
#pragma once

#include <openssl/evp.h>

#include "KvXCrypt.h"

/* Key-derivation choice of KvXCrypt_ECDHComputeKey (flags & 0xF). */
enum KvXCryptEcdhKdf {
    KVX_ECDH_KDF_SHA1 = 2,
    KVX_ECDH_KDF_SHA256 = 4,
};

/* direction 1 wraps, 0 unwraps; outputs come from KvCryptMemAlloc. */
KVXCRYPT_API int KvXCrypt_SymWrapKey(int cipherId, const unsigned char* kek, int kekLength,
                                     const unsigned char* in, int inLength, int direction,
                                     unsigned char** out, int* outLength);
KVXCRYPT_API int KvXCrypt_CMac(int cipherId, const unsigned char* key, int keyLength, const void* unused,
                               int unusedLength, const unsigned char* data, int dataLength,
                               unsigned char** mac, int* macLength);
KVXCRYPT_API int KvXCrypt_ECDHComputeKey(KvXCryptHandle* privateKey, KvXCryptHandle* peerKey,
                                         const unsigned char* sharedInfo, uint64_t sharedInfoLength,
                                         int outLength, uint32_t flags, unsigned char** out);
/* 1 success, 0 failure. */
KVXCRYPT_API int kvxECDH_KDF_NIST(unsigned char* out, size_t outLength, const unsigned char* z,
                                  size_t zLength, const unsigned char* sharedInfo, size_t sharedInfoLength,
                                  const EVP_MD* digest);
KVXCRYPT_API int KvXCrypt_WrapKey(KvXCryptHandle* cert, const unsigned char* key, int keyLength, int flags,
                                  unsigned char** out, int* outLength);
KVXCRYPT_API int KvXCrypt_UnwrapKey(KvXCryptHandle* privateKey, const unsigned char* in, int inLength,
                                    int flags, unsigned char** out, int* outLength);
