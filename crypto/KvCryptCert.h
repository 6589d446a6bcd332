/* Reading certificates: filters and validity checks, the field accessors with
 * the library's time text, and extensions as attribute trees. */
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

/* ---- Extensions ---- */
/* The tree of the named extension (name, long name or dotted id); for
 * nsCertType, subjectKeyIdentifier, keyUsage, crlNumber and extendedKeyUsage
 * the record receives a KvXCryptBlob instead (released with KvXCryptFreeBlob). */
KVXCRYPT_API int KvXCrypt_CertGetExtension(KvXCryptHandle* cert, const char* name, int unused,
                                           KvXCryptAttributes* out, int* critical);
/* The UTF8String that forms the value of the first such extension. */
KVXCRYPT_API int KvXCrypt_CertGetUnknownExtension(KvXCryptHandle* cert, const char* name, int unused,
                                                  KvXCryptBlob* out, void* unused2);
/* The first value of the named attribute in subjectDirectoryAttributes. */
KVXCRYPT_API int KvXCrypt_CertGetSubjectDirectoryAttrs(KvXCryptHandle* cert, const char* name, int unused,
                                                       KvXCryptBlob* out);
/* Ten fixed questions (1-10) on the extensions, answered as a new string. */
KVXCRYPT_API int KvXCrypt_CertGetFXMLExtension(KvXCryptHandle* cert, int question, char** out);
KVXCRYPT_API void KvXCryptFreeAttributes(KvXCryptAttributes* attributes);
KVXCRYPT_API int kvxCryptGetExtensionValue(X509_EXTENSION* extension, KvXCryptAttributes* out, int* critical);
KVXCRYPT_API int kvxCryptGetPolicyQualifyInfo(STACK_OF(POLICYQUALINFO) * qualifiers, KvXCryptAttributes* out);
KVXCRYPT_API int GetGeneralName(STACK_OF(GENERAL_NAME) * names, KvXCryptAttributes* out);
KVXCRYPT_API int kvxCryptGetUnKnownOIDExtensionValue(X509_EXTENSION* extension, const char* name,
                                                     KvXCryptBlob* out);
KVXCRYPT_API int kvxCryptGetOCSPExtensionValue(X509_EXTENSION* extension, KvXCryptBlob* out, int* critical);
/* Copies bytes out: data null allocates length + 1 zero bytes; a caller's
 * buffer that is too short gives 5003 and is left as it was. */
KVXCRYPT_API int kvxCryptAssignBlob(KvXCryptBlob* out, const unsigned char* bytes, int length);
