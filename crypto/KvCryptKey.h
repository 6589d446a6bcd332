/* Asymmetric keys: the key getters and key creation that KvXCrypt.h does not
 * declare, and the helpers the key, signing and token code share. */
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <vector>

#include "KvXCrypt.h"

/* Operation flags of the key operations and raw signing (low nibble: hash id). */
enum KvXCryptKeyOpFlags {
    KVX_OP_RAW = 0x10,
    KVX_OP_OAEP = 0x40, /* compared as the whole nibble 0xF0 */
    KVX_OP_PSS = 0x80,  /* nibble for private encryption, the bit elsewhere */
    KVX_OP_X931 = 0x100,
    KVX_OP_MESSAGE = 0x10000,
    KVX_OP_BARE_DIGEST = 0x20000,
};

/* ---- Key information ---- */
KVXCRYPT_API int KvXCrypt_KeyBits(KvXCryptHandle* key);
KVXCRYPT_API int KvXCrypt_KeyD(KvXCryptHandle* key, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_KeyP(KvXCryptHandle* key, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_KeyQ(KvXCryptHandle* key, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_KeyDMP1(KvXCryptHandle* key, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_KeyDMQ1(KvXCryptHandle* key, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_KeyIQMP(KvXCryptHandle* key, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_KeyEcValue(KvXCryptHandle* key, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_KeyEcPoint(KvXCryptHandle* key, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_KeyEcParams(KvXCryptHandle* key, KvXCryptBlob* out);

/* ---- Key creation and key-pair checks ---- */
KVXCRYPT_API int KvXCrypt_GenerateKeyPair(uint64_t bits, int unused, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CreateRSAPublicKey(const unsigned char* modulus, uint64_t modulusLength,
                                             const unsigned char* exponent, uint64_t exponentLength,
                                             int unused, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CreateECPublicKey(const unsigned char* point, uint64_t pointLength,
                                            const unsigned char* params, uint64_t paramsLength, int unused,
                                            KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CreateECPrivateKey(const unsigned char* scalar, uint64_t scalarLength,
                                             const unsigned char* params, uint64_t paramsLength, int unused,
                                             KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CreateRSAPrivateKey(const unsigned char* p, uint64_t pLength,
                                              const unsigned char* q, uint64_t qLength,
                                              const unsigned char* e, uint64_t eLength, int unused,
                                              KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_GetPublicKey(KvXCryptHandle* privateKey, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CheckKeyPair(KvXCryptHandle* first, KvXCryptHandle* second);
KVXCRYPT_API int kvxCrypt_CreateRSAPrivateKey(const unsigned char* p, int pLength, const unsigned char* q,
                                              int qLength, const unsigned char* e, int eLength, int unused,
                                              EVP_PKEY** out);
/* The strict check (RSA modulus and exponent, EC point) and the tolerant one
 * (top 64 bits of the RSA modulus) of a key handle against a certificate key. */
KVXCRYPT_API int kvxCheckKeyPair(KvXCryptHandle* key, EVP_PKEY* other);
KVXCRYPT_API int kvxCheckKeyPairLite(KvXCryptHandle* key, EVP_PKEY* other);

#ifdef __cplusplus
/* ---- Shared helpers (not exported) ---- */
/* The EC_KEY of an EC key, also of an SM2 key that OpenSSL 3 holds only in its
 * provider (rebuilt from its parameters); the caller frees it. Null otherwise. */
EC_KEY* kvxCryptEcKeyOf(EVP_PKEY* key);
/* The key type number of an EVP_PKEY: 6 RSA, 116 DSA, 408 EC (SM2 included). */
int kvxCryptPkeyType(const EVP_PKEY* key);
/* The handle's own key method table (the token layer's for token keys). */
const KvXCryptKeyMethod* kvxCryptKeyMethodOf(const KvXCryptHandle* key);
/* DER DigestInfo of a digest: 0, 5001 when the digest has no object id. */
int kvxCryptDigestInfo(int digestNid, const unsigned char* digest, int length,
                       std::vector<unsigned char>& out);
/* True when both keys hold the same public key (RSA n and e, EC point). */
bool kvxCryptSamePublicKey(const EVP_PKEY* a, const EVP_PKEY* b);
#endif
