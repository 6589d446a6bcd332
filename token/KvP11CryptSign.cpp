/* Signing with keys that stay on the token: the key becomes a crypto-library
 * handle for one operation and the crypto library signs with it. */
#include <cstring>

#include "KvCryptOwners.h"
#include "KvCryptPKCS7Sign.h"
#include "KvP11Crypt.h"

namespace {

/* The PKCS#7 handle as Base64 text in 64-character lines. */
int handOutPkcs7(KvXCryptHandle* p7, char** out) {
    KvXCryptBlob text{0, nullptr};
    // The Base64 buffer that the encoder puts in text passes to the caller through out, so it is
    // not released here. When encoding fails, out keeps the value it had.
    const int rc = KvXCrypt_EncodeObject(p7, KVX_KIND_PKCS7, &text, KVX_ENC_BASE64_OUTPUT, nullptr);
    if (rc == KVX_OK) *out = reinterpret_cast<char*>(text.data);
    return rc;
}

int signPkcs7(KvXCryptHandle* cert, KvXCryptHandle* key, KvXCryptHandle* store, const unsigned char* data,
              CK_ULONG length, int signFlags, int hashFlags, char** out) {
    // A null out is refused before signing, so the key is not used for a result that nobody could
    // receive.
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* p7 = nullptr;
    int rc = KvXCrypt_Sign(cert, key, store, data, length, signFlags, hashFlags, &p7);
    // The owner takes p7 before rc is looked at, so the handle is released whether signing,
    // encoding or neither fails.
    kvx_handle_ptr owner(p7);
    if (rc == KVX_OK) rc = handOutPkcs7(p7, out);
    return rc;
}

// Signs without a PKCS#7 wrapper in two steps: the raw signature goes into a blob of its own, and
// only its encoded text reaches the caller.
int pureSign(KvXCryptHandle* key, const unsigned char* data, CK_ULONG length, int flags, char** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptBlob signature{0, nullptr};
    int rc = KvXCrypt_PureSign(key, data, length, flags, &signature);
    KvXCryptBlob text{0, nullptr};
    if (rc == KVX_OK) rc = KvXCrypt_Encode(signature.data, signature.length, &text, nullptr);
    // The raw signature is only an intermediate result. It is released here after success and
    // failure alike, which works because the blob starts out as zero length and null.
    KvXCryptFreeBlob(&signature);
    if (rc == KVX_OK) *out = reinterpret_cast<char*>(text.data);
    return rc;
}

// Gives a borrowed key handle back at the end of the scope. It is filled by reference and must not
// be copied, since two copies would release the same handle twice.
struct BorrowedKey {
    KvXCryptHandle* handle = nullptr;
    ~BorrowedKey() { kvp11ReleaseBorrowedKeyHandle(handle); }
};

/* The X functions' key: the record by value, whose type data the caller keeps. */
int borrowKey(KvXP11Session* session, KvXP11Object& key, BorrowedKey& out) {
    // Nothing is looked up by label on this path, so the record must already carry a token object
    // handle and its type data.
    if (!session || key.handle == 0 || !key.data) return KVX_ERR_BAD_ARGUMENT;
    return kvp11BorrowedKeyHandle(session, &key, &out.handle);
}

}  // namespace

int KvXP11Crypt_XPureSign(KvXP11Session* session, const unsigned char* data, CK_ULONG length, int flags,
                          char** out, KvXP11Object key) {
    BorrowedKey handle;
    // A result other than zero is an error and ends the call. The destructor then still runs, on
    // whatever handle holds at that point.
    if (int rc = borrowKey(session, key, handle)) return rc;
    // The result is computed before the local goes out of scope, so the borrowed handle stays
    // valid for the whole signature.
    return pureSign(handle.handle, data, length, flags, out);
}

int KvXP11Crypt_XSignData(KvXP11Session* session, KvXCryptHandle* cert, const unsigned char* data,
                          CK_ULONG length, int signFlags, int hashFlags, KvXP11Object key, char** out) {
    BorrowedKey handle;
    if (int rc = borrowKey(session, key, handle)) return rc;
    // This form has no store argument, so the signature is made with a null store.
    return signPkcs7(cert, handle.handle, nullptr, data, length, signFlags, hashFlags, out);
}

// Certificate and private key are both looked up under the one label, and signFlags serves both
// lookups as well as the signature itself.
int KvP11_Sign(KvXP11Session* session, const char* label, KvXCryptHandle* store, const unsigned char* data,
               CK_ULONG length, int signFlags, int hashFlags, char** out) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle *cert = nullptr, *key = nullptr;
    int rc = KvXP11Crypt_ReadCertificate(session, label, signFlags, &cert);
    // Ownership is taken before the error check, so the early returns below, including a failed
    // key lookup, release the certificate.
    kvx_handle_ptr certOwner(cert);
    if (rc != KVX_OK) return rc;
    rc = KvXP11Crypt_GetPrivateKey(session, label, signFlags, &key);
    kvx_handle_ptr keyOwner(key);
    if (rc != KVX_OK) return rc;
    return signPkcs7(cert, key, store, data, length, signFlags, hashFlags, out);
}

int KvP11_PureSign(KvXP11Session* session, const char* label, const unsigned char* data, CK_ULONG length,
                   int flags, char** out) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* key = nullptr;
    int rc = KvXP11Crypt_GetPrivateKey(session, label, flags, &key);
    kvx_handle_ptr keyOwner(key);
    if (rc != KVX_OK) return rc;
    return pureSign(key, data, length, flags, out);
}

// The caller supplies both handles and keeps them: no owner is set up here, so they can be used
// for further signatures.
int KvP11_SignUpdate(KvXCryptHandle* store, KvXCryptHandle* cert, KvXCryptHandle* key,
                     const unsigned char* data, CK_ULONG length, int signFlags, int hashFlags, char** out) {
    return signPkcs7(cert, key, store, data, length, signFlags, hashFlags, out);
}

int KvP11_SignByCertString(KvXP11Session* session, const char* certText, const char* keyLabel,
                           KvXCryptHandle* store, const unsigned char* data, CK_ULONG length, int signFlags,
                           int hashFlags, char** out) {
    // The empty text is refused along with null, and the null test must come first because the
    // next one reads the first character.
    if (!session || !certText || !*certText) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle *cert = nullptr, *key = nullptr;
    int rc = KvXCrypt_DecodeObject(&cert, KVX_KIND_CERT, reinterpret_cast<const unsigned char*>(certText),
                                   std::strlen(certText), KVX_ENC_TEXT_INPUT, nullptr);
    kvx_handle_ptr certOwner(cert);
    if (rc != KVX_OK) return rc;
    // The lookup gets 0 instead of signFlags, so in this function those flags affect the signature
    // only.
    rc = KvXP11Crypt_GetPrivateKey(session, keyLabel, 0, &key);
    kvx_handle_ptr keyOwner(key);
    if (rc != KVX_OK) return rc;
    return signPkcs7(cert, key, store, data, length, signFlags, hashFlags, out);
}
