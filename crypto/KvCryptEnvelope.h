/* CMS EnvelopedData for recipient certificates (RSA with PKCS#1 v1.5 or OAEP,
 * EC by key agreement), opened with a key handle, also around a signature. */
#pragma once

#include <openssl/cms.h>

#include "KvXCrypt.h"

/* The envelope flags: the low byte is the content cipher id (0/5 AES-128,
 * 1 DES, 2 3DES, 6 AES-192, 7 AES-256, all CBC); this bit leaves the
 * encrypted content out of the structure. */
#define KVX_ENVELOPE_DETACHED 0x4000
/* Key-transport flags: hash id in the low nibble, OAEP for RSA recipients. */
#define KVX_TRANSPORT_OAEP 0x40

KVXCRYPT_API int KvXCrypt_Encrypt(KvXCryptHandle** recipients, int count, const unsigned char* data,
                                  uint64_t length, const unsigned char* contentKey, uint64_t contentKeyLength,
                                  int envelopeFlags, int transportFlags, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_Decrypt(KvXCryptHandle* cert, KvXCryptHandle* key, const unsigned char* envelope,
                                  uint64_t length, int unused, KvXCryptBlob* out);
/* The content-encryption key (C allocator: release with free) and OpenSSL's
 * static cipher object; the content itself stays encrypted. */
KVXCRYPT_API int KvXCrypt_ParseEnvelopedData(KvXCryptHandle* cert, KvXCryptHandle* key,
                                             const unsigned char* envelope, uint64_t length, int flags,
                                             unsigned char** contentKey, const EVP_CIPHER** cipher);
KVXCRYPT_API int KvXCrypt_SignAndEncrypt(KvXCryptHandle* signerCert, KvXCryptHandle* key,
                                         KvXCryptHandle* recipient, KvXCryptHandle* store,
                                         const unsigned char* data, uint64_t length, int flags,
                                         int algorithmFlags, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_DecryptAndVerify(KvXCryptHandle* store, KvXCryptHandle* cert, KvXCryptHandle* key,
                                           const unsigned char* envelope, uint64_t length, int unused,
                                           int verifyFlags, KvXCryptBlob* out, KvXCryptHandle** signerCert);
/* The envelope itself, or null with a CMS error queued (104 open, 103 finish). */
KVXCRYPT_API CMS_ContentInfo* kvxCrypt_CMS_encrypt(STACK_OF(X509) * recipients, const EVP_CIPHER* cipher,
                                                   const unsigned char* data, uint32_t length,
                                                   const unsigned char* contentKey, uint64_t contentKeyLength,
                                                   int flags, int transportFlags);
