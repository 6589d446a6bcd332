/* The exchange slot between the library and key methods supplied from outside
 * (token keys): one tagged record at ex-data index 1 of the RSA or EC key. */
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "KvXCrypt.h"

/* Both directions have a field of their own, so a hash name the library left
 * is never read back as a result code. The record is made once per key on
 * first use and released with the key. */
typedef struct KvXCryptExchange {
    /* Short name of the digest ("SHA1" ... "SHA512") that the library stores
     * before a message-mode PSS or X9.31 operation; empty when none. */
    char hashName[16];
    /* Set by an outside method that failed: resultCode is the code to return. */
    int32_t hasResult;
    int32_t resultCode;
} KvXCryptExchange;

/* The record of the key, made when missing; null when memory is short. */
KVXCRYPT_API KvXCryptExchange* kvxCryptExchangeRSA(RSA* rsa);
KVXCRYPT_API KvXCryptExchange* kvxCryptExchangeEC(EC_KEY* ec);
/* For an outside method: leave a result code for the library to return. */
KVXCRYPT_API void kvxCryptExchangeSetResult(KvXCryptExchange* exchange, int code);

#ifdef __cplusplus
/* The record of an RSA or EC key (created when missing), else null. */
KvXCryptExchange* kvxCryptExchangeOf(EVP_PKEY* key);
/* Clears the result before a backend call, so no stale code is read after it;
 * the hash name a caller stored for the operation is kept. */
void kvxCryptExchangeReset(EVP_PKEY* key);
/* After a failed backend call: the code an outside method left, else fallback. */
int kvxCryptExchangeResult(EVP_PKEY* key, int fallback);
/* Stores the digest's short name before a message-mode operation; 5002 when
 * the record cannot be made. */
int kvxCryptExchangeSetHash(EVP_PKEY* key, const char* name);
#endif
