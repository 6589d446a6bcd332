/* PKCS#12 files (unpacking into keys, user and CA certificates; export in the
 * older RC2-40 / 3DES / SHA-1 MAC layout) and PKCS#8 key conversions. */
#pragma once

#include <openssl/pkcs12.h>

#include "KvXCrypt.h"

KVXCRYPT_API int KvXCrypt_P12Unpack(KvXCryptHandle* p12, const char* password, int unused);
KVXCRYPT_API int KvXCrypt_P12GetPrivateKeyCount(KvXCryptHandle* p12, int unused, int* count);
KVXCRYPT_API int KvXCrypt_P12GetPrivateKey(KvXCryptHandle* p12, int index, int unused, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_P12GetCACertificateCount(KvXCryptHandle* p12, int unused, int* count);
KVXCRYPT_API int KvXCrypt_P12GetCACertificate(KvXCryptHandle* p12, int index, int unused,
                                              KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_P12GetUserCertificateCount(KvXCryptHandle* p12, int unused, int* count);
KVXCRYPT_API int KvXCrypt_P12GetUserCertificate(KvXCryptHandle* p12, int index, int unused,
                                                KvXCryptHandle** out);
/* A new PFX in DER (KvCryptMemAlloc; release with KvCryptMemFree). */
KVXCRYPT_API int KvXCrypt_ExportPKCS12(KvXCryptHandle* key, KvXCryptHandle* cert, KvXCryptHandle** caCerts,
                                       int caCount, void** out, uint64_t* outLength, const char* password);
KVXCRYPT_API int KvXCrypt_PrivateKeyToPKCS8Info(KvXCryptHandle* key, int unused, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_PKCS8InfoToPrivateKey(KvXCryptHandle* info, int unused, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_PKCS8Encrypt(KvXCryptHandle* info, const char* password, const unsigned char* salt,
                                       int saltLength, int iterations, int unused, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_PKCS8Decrypt(KvXCryptHandle* encrypted, const char* password, int unused,
                                       KvXCryptHandle** out);
/* Sorts one list of bags into the three lists; 0 or 5093. */
KVXCRYPT_API int dump_certs_keys_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password,
                                      int passwordLength, STACK_OF(EVP_PKEY) * keys, STACK_OF(X509) * caCerts,
                                      STACK_OF(X509) * userCerts);
