/* Certificate requests and certificates built field by field, the generic
 * sign and verify entry points, and the field writers the CRL builder shares. */
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "KvXCrypt.h"

/* Mode and key-usage bits of KvXCrypt_GenerateCertRequest. */
enum KvXCryptRequestBits {
    KVX_REQ_UNSIGNED = 0x1,
    KVX_REQ_DIGITAL_SIGNATURE = 0x80,
    KVX_REQ_KEY_ENCIPHERMENT = 0x20,
    KVX_REQ_DATA_ENCIPHERMENT = 0x10,
};

/* The authority-key-identifier value of kvxCryptSetExtension; each field may be null. */
typedef struct KvXCryptAuthorityKeyId {
    KvXCryptBlob* keyIdentifier;
    char* issuer; /* general-name text */
    char* serial; /* hex text */
} KvXCryptAuthorityKeyId;

/* ---- Requests ---- */
KVXCRYPT_API int KvXCrypt_GenerateCertRequest(KvXCryptHandle* privateKey, KvXCryptHandle* publicKey,
                                              const char* subject, const char* subjectAltName,
                                              const char* challengePassword, int mode, int keyUsage,
                                              int algorithmFlags, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CreateCertReq(KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CertReqSetSubject(KvXCryptHandle* request, const char* subject);
KVXCRYPT_API int KvXCrypt_CertReqSetPublicKey(KvXCryptHandle* request, KvXCryptHandle* key);
KVXCRYPT_API int KvXCrypt_CertReqSetSubjectAltNames(KvXCryptHandle* request, const char* subjectAltName);
KVXCRYPT_API int KvXCrypt_CertReqGetPublicKey(KvXCryptHandle* request, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CertReqGetHash(KvXCryptHandle* request, int algorithmFlags, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_CertReqSetSignature(KvXCryptHandle* request, const unsigned char* signature,
                                              int length, int algorithmFlags);
KVXCRYPT_API int KvXCrypt_CertReqGetSubject(KvXCryptHandle* request, int unused, char** out);
KVXCRYPT_API int KvXCrypt_SignObject(KvXCryptHandle* object, KvXCryptHandle* privateKey, int algorithmFlags);
KVXCRYPT_API int KvXCrypt_VerifyObject(KvXCryptHandle* object, KvXCryptHandle* publicKey, int flags);
KVXCRYPT_API X509_EXTENSION* CreateX509Extension(ASN1_OBJECT* object, const unsigned char* der, int length,
                                                 int critical);

/* ---- Certificates ---- */
KVXCRYPT_API int KvXCrypt_CreateCertificate(KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CertSetSerialNumber(KvXCryptHandle* cert, const char* serial);
KVXCRYPT_API int KvXCrypt_CertSetIssuer(KvXCryptHandle* cert, KvXCryptHandle* issuer);
KVXCRYPT_API int KvXCrypt_CertSetIssuerName(KvXCryptHandle* cert, const char* name);
KVXCRYPT_API int KvXCrypt_CertSetSubjectName(KvXCryptHandle* cert, const char* name);
KVXCRYPT_API int KvXCrypt_CertSetNotBefore(KvXCryptHandle* cert, const char* time);
KVXCRYPT_API int KvXCrypt_CertSetNotAfter(KvXCryptHandle* cert, const char* time);
KVXCRYPT_API int KvXCrypt_CertSetPublicKey(KvXCryptHandle* cert, KvXCryptHandle* publicKey);
KVXCRYPT_API int KvXCrypt_CertSetExtension(KvXCryptHandle* cert, const char* name, const void* value,
                                           int critical);
KVXCRYPT_API int KvXCrypt_CertSetOIDExtension(KvXCryptHandle* cert, const char* oid, const char* hex,
                                              int critical);
KVXCRYPT_API int KvXCrypt_CertAddExtendedKeyUsage(KvXCryptHandle* cert, const char* purpose, int critical);

/* ---- Field writers ---- */
KVXCRYPT_API int kvxCryptSetExtension(STACK_OF(X509_EXTENSION) * *list, const char* name, const void* value,
                                      int critical);
KVXCRYPT_API int kvxCryptSetExtensionByOID(STACK_OF(X509_EXTENSION) * *list, const char* oid, const char* hex,
                                           int critical);
KVXCRYPT_API int kvxCryptAddExtension(STACK_OF(X509_EXTENSION) * *list, const char* name, const char* purpose,
                                      int critical);
KVXCRYPT_API int kvxCryptSetGeneralTime(ASN1_STRING* out, const char* text);
KVXCRYPT_API int kvxCryptSetUTCTime(ASN1_STRING* out, const char* text);
/* Byte count, -1 when the capacity is too small, -2 for a bad digit. */
KVXCRYPT_API int hex2bin(const char* hex, int length, unsigned char* out, int capacity);
KVXCRYPT_API int setASN1Integer(ASN1_INTEGER* integer, const unsigned char* bytes, int length, int copy);
KVXCRYPT_API int bin2hex(const unsigned char* bytes, unsigned length, char* out, int capacity,
                         char separator);

#ifdef __cplusplus
/* Serials in hex text become at most this many bytes. */
constexpr int KVX_SERIAL_MAX_BYTES = 1024;
/* The time of a 19-character (GeneralizedTime) or 17-character (UTCTime)
 * time text into a new ASN.1 time: 0, 5045 or 5002. */
int kvxCryptTimeFromText(const char* text, ASN1_TIME** out);
/* A serial in hex text as a new INTEGER: 0, 5003, 5045 or 5002. */
int kvxCryptSerialFromHex(const char* hex, ASN1_INTEGER** out);
/* A deep copy of an extension list (OpenSSL 3 hides the lists of
 * certificates and CRLs; writers edit a copy that then replaces them); null
 * when memory runs out. */
STACK_OF(X509_EXTENSION) * kvxCryptCopyExtensions(const STACK_OF(X509_EXTENSION) * list);
/* An object id looked up before it is created, so registering the same new id
 * twice works (OpenSSL 3 refuses the second OBJ_create): its NID or NID_undef. */
int kvxCryptRegisterOid(const char* oid);
#endif
