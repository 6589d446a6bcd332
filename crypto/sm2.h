/* SM2 signature verification (GB/T 32918.2) and the SM2 message digest that a
 * signer needs; the functions work on a bare EC_KEY and answer 1 or 0. */
#pragma once

#include <openssl/ec.h>

#include "KvXCrypt.h"

/* GM/T 0009 default user identifier, 16 bytes. */
#define KVX_SM2_DEFAULT_ID "1234567812345678"
#define KVX_SM2_DEFAULT_ID_LENGTH 16

/* Z_A = SM3(ENTL || ID || a || b || xG || yG || xA || yA) into out[32]. */
KVXCRYPT_API int ossl_sm2_compute_z_digest(uint8_t* out, const uint8_t* id, uint64_t idLength,
                                           const EC_KEY* key);
/* e = SM3(Z_A || message) into out[32]. */
KVXCRYPT_API int SM2_Compute_SM3_Hash(uint8_t* out, const uint8_t* id, uint64_t idLength,
                                      const uint8_t* message, uint64_t messageLength, const EC_KEY* key);
/* 1 when the DER signature (r, s) is valid for the message under the identifier. */
KVXCRYPT_API int ossl_sm2_do_verify(const EC_KEY* key, const uint8_t* signature, uint64_t signatureLength,
                                    const uint8_t* id, uint64_t idLength, const uint8_t* message,
                                    uint64_t messageLength);
/* One-shot SM3 into out[32]. */
KVXCRYPT_API int SM3_Hash(uint8_t* out, const uint8_t* data, uint64_t length);
