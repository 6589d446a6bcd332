/* Decryption of CMS envelopes and OCSP checks with keys and certificates on
 * the token, through the crypto library. */
#include <cstdlib>
#include <cstring>

#include "KvCryptEnvelope.h"
#include "KvCryptOCSP.h"
#include "KvCryptOwners.h"
#include "KvCryptStore.h"
#include "KvP11Crypt.h"

namespace {

// Holds the key handle made by kvp11BorrowedKeyHandle and releases it in its destructor, so each
// return of KvXP11Crypt_XDecrypt after the declaration gives the handle back.
struct BorrowedKey {
    KvXCryptHandle* handle = nullptr;
    ~BorrowedKey() { kvp11ReleaseBorrowedKeyHandle(handle); }
};

/* The envelope text (Base64, with or without PEM frame) as bytes. */
int decodeText(const char* text, uint64_t length, KvXCryptBlob* out) {
    // Null or empty text is refused here, which lets KvP11_Decrypt pass a length of 0 for null
    // text without a test of its own.
    if (!text || length == 0) return KVX_ERR_BAD_ARGUMENT;
    return KvXCrypt_Decode(text, length, out, nullptr);
}

}  // namespace

// Decrypts with a token key that the caller has already found: the record needs a nonzero handle
// and its type data. It comes in by value and, being a parameter, outlives the local handle built
// on its address.
int KvXP11Crypt_XDecrypt(KvXP11Session* session, KvXCryptHandle* cert, const char* text, CK_ULONG length,
                         int flags, KvXCryptBlob* out, KvXP11Object key) {
    if (!session || key.handle == 0 || !key.data || !out) return KVX_ERR_BAD_ARGUMENT;
    BorrowedKey handle;
    if (int rc = kvp11BorrowedKeyHandle(session, &key, &handle.handle)) return rc;
    // Starts out empty because KvXCryptFreeBlob below runs even when decoding failed.
    KvXCryptBlob envelope{0, nullptr};
    int rc = decodeText(text, length, &envelope);
    if (rc == KVX_OK) rc = KvXCrypt_Decrypt(cert, handle.handle, envelope.data, envelope.length, flags, out);
    KvXCryptFreeBlob(&envelope);
    return rc;
}

// Finds the certificate and the private key under the same label, then decrypts the text with
// both. The outputs are written only on success, and the clear bytes then belong to the caller;
// outLength may be null.
int KvP11_Decrypt(KvXP11Session* session, const char* label, const char* text, int flags, char** out,
                  CK_ULONG* outLength) {
    if (!session || !out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle *cert = nullptr, *key = nullptr;
    int rc = KvXP11Crypt_ReadCertificate(session, label, flags, &cert);
    // Owned before the result is tested, so a handle set by a failing call is released too.
    kvx_handle_ptr certOwner(cert);
    if (rc != KVX_OK) return rc;
    rc = KvXP11Crypt_GetPrivateKey(session, label, flags, &key);
    kvx_handle_ptr keyOwner(key);
    if (rc != KVX_OK) return rc;
    KvXCryptBlob envelope{0, nullptr};
    rc = decodeText(text, text ? std::strlen(text) : 0, &envelope);
    KvXCryptBlob clear{0, nullptr};
    if (rc == KVX_OK) rc = KvXCrypt_Decrypt(cert, key, envelope.data, envelope.length, flags, &clear);
    KvXCryptFreeBlob(&envelope);
    if (rc != KVX_OK) return rc;
    *out = reinterpret_cast<char*>(clear.data);
    if (outLength) *outLength = clear.length;
    return KVX_OK;
}

// Checks the certificate given as text in subject, not as a token label, against the store. The
// requestor's certificate comes from the token; its key and the responder's certificate are
// optional and stay null when not given. The unnamed last argument has no effect.
int KvXP11Crypt_OCSPVerifyCert(KvXP11Session* session, const char* certLabel, const char* keyLabel,
                               const char* subject, const char* store, const char* responder, const char* url,
                               int) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle *requestor = nullptr, *requestorKey = nullptr, *checked = nullptr, *trust = nullptr,
                   *responderCert = nullptr;
    int rc = KvXP11Crypt_ReadCertificate(session, certLabel, 0, &requestor);
    kvx_handle_ptr requestorOwner(requestor);
    if (rc != KVX_OK) return rc;
    // Declared outside the branch so that the key lives until the OCSP call at the end;
    // responderOwner follows the same rule.
    kvx_handle_ptr keyOwner;
    if (keyLabel) {
        rc = KvXP11Crypt_GetPrivateKey(session, keyLabel, 0, &requestorKey);
        keyOwner.reset(requestorKey);
        if (rc != KVX_OK) return rc;
    }
    if (!subject) return KVX_ERR_BAD_ARGUMENT;
    rc = KvXCrypt_DecodeObject(&checked, KVX_KIND_CERT, reinterpret_cast<const unsigned char*>(subject),
                               std::strlen(subject), KVX_ENC_TEXT_INPUT, nullptr);
    kvx_handle_ptr checkedOwner(checked);
    if (rc != KVX_OK) return rc;
    rc = KvXCrypt_LoadStore(&trust, store, nullptr);
    kvx_handle_ptr trustOwner(trust);
    if (rc != KVX_OK) return rc;
    kvx_handle_ptr responderOwner;
    if (responder) {
        rc = KvXCrypt_DecodeObject(&responderCert, KVX_KIND_CERT,
                                   reinterpret_cast<const unsigned char*>(responder), std::strlen(responder),
                                   KVX_ENC_TEXT_INPUT, nullptr);
        responderOwner.reset(responderCert);
        if (rc != KVX_OK) return rc;
    }
    return KvXCrypt_OCSPVerifyCert(requestor, requestorKey, checked, trust, responderCert, url, 0, 0,
                                   nullptr);
}
