/* The legacy NB certificate and NB SecUser key formats, turned into a plain
 * X.509 certificate and a PKCS#12 file. */
#pragma once

#include <stdint.h>

#include "KvXCrypt.h"

/* Tag number that accepts any element in the walker. */
#define KVX_NB_ANY_TAG 160

/* Flag bits of kvxASN1_get_object. */
#define KVX_ASN1_CONSTRUCTED 0x20
#define KVX_ASN1_INDEFINITE 0x01
#define KVX_ASN1_ERROR 0x80

KVXCRYPT_API int KvXCrypt_NBCert2X509Cert(const unsigned char* nb, int length, int extended, void** out,
                                          int* outLength);
KVXCRYPT_API int KvXCrypt_NBSecUser2PFX(const unsigned char* secUser, int length, const char* password,
                                        KvXCryptHandle* cert, int extended, void** out, int* outLength);

/* One step of the walker: 0, or -1 when the header cannot be read, the tag
 * number differs or the content runs past the remaining input. Enter (skip 0)
 * moves the cursor to the content, skip (above 0) past it. */
KVXCRYPT_API int checkNBFormat(const uint8_t** cursor, int remaining, int tag, int skip, int* contentLength);
/* The identifier and length octets at the cursor; the flag bits above. */
KVXCRYPT_API int kvxASN1_get_object(const uint8_t** cursor, uint64_t* contentLength, int* tag, int* cls,
                                    uint64_t remaining);
/* The length octets: 1, or 0 when they run out of input or do not fit. */
KVXCRYPT_API int kvxasn1_get_length(const uint8_t** cursor, int* indefinite, uint64_t* length, int remaining);
