/* Internals shared by the crypto library's sources: the handle check, the
 * OpenSSL error report and reason mapping, the blob writer, the hash-id table,
 * object-name aliases; the owners come from KvCryptOwners.h. Not exported. */
#pragma once

#include <openssl/evp.h>
#include <openssl/safestack.h>

#include <cstddef>
#include <memory>

#include "CodeTable.h"
#include "KvCryptOwners.h"
#include "KvXCrypt.h"
#include "kvlog.h"

/* ---- Handle check ----
 * 0, or 5005 with "<name> %X is NULL" / 5006 with "<name> %X type mismatch" at
 * the debug level, the expected kind as the number. Use the macro:
 *   if (int rc = KVX_HANDLE_CHECK(hKey, KVX_KIND_SYMKEY, "hKey")) return rc; */
int kvxCryptCheckHandleAt(const KvXCryptHandle* handle, int kind, const char* name, const char* file,
                          int line, const char* function);
#define KVX_HANDLE_CHECK(handle, kind, name) \
    kvxCryptCheckHandleAt((handle), (kind), (name), KVLOG_SOURCE, __LINE__, __func__)

/* ---- OpenSSL errors ----
 * Logs every queued OpenSSL error with the prefix "source line function step"
 * and empties the queue. Read a reason first when you map it to a code. */
void kvxCryptOpenSSLErrorAt(const char* file, int line, const char* function, const char* step);
#define KVX_OPENSSL_ERROR(step) kvxCryptOpenSSLErrorAt(KVLOG_SOURCE, __LINE__, __func__, (step))

/* Reason of the oldest queued error in the numbering the library's tables use:
 * OpenSSL 3's common reasons (malloc failure, null parameter, ...) become their
 * old numbers (65, 67, ...) so one table serves both. 0 when the queue is empty. */
int kvxCryptErrorReason();
/* A failure inside another OpenSSL library, as the older interface numbered it. */
constexpr int KVX_REASON_BN_LIB = 3;
constexpr int KVX_REASON_EVP_LIB = 6;
constexpr int KVX_REASON_EC_LIB = 16;
constexpr int KVX_REASON_NESTED_ASN1_ERROR = 58;
constexpr int KVX_REASON_MISSING_ASN1_EOS = 63;
constexpr int KVX_REASON_MALLOC_FAILURE = 65;
constexpr int KVX_REASON_SHOULD_NOT_HAVE_BEEN_CALLED = 66;
constexpr int KVX_REASON_PASSED_NULL_PARAMETER = 67;
constexpr int KVX_REASON_INTERNAL_ERROR = 68;
constexpr int KVX_REASON_DISABLED = 69;

/* One row of an operation's table from OpenSSL reasons to library codes. */
using KvxReasonCode = KalmoraCodeRow<int>;
/* The code for the oldest queued reason, or fallback; reads before the report. */
template <std::size_t N>
int kvxCryptReasonToCode(const KvxReasonCode (&rows)[N], int fallback) {
    return kalmoraCodeFor(rows, kvxCryptErrorReason(), fallback);
}

/* ---- Blobs ----
 * Hands bytes out under the blob rules: data null allocates length + 1 zero
 * bytes (so text ends with a NUL); a caller's buffer that is too small gets the
 * needed length and 5003. */
int kvxCryptBlobPut(KvXCryptBlob* out, const unsigned char* data, std::size_t length);
/* Where a result of size bytes goes: the caller's buffer, or a new zero-filled
 * one of size + extra bytes held in *allocated until kvxCryptBlobCommit.
 * 0, 5003 (needed length written back) or 5002. */
int kvxCryptBlobReserve(KvXCryptBlob* out, std::size_t size, std::size_t extra,
                        kvx_mem_ptr<unsigned char>* allocated, unsigned char** buffer);
/* Hands a written result out: a new buffer becomes the blob's data. */
void kvxCryptBlobCommit(KvXCryptBlob* out, kvx_mem_ptr<unsigned char>* allocated, std::size_t length);
/* Refuses lengths that the int-sized OpenSSL calls cannot take (5005). */
inline bool kvxCryptFitsInt(uint64_t length) {
    return length <= 0x7FFFFFFFu;
}

/* ---- Hash ids ---- */
struct KvxHashInfo {
    unsigned id;
    const char* name;    /* EVP digest name */
    int rsaSignatureNid; /* signature algorithm for an RSA key */
    int ecSignatureNid;  /* for an EC key (type 408) */
};
/* The row for hashId & 0xF, or null for the refused ids 7-10 and 12-15. */
const KvxHashInfo* kvxCryptHashInfo(unsigned hashId);
/* The digest of hashId & 0xF, or null when refused or not available. */
const EVP_MD* kvxCryptHashDigest(unsigned hashId);

/* ---- Object names ----
 * The library's names for objects OpenSSL 3 also knows under its own names
 * ("Email" and "E" for emailAddress, ...). */
int kvxCryptTxt2Nid(const char* text);
const char* kvxCryptNid2Sn(int nid);
const char* kvxCryptNid2Ln(int nid);

/* ---- Coder internals ---- */
/* Base64 in 64-character lines, each ended by LF; *text null allocates. */
int kvbase64_encode(const unsigned char* data, int length, char** text, int* textLength);
/* Base64 text (CR and LF skipped, a blank read as '+') to bytes; *data null allocates. */
int kvbase64_decode(const char* text, int length, unsigned char** data, int* dataLength);

/* ---- Object internals ---- */
/* The private keys of an unpacked PKCS#12. */
DEFINE_STACK_OF(EVP_PKEY)

/* Frees the three stacks with their entries, then the record; null is ignored. */
void kvxCryptFreeP12List(KvXCryptP12List* list);
/* The key kinds' encode and decode slots (kinds 6 and 7): the token layer's key tables reuse
 * them beside its own free slot. */
extern "C" {
int kvxCrypt_ASN1_DecodePrivateKey(KvXCryptHandle** out, const unsigned char* data, uint64_t length,
                                   int flags, const char* password);
int kvxCrypt_ASN1_EncodePrivateKey(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* password);
int kvxCrypt_ASN1_DecodePublicKey(KvXCryptHandle** out, const unsigned char* data, uint64_t length, int flags,
                                  const char*);
int kvxCrypt_ASN1_EncodePublicKey(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour);
}
/* Re-initialises a cipher context but keeps its cipher and application data,
 * and allows key-wrap ciphers again. */
int EVP_ResetContext(EVP_CIPHER_CTX* context);

/* ---- Key derivation internals (0, 5001, 5002 or 5005) ---- */
int PKCS5_PBKDF1_gen_keyiv(const EVP_MD* digest, const char* password, int passwordLength,
                           const unsigned char* salt, int saltLength, int iterations, unsigned char* key,
                           int keyLength, unsigned char* iv, int ivLength);
int PKCS5_PBKDF2_gen_keyiv(const char* password, int passwordLength, const unsigned char* salt,
                           int saltLength, int iterations, unsigned char* key, int keyLength,
                           unsigned char* iv, int ivLength);
