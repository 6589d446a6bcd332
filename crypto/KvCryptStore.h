/* Trust store and chain verification: stores loaded from PEM texts, CRLs kept
 * one per issuer key, chain checks with our own final verification steps. */
#pragma once

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "KvXCrypt.h"

/* Flags of KvXCrypt_VerifyCertChain and kvxCryptGetCertificateChain. */
#define KVX_VERIFY_WITH_CRL 0x2
#define KVX_CHAIN_COMPLETE 0x200

/* Revocation codes of X509_revoked, used as verification errors. */
#define KVX_REVOKED_BASE 4000 /* + CRL reason 0..6, 8 */
#define KVX_REVOKED_OTHER X509_V_ERR_CERT_REVOKED

/* Chains stop here, so certificates that issue each other cannot loop. */
#define KVX_CHAIN_MAX_DEPTH 32

KVXCRYPT_API int KvXCrypt_LoadStore(KvXCryptHandle** out, const char* certificates, const char* crls);
KVXCRYPT_API int KvXCrypt_AddCertToStore(KvXCryptHandle* store, KvXCryptHandle* cert, int unused);
KVXCRYPT_API int KvXCrypt_AddCRLToStore(KvXCryptHandle* store, KvXCryptHandle* crl);
/* 0 when the chain verifies at time (seconds since 1970; 0 or below: now). */
KVXCRYPT_API int KvXCrypt_VerifyCertChain(KvXCryptHandle* cert, KvXCryptHandle* store, int flags, int time);
/* The signer's chain, leaf first; with KVX_CHAIN_COMPLETE only one that reaches
 * a self-issued certificate is handed out (the result is 0 either way). */
KVXCRYPT_API int kvxCryptGetCertificateChain(X509_STORE* store, X509* cert, int flags, STACK_OF(X509) * *out,
                                             int* count);
KVXCRYPT_API X509* kvxCryptGetLeafCert(STACK_OF(X509) * certs);

/* Store object handling that identifies a CRL by issuer and key identifier. */
KVXCRYPT_API int kvxCrypt_X509_STORE_CTX_get_crl_issuer(X509** out, X509_STORE_CTX* ctx, X509_CRL* crl);
KVXCRYPT_API int kvxCrypt_X509_STORE_CTX_get_crl(X509_CRL** out, X509_STORE_CTX* ctx, X509* issuer);
KVXCRYPT_API int X509_CRL_cmp1(const X509_CRL* a, const X509_CRL* b);
KVXCRYPT_API X509_OBJECT* X509_OBJECT_retrieve_match1(STACK_OF(X509_OBJECT) * objects, X509_OBJECT* object);
KVXCRYPT_API int kvxCrypt_X509_STORE_add_cert1(X509_STORE* store, X509* cert);
KVXCRYPT_API int kvxCrypt_X509_STORE_add_crl1(X509_STORE* store, X509_CRL* crl);
/* The store's final verification steps: without and with CRLs. */
KVXCRYPT_API int kvxCrypt_cert_verify(X509_STORE_CTX* ctx);
KVXCRYPT_API int kvxCrypt_cert_crl_verify(X509_STORE_CTX* ctx);

#ifdef __cplusplus
#include "KvCryptLib.h"

/* A stack of certificates that owns them. */
void kvxCryptFreeCertStack(STACK_OF(X509) * certs);
using kvx_cert_stack_ptr = kvx_ptr<STACK_OF(X509), kvxCryptFreeCertStack>;

/* The library code of a chain verification error (5001 when not listed). */
int kvxCryptVerifyErrorCode(int error);

/* 0 when the certificate issued the CRL, -1 when not. */
int X509_CRL_issuer_by(X509_CRL* crl, X509* cert, int checkName);
/* The revocation code of the certificate on the CRL, 0 when not listed. */
int X509_revoked(X509_CRL* crl, X509* cert, const ASN1_TIME** date);
#endif
