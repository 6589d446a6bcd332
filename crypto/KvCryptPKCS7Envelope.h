/* PKCS#7 (RFC 2315) EnvelopedData and SignedAndEnvelopedData beside the CMS
 * envelopes: RSA key transport with PKCS#1 v1.5 or OAEP, and the content key
 * opened through a key handle's decrypt slot (a token key decrypts on the token). */
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "KvXCrypt.h"

/* RSAES-OAEP-params per hash for id-RSAES-OAEP recipients (MGF1 over the same
 * hash, no pSourceAlgorithm). */
KVXCRYPT_API const unsigned char ASN1_RSA_OAEP_SHA1[2];
KVXCRYPT_API const unsigned char ASN1_RSA_OAEP_SHA224[45];
KVXCRYPT_API const unsigned char ASN1_RSA_OAEP_SHA256[45];
KVXCRYPT_API const unsigned char ASN1_RSA_OAEP_SHA384[45];
KVXCRYPT_API const unsigned char ASN1_RSA_OAEP_SHA512[45];

/* The key-transport flags as KvXCrypt_Encrypt reads them: 0x40 in the high
 * nibble asks for OAEP, the low nibble names its hash. Null with an OpenSSL
 * PKCS7 error queued. */
KVXCRYPT_API PKCS7* kvxCrypt_PKCS7_encrypt(STACK_OF(X509) * recipients, const EVP_CIPHER* cipher,
                                           const unsigned char* data, uint32_t length, int transportFlags);
/* As OpenSSL's PKCS7_dataInit for data, signed, enveloped and signed-and-
 * enveloped data, with the content key transported under the padding given
 * (1 PKCS#1 v1.5, 4 OAEP with the digest for hash and MGF1). */
KVXCRYPT_API BIO* kvx_PKCS7_dataInit(PKCS7* p7, BIO* bio, int padding, const EVP_MD* oaepDigest);
/* The chain that yields the plaintext of signed, enveloped or signed-and-
 * enveloped data; the recipient info is the certificate's, never another. */
KVXCRYPT_API BIO* kvx_PKCS7_dataDecode(PKCS7* p7, KvXCryptHandle* key, BIO* in, X509* recipient);
/* Enveloped data only; flags 1 strips the text headers. 1, or 0 with an error queued. */
KVXCRYPT_API int kvxCrypt_PKCS7_decrypt(PKCS7* p7, KvXCryptHandle* key, X509* recipient, BIO* out, int flags);
/* OpenSSL's PKCS7 flag values (PKCS7_NOCERTS, PKCS7_NOATTR, ...) and the
 * library's algorithm flags (hash id in the low nibble). */
KVXCRYPT_API PKCS7* kvxCrypt_PKCS7_signencrypt(X509* signer, KvXCryptHandle* key, STACK_OF(X509) * certs,
                                               STACK_OF(X509) * recipients, const EVP_CIPHER* cipher, BIO* in,
                                               int flags, int algorithmFlags);

#ifdef __cplusplus
/* The content key encrypted for one recipient; 1, or 0 and below with an
 * OpenSSL error queued. Padding 4 sets OAEP with the digest for hash and MGF1. */
int kvx_pkcs7_encode_rinfo(PKCS7_RECIP_INFO* ri, const unsigned char* key, int keyLength, int padding,
                           const EVP_MD* oaepDigest);
#endif
