/* PKCS#7 SignedData made by the library: the signature value always comes from
 * the key handle's encrypt slot, so software and token keys sign alike. */
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "KvXCrypt.h"

/* Sign flags of KvXCrypt_Sign; other bits are ignored. */
enum KvXCryptSignFlags {
    KVX_SIGN_NO_CERTS = 0x100,
    KVX_SIGN_CHAIN_FROM_STORE = 0x200,
    KVX_SIGN_ATTRIBUTES = 0x400,
    KVX_SIGN_DETACHED = 0x4000,
};

/* RSASSA-PSS-params per hash (salt as long as the hash, no trailer field). */
KVXCRYPT_API const unsigned char ASN1_RSA_PSS_SHA1[2];
KVXCRYPT_API const unsigned char ASN1_RSA_PSS_SHA224[50];
KVXCRYPT_API const unsigned char ASN1_RSA_PSS_SHA256[50];
KVXCRYPT_API const unsigned char ASN1_RSA_PSS_SHA384[50];
KVXCRYPT_API const unsigned char ASN1_RSA_PSS_SHA512[50];

KVXCRYPT_API int KvXCrypt_Sign(KvXCryptHandle* cert, KvXCryptHandle* key, KvXCryptHandle* store,
                               const unsigned char* data, uint64_t length, int signFlags, int algorithmFlags,
                               KvXCryptHandle** out);
KVXCRYPT_API PKCS7* kvxCrypt_PKCS7_sign(X509* signer, KvXCryptHandle* key, STACK_OF(X509) * certs,
                                        const unsigned char* data, uint32_t length, int flags,
                                        int algorithmFlags);
KVXCRYPT_API PKCS7_SIGNER_INFO* kvxCrypt_PKCS7_add_signature(PKCS7* p7, X509* signer, KvXCryptHandle* key,
                                                             const EVP_MD* digest);
KVXCRYPT_API int kvxCrypt_PKCS7_SIGNER_INFO_set(PKCS7_SIGNER_INFO* si, X509* signer, KvXCryptHandle* key,
                                                const EVP_MD* digest);
KVXCRYPT_API int kvx_PKCS7_dataFinal(PKCS7* p7, BIO* bio);
KVXCRYPT_API int kvxCrypt_GeneratePKCS7(const unsigned char* signature, int signatureLength, const char* cert,
                                        int certLength, const unsigned char* data, uint64_t length,
                                        int signFlags, int algorithmFlags, KvXCryptHandle** out);
KVXCRYPT_API int kvxCrypt_GeneratePKCS7WithHandle(const unsigned char* signature, uint32_t signatureLength,
                                                  KvXCryptHandle* cert, const unsigned char* data,
                                                  uint64_t length, int signFlags, int algorithmFlags,
                                                  KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_ComposeSignature(KvXCryptHandle* cert, KvXCryptHandle* signerInfo, int flags,
                                           KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_PKCS7AddSignerCertificate(KvXCryptHandle* signature, KvXCryptHandle* cert);
/* DigestInfo in a block from OPENSSL_malloc (release with OPENSSL_free). */
KVXCRYPT_API int kvxCrypt_Encode_X509_SIG(const unsigned char* digest, int digestLength, int algorithmFlags,
                                          unsigned char** out, int* outLength);

/* Program name and more-information link of the old SpcSpOpusInfo. */
typedef struct KvXCryptOpusInfo {
    void* programName;
    void* moreInfo;
} KvXCryptOpusInfo;
KVXCRYPT_API KvXCryptOpusInfo* OpusInfo_new(void);

#ifdef __cplusplus
/* The digest of a signing hash id (0-6), or null. */
const EVP_MD* kvxCryptSigningDigest(int algorithmFlags);
/* In place of RSA_sign: the signature of the digest by the SignerInfo's key
 * handle, through its encrypt slot; 1 or 0. */
int kvxCrypt_RSA_sign(int digestNid, const unsigned char* digest, int digestLength, unsigned char* signature,
                      unsigned int* signatureLength, PKCS7_SIGNER_INFO* si);
/* The digestEncryptionAlgorithm of a signature without PSS: ecdsa-with-SHA-x
 * for an EC key, the key type's own identifier otherwise; 1 or 0. */
int kvxCryptSetDigestEncryption(PKCS7_SIGNER_INFO* si, KvXCryptHandle* key, int algorithmFlags);
/* contentType and, unless PKCS7_NOSMIMECAP, the S/MIME capabilities; none
 * with PKCS7_NOATTR. 1 or 0. */
int kvxCryptAddSignedAttributes(PKCS7_SIGNER_INFO* si, int flags);
#endif
