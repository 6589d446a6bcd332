/* Certificate revocation lists: built, sorted, searched and read back. */
#pragma once

#include <openssl/x509.h>

#include "KvXCrypt.h"

/* ---- Building ---- */
KVXCRYPT_API int KvXCrypt_CreateCRL(KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CRLSetIssuer(KvXCryptHandle* crl, KvXCryptHandle* issuer);
KVXCRYPT_API int KvXCrypt_CRLSetIssuerName(KvXCryptHandle* crl, const char* name);
KVXCRYPT_API int KvXCrypt_CRLSetLastUpdate(KvXCryptHandle* crl, const char* time);
KVXCRYPT_API int KvXCrypt_CRLSetNextUpdate(KvXCryptHandle* crl, const char* time);
/* reason: 0 none, 5020-5026 and 5028 their CRLReason, another positive value the number itself. */
KVXCRYPT_API int KvXCrypt_CRLAddRevoked(KvXCryptHandle* crl, const char* serial, const char* time,
                                        int reason);
KVXCRYPT_API int KvXCrypt_CRLAddCertRevoked(KvXCryptHandle* crl, KvXCryptHandle* cert, const char* time,
                                            int reason);
KVXCRYPT_API int KvXCrypt_CRLSetExtension(KvXCryptHandle* crl, const char* name, const void* value,
                                          int critical);
KVXCRYPT_API int KvXCrypt_CRLSortRevoked(KvXCryptHandle* crl);

/* ---- Reading; time buffers hold 20 bytes ---- */
KVXCRYPT_API int KvXCrypt_CRLGetIssuer(KvXCryptHandle* crl, int reserved, char** out);
KVXCRYPT_API int KvXCrypt_CRLGetLastUpdate(KvXCryptHandle* crl, int reserved, char* time);
KVXCRYPT_API int KvXCrypt_CRLGetNextUpdate(KvXCryptHandle* crl, int reserved, char* time);
KVXCRYPT_API int KvXCrypt_CRLGetRevokedCount(KvXCryptHandle* crl, int* count);
KVXCRYPT_API int KvXCrypt_CRLGetRevokedInfo(KvXCryptHandle* crl, int index, KvXCryptBlob* serial, char* time,
                                            int* reason);
KVXCRYPT_API int KvXCrypt_CRLGetCertRevoked(KvXCryptHandle* crl, KvXCryptHandle* cert, char* time,
                                            int* reason, int reserved);
KVXCRYPT_API int KvXCrypt_CRLGetRevoked(KvXCryptHandle* crl, const char* serial, char* time, int* reason,
                                        int reserved);
/* The first CRL extension with the identifier (name or dotted) as a tree. */
KVXCRYPT_API int KvXCrypt_CRLGetExtension(KvXCryptHandle* crl, const char* name, int reserved,
                                          KvXCryptAttributes* out, int* critical);
/* Three questions on a CRL text: 1 authority key id, 2 issuer alternative names, 3 CRL number. */
KVXCRYPT_API int KvCrypt_CRLGetExtension(const char* crl, int question, char** out);

KVXCRYPT_API int kvxCrypt_CRLAddRevoked(X509_CRL* crl, const ASN1_INTEGER* serial, const char* time,
                                        int reason);
KVXCRYPT_API int kvxcrypt_CRLRevoked(X509_CRL* crl, const ASN1_INTEGER* serial, char* time, int* reason);
KVXCRYPT_API int kvx_X509_REVOKED_cmp(const X509_REVOKED* const* a, const X509_REVOKED* const* b);
