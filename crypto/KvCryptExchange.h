/* The exchange slot between the library and key methods supplied from outside
 * (token keys): one tagged record (KvCryptProcess.h) at ex-data index 1 of the RSA or EC key. */
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "KvCryptProcess.h"
#include "KvXCrypt.h"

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
