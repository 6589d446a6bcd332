/* Reading certificates: filters and validity checks, the field accessors with
 * the library's time text, and extensions as attribute trees. */
#pragma once

#include <openssl/x509.h>

#include "KvCryptName.h"
#include "KvXCrypt.h"

/* ---- Filters and validity ---- */
/* Flags of KvXCrypt_ValidateCertificateEx. */
enum KvXCryptValidateFlags {
    KVX_VALIDATE_TIME = 0x10,      /* also check the validity period now */
    KVX_VALIDATE_PREFIX = 0x80000, /* attribute values match by prefix */
};

KVXCRYPT_API int KvXCrypt_ValidateCertificate(KvXCryptHandle* cert, const char* subjectFilter, int time);
KVXCRYPT_API int KvXCrypt_ValidateCertificateEx(KvXCryptHandle* cert, const char* subjectFilter,
                                                const char* issuerFilter, int flags);
/* 0 valid, 5012 not yet valid, 5011 expired, at time (seconds since 1970; 0 now). */
KVXCRYPT_API int kvxCryptValidateCert(X509* cert, int64_t time);
/* Filter outcome: 0 every line holds, 1 a line does not, -1 malformed. */
KVXCRYPT_API int kvxCrypt_ValidateCertSubject(X509* cert, const char* filter, int flags);
KVXCRYPT_API int kvxCrypt_ValidateCertIssuer(X509* cert, const char* filter, int flags);
/* 0 when the serial number is in the ";"-separated hex list, else 1. */
KVXCRYPT_API int kvxCrypt_ValidateCertSerialNumber(X509* cert, const char* serials);
/* Hex digits (blanks around them trimmed, odd count: leading half byte) into
 * out; *count is the capacity in and the byte count out. 0 or -1. */
KVXCRYPT_API int getHexValue(const char* text, int length, unsigned char* out, int* count);

/* ---- Fields ---- */
/* Time text: YYYYMMDDhhmmss, sign, hhmm and a NUL; buffers of 20 bytes. */
#define KVX_TIME_TEXT_SIZE 20

KVXCRYPT_API int KvXCrypt_CertGetSubject(KvXCryptHandle* cert, int flags, char** out);
KVXCRYPT_API int KvXCrypt_CertGetIssuer(KvXCryptHandle* cert, int flags, char** out);
KVXCRYPT_API int KvXCrypt_CertGetNotBefore(KvXCryptHandle* cert, int unused, char* out);
KVXCRYPT_API int KvXCrypt_CertGetNotAfter(KvXCryptHandle* cert, int unused, char* out);
KVXCRYPT_API int KvXCrypt_CertGetSerialNumber(KvXCryptHandle* cert, int unused, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_CertGetVersion(KvXCryptHandle* cert, int unused, char* out);
KVXCRYPT_API int KvXCrypt_CertGetKeyUsage(KvXCryptHandle* cert, int* out);
KVXCRYPT_API int KvXCrypt_CertGetPublicKey(KvXCryptHandle* cert, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CertGetDigest(KvXCryptHandle* cert, int hashId, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_CertGetSignatureAlgorithm(KvXCryptHandle* cert, int unused, char** out);
KVXCRYPT_API int KvXCrypt_SignatureGetAlgorithm(KvXCryptHandle* signature, int unused, int signerIndex,
                                                char** out);
/* The time text of an ASN.1 UTCTime or GeneralizedTime: 0 or 5045. */
KVXCRYPT_API int kvxGetCertTimeFormat(const ASN1_TIME* time, int unused, char* out);
/* keyUsage as first byte + 256 * second byte: 0, or 5050 when absent. */
KVXCRYPT_API int kvxCryptGetCertificateKeyUsage(X509* cert, int* out);
KVXCRYPT_API uint32_t kvxhtonl(uint32_t value);
KVXCRYPT_API uint32_t kvxntohl(uint32_t value);
