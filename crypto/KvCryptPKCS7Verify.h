/* PKCS#7 SignedData verification (one chosen signer, chain and CRL checks,
 * signer filter, verification time, RSASSA-PSS) and inspection. */
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "KvXCrypt.h"

/* Flags of KvXCrypt_Verify; other bits are ignored. */
enum KvXCryptVerifyFlags {
    KVX_VERIFY_CHAIN = 0x1,       /* the signer's chain against the store, without CRLs */
    KVX_VERIFY_CHAIN_CRL = 0x2,   /* the chain with CRLs */
    KVX_VERIFY_DETACHED = 0x4000, /* the data argument is the signed content */
};

KVXCRYPT_API int KvXCrypt_Verify(KvXCryptHandle* store, KvXCryptHandle* signature, const unsigned char* data,
                                 uint64_t length, const char* signerFilter, int signerIndex, int flags,
                                 int64_t time, KvXCryptHandle** signerInfo, KvXCryptHandle** signerCert);
/* In place of PKCS7_verify: 1, or 0 with an OpenSSL error queued whose reason
 * says why (a chain failure gives the verification error number). Flags are
 * OpenSSL's PKCS7_ values (NOSIGS, NOCHAIN, NOVERIFY, DETACHED, BINARY). */
KVXCRYPT_API int kvxCrypt_VerifyPKCS7(PKCS7* p7, STACK_OF(X509) * certs, BIO* content, BIO* out,
                                      X509_STORE* store, int flags, const char* signerFilter, int signerIndex,
                                      int64_t time);

KVXCRYPT_API int KvXCrypt_PKCS7GetSignerCertificate(KvXCryptHandle* signature, int signerIndex,
                                                    KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_PKCS7GetSignerInfo(KvXCryptHandle* signature, int index, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_PKCS7GetSignerInfoCount(KvXCryptHandle* signature, int* out);
KVXCRYPT_API int KvXCrypt_PKCS7GetEncryptedDigest(KvXCryptHandle* signature, int index, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_PKCS7GetContent(KvXCryptHandle* signature, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_PKCS7GetUserCertificate(KvXCryptHandle* certs, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_PKCS7GetCertChain(KvXCryptHandle* certs, KvXCryptHandle** out, int unused);
KVXCRYPT_API int KvXCrypt_CreatePKCS7(KvXCryptHandle** out, int unused, void* unused2);
KVXCRYPT_API int KvXCrypt_PKCS7AddCertificate(KvXCryptHandle* certs, KvXCryptHandle* cert);
KVXCRYPT_API int KvXCrypt_PKCS7GetCertificateCount(KvXCryptHandle* certs, int* out);
KVXCRYPT_API int KvXCrypt_PKCS7GetCertificate(KvXCryptHandle* certs, int index, KvXCryptHandle** out);
/* The end-entity certificate apart and every other one in a KvCryptMemAlloc
 * array of *count handles (none when the count is 0). */
KVXCRYPT_API int KvXCrypt_PKCS7GetCertificates(KvXCryptHandle* certs, KvXCryptHandle** userCert,
                                               KvXCryptHandle*** others, uint32_t* count);

#ifdef __cplusplus
#include "KvCryptLib.h"

/* A signer list of PKCS7_get0_signers: the stack is ours, the certificates not. */
void kvxCryptFreeSignerList(STACK_OF(X509) * signers);
using kvx_signer_list_ptr = kvx_ptr<STACK_OF(X509), kvxCryptFreeSignerList>;
#endif
