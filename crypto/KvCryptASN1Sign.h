/* Signing and verifying the to-be-signed part of certificates, requests, CRLs
 * and OCSP requests through a key handle's sign and verify slots, so a token
 * key signs exactly like a software key. */
#pragma once

#include <openssl/x509.h>

#include "KvXCrypt.h"

/* The DER encoder of a to-be-signed part: once with out null for the size,
 * once to write. */
typedef int (*kvx_asn1_i2d)(const void* object, unsigned char** out);

/* The new signature's length, or 0 on any failure (a log line and, for most
 * failures, an OpenSSL error queued). Both algorithm identifiers get the
 * algorithm of hashId and the key type, with a NULL parameter. */
KVXCRYPT_API int kvxCrypt_ASN1_sign(kvx_asn1_i2d encoder, X509_ALGOR* algorithm, X509_ALGOR* algorithm2,
                                    ASN1_BIT_STRING* signature, const void* object, KvXCryptHandle* key,
                                    int hashId);
/* 1 when the signature verifies, -1 in every other case. */
KVXCRYPT_API int kvxCrypt_ASN1_verify(kvx_asn1_i2d encoder, const X509_ALGOR* algorithm,
                                      const ASN1_BIT_STRING* signature, const void* object,
                                      KvXCryptHandle* key);
/* The digest of the to-be-signed part, after setting the RSA algorithm of
 * hashId (0-6); the digest length or 0. */
KVXCRYPT_API int kvxCrypt_ASN1_getHashValue(kvx_asn1_i2d encoder, X509_ALGOR* algorithm,
                                            X509_ALGOR* algorithm2, const ASN1_BIT_STRING* unused,
                                            const void* object, int hashId, KvXCryptBlob* out);
/* Stores a signature made elsewhere; its length, or 0 (also for length 0). */
KVXCRYPT_API int kvxCrypt_ASN1_setSignatureValue(ASN1_BIT_STRING* signature, const unsigned char* bytes,
                                                 int length);
/* Signing a request outside the library: the digest to sign (hash id flags &
 * 0xF), then the signature back (made ECDSA for an EC request). 0 or 5061. */
KVXCRYPT_API int kvxCrypt_ASN1_GetCertRequestHashValue(KvXCryptHandle* request, int flags, KvXCryptBlob* out);
KVXCRYPT_API int kvxCrypt_ASN1_SetCertRequestSignature(KvXCryptHandle* request, int unused,
                                                       const unsigned char* signature, int length);

/* The Sign and Verify slots of the signable kinds' method tables. Sign: 0 or
 * 5061 (5002 where memory runs out); Verify: 0 or 5036 (OCSP requests 5061,
 * 5410 unsigned, 5411 without a signer certificate). */
KVXCRYPT_API int kvxCrypt_ASN1_SignCertificate(KvXCryptHandle* handle, KvXCryptHandle* key, int flags);
KVXCRYPT_API int kvxCrypt_ASN1_VerifyCertificate(KvXCryptHandle* handle, KvXCryptHandle* key);
KVXCRYPT_API int kvxCrypt_ASN1_SignCertRequest(KvXCryptHandle* handle, KvXCryptHandle* key, int flags);
KVXCRYPT_API int kvxCrypt_ASN1_VerifyCertRequest(KvXCryptHandle* handle, KvXCryptHandle* key);
KVXCRYPT_API int kvxCrypt_ASN1_SignCRL(KvXCryptHandle* handle, KvXCryptHandle* key, int flags);
KVXCRYPT_API int kvxCrypt_ASN1_VerifyCRL(KvXCryptHandle* handle, KvXCryptHandle* key);
KVXCRYPT_API int kvxCrypt_ASN1_SignOCSPRequest(KvXCryptHandle* handle, KvXCryptHandle* key, int flags);
KVXCRYPT_API int kvxCrypt_ASN1_VerifyOCSPRequest(KvXCryptHandle* handle, KvXCryptHandle* key);
