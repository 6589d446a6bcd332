/* Certificates on the token in terms of the crypto library's objects: storing,
 * reading, listing, and reading or deleting any object by label. */
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvCryptCert.h"
#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptPKCS7Verify.h"
#include "KvP11Crypt.h"
#include "KvP11Lib.h"

namespace {

/* DER of an OpenSSL object into a type-data field; 5040 for an empty one. */
template <class T>
int derInto(KvXP11Bytes* target, const T* object, int (*i2d)(const T*, unsigned char**)) {
    // With der null, i2d allocates the buffer itself, so it must go back through OPENSSL_free. A
    // null object gives length 0 and takes the same error exit as a failed encoding.
    unsigned char* der = nullptr;
    const int length = object ? i2d(object, &der) : 0;
    if (length <= 0) return KVX_ERR_DECODE_CERT;
    const bool stored = kvp11SetBytes(target, der, static_cast<CK_ULONG>(length));
    OPENSSL_free(der);
    return stored ? KVX_OK : KVX_ERR_MEMORY;
}

// Stores at most sizeof label - 1 characters and measures the length afterwards, so labelLength
// fits a label that was cut. strncpy puts no terminator after a cut label; the last byte must
// already be zero, so the record has to be cleared first. A null label changes nothing.
void setLabel(KvXP11Object* record, const char* label) {
    if (!label) return;
    std::strncpy(record->label, label, sizeof record->label - 1);
    record->labelLength = std::strlen(record->label);
}

}  // namespace

// Replaces id with the decoded bytes, or leaves it alone on an error. text must not be null. Text
// that decodes to nothing is refused, so KVX_OK means there is at least one byte to search by.
int kvp11HexId(const char* text, std::vector<unsigned char>& id) {
    unsigned char* bytes = nullptr;
    int length = 0;
    const int rc = KvXCrypt_HexDecode(text, static_cast<int>(std::strlen(text)), &bytes, &length);
    kvx_mem_ptr<unsigned char> owned(bytes);
    if (rc != KVX_OK) return rc;
    if (length <= 0) return KVX_ERR_BAD_ARGUMENT;
    id.assign(bytes, bytes + length);
    return KVX_OK;
}

int KvXP11Crypt_HexDecode(const char* text, int length, unsigned char** out, int* outLength) {
    return KvXCrypt_HexDecode(text, length, out, outLength);
}

int KvXP11Crypt_HexEncode(const unsigned char* data, int length, char** out, int* outLength) {
    return KvXCrypt_HexEncode(data, length, out, outLength);
}

// Clears out before setting the search fields, so pointers it still holds are lost, not freed:
// pass a fresh record or one already given to KvXP11_FreeObject. The unnamed argument is ignored.
int KvXP11Crypt_ReadObject(KvXP11Session* session, const char* label, int type, int isPrivate, int,
                           KvXP11Object* out) {
    if (!session || !out) return KVX_ERR_BAD_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    setLabel(out, label);
    out->isPrivate = static_cast<CK_BBOOL>(isPrivate);
    out->type = static_cast<CK_ULONG>(type);
    return static_cast<int>(KvXP11_ReadObject(session, out));
}

int KvXP11Crypt_DeleteObject(KvXP11Session* session, const char* label, int type, int isPrivate, int flags) {
    return KvXP11Crypt_DeleteObjectEx(session, label, 0, type, isPrivate, flags);
}

// Label and handle both go into one search record. With KVP11_FLAG_HEX_ID the label is hex and its
// decoded bytes fill the label field; a null label leaves that field empty.
int KvXP11Crypt_DeleteObjectEx(KvXP11Session* session, const char* label, CK_OBJECT_HANDLE handle, int type,
                               int isPrivate, int flags) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    KvXP11Object record{};
    if (label && (flags & KVP11_FLAG_HEX_ID)) {
        unsigned char* bytes = nullptr;
        int length = 0;
        const int rc = KvXCrypt_HexDecode(label, static_cast<int>(std::strlen(label)), &bytes, &length);
        kvx_mem_ptr<unsigned char> owner(bytes);
        if (rc != KVX_OK) return KVX_ERR_BAD_HEX;
        // A label the record cannot hold names no object the layer could write.
        if (length < 0 || static_cast<size_t>(length) >= sizeof record.label) return KVX_ERR_BAD_ARGUMENT;
        // Decoded bytes may include zeros, so the length is recorded, not measured: 0a00ff gives
        // labelLength 3, where strlen would stop at 1. The strict bound above leaves a zero byte
        // after the longest accepted value.
        std::memcpy(record.label, bytes, static_cast<size_t>(length));
        record.labelLength = static_cast<CK_ULONG>(length);
    } else {
        setLabel(&record, label);
    }
    record.handle = handle;
    record.type = static_cast<CK_ULONG>(type);
    record.isPrivate = static_cast<CK_BBOOL>(isPrivate);
    return static_cast<int>(KvXP11_DeleteObject(session, &record));
}

// Collects subject, issuer, serial number, value and optional ID in a record, then writes it. Once
// the type data exists, each step runs only while rc is KVX_OK, and control always reaches the
// cleanup at the end. A trailer must hold at least 8 bytes.
int KvXP11Crypt_WriteCertificate(KvXP11Session* session, KvXCryptHandle* cert, const char* label,
                                 const char* id, const unsigned char* trailer, int flags) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    X509* x509 = static_cast<X509*>(cert->object);
    KvXP11Object record{};
    setLabel(&record, label);
    record.type = KVP11_OBJ_CERTIFICATE;
    auto* data = static_cast<KvXP11CertObject*>(kvp11NewTypeData(KVP11_OBJ_CERTIFICATE));
    if (!data) return KVX_ERR_MEMORY;
    // Attached at once, so that the one KvXP11_FreeObject call below covers the type data on
    // failure as well as on success.
    record.data = data;
    int rc = derInto<X509_NAME>(&data->subject, X509_get_subject_name(x509), i2d_X509_NAME);
    if (rc == KVX_OK) rc = derInto<X509_NAME>(&data->issuer, X509_get_issuer_name(x509), i2d_X509_NAME);
    if (rc == KVX_OK)
        rc = derInto<ASN1_INTEGER>(&data->serialNumber, X509_get0_serialNumber(x509), i2d_ASN1_INTEGER);
    KvXCryptBlob der{0, nullptr};
    if (rc == KVX_OK) rc = KvXCrypt_EncodeObject(cert, KVX_KIND_CERT, &der, 0, nullptr);
    if (rc == KVX_OK) {
        // The value is the certificate, followed by the trailer when one is given.
        const CK_ULONG length = der.length + (trailer ? 8 : 0);
        // A 900-byte certificate takes 908 bytes here with a trailer and 900 without. The length
        // field is set only after the copy, so it is not set when the allocation fails.
        data->value.data = static_cast<unsigned char*>(std::malloc(length));
        if (!data->value.data) {
            rc = KVX_ERR_MEMORY;
        } else {
            std::memcpy(data->value.data, der.data, der.length);
            if (trailer) std::memcpy(data->value.data + der.length, trailer, 8);
            data->value.length = length;
        }
    }
    KvXCryptFreeBlob(&der);
    // The ID is stored as the characters of the text, without hex decoding or the closing zero. An
    // ID written as "AB" is therefore found by KvXP11Crypt_ReadCertificate with the hex text 4142.
    // A null or empty id leaves the field unset.
    if (rc == KVX_OK && id && *id && !kvp11SetBytes(&data->id, id, std::strlen(id))) rc = KVX_ERR_MEMORY;
    if (rc == KVX_OK) rc = static_cast<int>(KvXP11_WriteObject(session, &record, flags));
    KvXP11_FreeObject(&record);
    return rc;
}

int KvP11_WriteX509Cert(KvXP11Session* session, const char* text, const char* label, const char* id,
                        int flags) {
    if (!session || !text || !*text) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* cert = nullptr;
    int rc = KvXCrypt_DecodeObject(&cert, KVX_KIND_CERT, reinterpret_cast<const unsigned char*>(text),
                                   std::strlen(text), KVX_ENC_TEXT_INPUT, nullptr);
    kvx_handle_ptr owner(cert);
    if (rc != KVX_OK) return rc;
    return KvXP11Crypt_WriteCertificate(session, cert, label, id, nullptr, flags);
}

// Looks up by label, or by ID when KVP11_FLAG_HEX_ID makes text the hex of the ID. An ID search
// leaves the label empty and a label search leaves the type data null, so the record carries one
// criterion at a time.
int KvXP11Crypt_ReadCertificate(KvXP11Session* session, const char* text, int flags, KvXCryptHandle** out) {
    if (!session || !text || !*text || !out) return KVX_ERR_BAD_ARGUMENT;
    KvXP11Object record{};
    record.type = KVP11_OBJ_CERTIFICATE;
    record.isPrivate = (flags & KVP11_FLAG_PRIVATE_CERT) ? 1 : 0;
    if (flags & KVP11_FLAG_HEX_ID) {
        std::vector<unsigned char> id;
        if (int rc = kvp11HexId(text, id)) return rc;
        auto* data = static_cast<KvXP11CertObject*>(kvp11NewTypeData(KVP11_OBJ_CERTIFICATE));
        if (!data) return KVX_ERR_MEMORY;
        record.data = data;
        if (!kvp11SetBytes(&data->id, id.data(), static_cast<CK_ULONG>(id.size()))) {
            KvXP11_FreeObject(&record);
            return KVX_ERR_MEMORY;
        }
    } else {
        setLabel(&record, text);
    }
    int rc = static_cast<int>(KvXP11_ReadObject(session, &record));
    if (rc == KVX_OK) {
        // After a label search this relies on a successful read having filled in record.data,
        // which started null. The length covers the whole stored value, including a trailer if one
        // was written. Decoding must come before the record is freed, since value lives inside it.
        const KvXP11Bytes& value = static_cast<KvXP11CertObject*>(record.data)->value;
        rc = KvXCrypt_DecodeObject(out, KVX_KIND_CERT, value.data, value.length, 0, nullptr);
    }
    KvXP11_FreeObject(&record);
    return rc;
}

int KvP11_ReadCertificate(KvXP11Session* session, const char* label, int flags, char** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* cert = nullptr;
    int rc = KvXP11Crypt_ReadCertificate(session, label, flags, &cert);
    kvx_handle_ptr owner(cert);
    if (rc != KVX_OK) return rc;
    KvXCryptBlob text{0, nullptr};
    rc = KvXCrypt_EncodeObject(cert, KVX_KIND_CERT, &text, KVX_ENC_BASE64_OUTPUT, nullptr);
    // The encoded buffer itself passes to the caller, which is why text is not freed here.
    if (rc == KVX_OK) *out = reinterpret_cast<char*>(text.data);
    return rc;
}

// Only the type is set in the filter. The caller must release the list, as ListOwner does.
int KvXP11Crypt_ListCerts(KvXP11Session* session, int, KvXP11Object** list, CK_ULONG* count) {
    if (!session || !list || !count) return KVX_ERR_BAD_ARGUMENT;
    KvXP11Object filter{};
    filter.type = KVP11_OBJ_CERTIFICATE;
    return static_cast<int>(KvXP11_GetObjectList(session, &filter, list, count));
}

namespace {

/* A certificate handle from certificate text, else the user certificate of
 * PKCS#7 text. */
int certificateFromText(const char* text, kvx_handle_ptr* out) {
    // The error of the first attempt is dropped, so for text that is neither form the returned
    // code comes from the PKCS#7 attempt. out is set only on success, and the certificate handle
    // lives on in it after the PKCS#7 handle is freed.
    KvXCryptHandle* cert = nullptr;
    const uint64_t length = std::strlen(text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (KvXCrypt_DecodeObject(&cert, KVX_KIND_CERT, bytes, length, KVX_ENC_TEXT_INPUT, nullptr) == KVX_OK) {
        out->reset(cert);
        return KVX_OK;
    }
    KvXCryptHandle* p7 = nullptr;
    int rc = KvXCrypt_DecodeObject(&p7, KVX_KIND_PKCS7, bytes, length, KVX_ENC_TEXT_INPUT, nullptr);
    kvx_handle_ptr p7Owner(p7);
    if (rc == KVX_OK) rc = KvXCrypt_PKCS7GetUserCertificate(p7, &cert);
    if (rc == KVX_OK) out->reset(cert);
    return rc;
}

/* The public key of a certificate handle. */
int publicKeyOf(KvXCryptHandle* cert, kvx_handle_ptr* out) {
    // out is reset on failure too, so a key it held before does not survive the call.
    KvXCryptHandle* key = nullptr;
    const int rc = KvXCrypt_CertGetPublicKey(cert, &key);
    out->reset(key);
    return rc;
}

/* The certificate of a listed record as a handle; null when it does not decode. */
kvx_handle_ptr listedCertificate(const KvXP11Object& record) {
    const auto* data = static_cast<const KvXP11CertObject*>(record.data);
    KvXCryptHandle* cert = nullptr;
    if (!data || !data->value.data ||
        KvXCrypt_DecodeObject(&cert, KVX_KIND_CERT, data->value.data, data->value.length, 0, nullptr) !=
            KVX_OK)
        return nullptr;
    return kvx_handle_ptr(cert);
}

// Releases an object list on whichever return is taken. The listing calls fill list and count
// through their addresses, and the two must stay a matching pair. Do not copy it: both copies
// would release the same list.
struct ListOwner {
    KvXP11Object* list = nullptr;
    CK_ULONG count = 0;
    ~ListOwner() { KvXP11_ReleaseObjectList(list, count); }
};

constexpr int kNoTokenCertificate = 5010;

}  // namespace

// Accepts PKCS#7 text only; certificateFromText is the one that also takes a bare certificate.
int KvP11_WriteP7Cert(KvXP11Session* session, const char* text, const char* label, const char* id,
                      int flags) {
    if (!session || !text || !*text) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle *p7 = nullptr, *cert = nullptr;
    int rc = KvXCrypt_DecodeObject(&p7, KVX_KIND_PKCS7, reinterpret_cast<const unsigned char*>(text),
                                   std::strlen(text), KVX_ENC_TEXT_INPUT, nullptr);
    kvx_handle_ptr p7Owner(p7);
    if (rc == KVX_OK) rc = KvXCrypt_PKCS7GetUserCertificate(p7, &cert);
    kvx_handle_ptr certOwner(cert);
    if (rc != KVX_OK) return rc;
    return KvXP11Crypt_WriteCertificate(session, cert, label, id, nullptr, flags);
}

// Stores a certificate beside its key: its public key is compared with the public keys on the
// token, and the first match supplies the label and ID. KVP11_RTN_OBJECT_NOT_EXIST means the token
// lists no public key at all; if there are keys but none fits, the code of the last one tried is
// returned.
int KvP11_AcceptCert(KvXP11Session* session, const char* text, const unsigned char* trailer, int flags) {
    if (!session || !text || !*text) return KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr cert, certKey;
    int rc = certificateFromText(text, &cert);
    if (rc == KVX_OK) rc = publicKeyOf(cert.get(), &certKey);
    if (rc != KVX_OK) return rc;
    KvXP11Object filter{};
    filter.type = KVP11_OBJ_PUBLIC_KEY;
    ListOwner keys;
    rc = static_cast<int>(KvXP11_GetObjectList(session, &filter, &keys.list, &keys.count));
    if (rc != KVX_OK) return rc;
    if (keys.count == 0) return KVP11_RTN_OBJECT_NOT_EXIST;
    for (CK_ULONG i = 0; i < keys.count; ++i) {
        KvXCryptHandle* tokenKey = nullptr;
        rc = KvXP11Crypt_GetPublicKey(session, keys.list[i].label, 0, &tokenKey);
        kvx_handle_ptr tokenOwner(tokenKey);
        if (rc == KVX_OK) rc = KvXCrypt_CheckKeyPair(certKey.get(), tokenKey);
        if (rc != KVX_OK) continue;
        // The ID goes as text, so it ends at its first zero byte.
        const auto* key = static_cast<const KvXP11PublicKeyObject*>(keys.list[i].data);
        std::string id;
        if (key && key->id.data) id.assign(reinterpret_cast<const char*>(key->id.data), key->id.length);
        return KvXP11Crypt_WriteCertificate(session, cert.get(), keys.list[i].label, id.c_str(), trailer,
                                            flags);
    }
    return rc;
}

// Deletes a certificate together with its key pair. The match is made on public keys, not on
// certificate bytes, so a token certificate over the same key matches even if its other fields
// differ. The first match ends the search.
int KvXP11Crypt_DeleteCertificate(KvXP11Session* session, const char* text, int flags) {
    if (!session || !text || !*text) return KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr cert, certKey;
    int rc = certificateFromText(text, &cert);
    if (rc == KVX_OK) rc = publicKeyOf(cert.get(), &certKey);
    if (rc != KVX_OK) return rc;
    ListOwner certs;
    rc = KvXP11Crypt_ListCerts(session, 0, &certs.list, &certs.count);
    if (rc != KVX_OK) return rc;
    for (CK_ULONG i = 0; i < certs.count; ++i) {
        const char* label = certs.list[i].label;
        KvXCryptHandle* tokenCert = nullptr;
        if (KvXP11Crypt_ReadCertificate(session, label, 0, &tokenCert) != KVX_OK) continue;
        kvx_handle_ptr tokenCertOwner(tokenCert), tokenKey;
        if (publicKeyOf(tokenCert, &tokenKey) != KVX_OK ||
            KvXCrypt_CheckKeyPair(certKey.get(), tokenKey.get()))
            continue;
        // The keys are looked up under the certificate's label, the one KvP11_AcceptCert gives
        // both. Their results are dropped, so a missing key object does not keep the certificate
        // from being deleted, and the returned code speaks for the certificate alone.
        KvXP11Crypt_DeleteObject(session, label, KVP11_OBJ_PRIVATE_KEY, 1, flags);
        KvXP11Crypt_DeleteObject(session, label, KVP11_OBJ_PUBLIC_KEY, 0, flags);
        return KvXP11Crypt_DeleteObject(session, label, KVP11_OBJ_CERTIFICATE, 0, flags);
    }
    return kNoTokenCertificate;
}

// Picks the certificate that expires last among those with the wanted usage. *index is a position
// in the returned list, or -1. The list belongs to the caller and needs releasing even when
// nothing was chosen.
int KvXP11Crypt_GetCertByKeyUsage(KvXP11Session* session, int, int keyUsage, int* index, KvXP11Object** list,
                                  CK_ULONG* count) {
    if (!session || !index || !list || !count) return KVX_ERR_BAD_ARGUMENT;
    *index = -1;
    int rc = KvXP11Crypt_ListCerts(session, 0, list, count);
    if (rc != KVX_OK) return rc;
    if (*count == 0) return kNoTokenCertificate;
    // best points into the X509 held by bestCert, which is kept only so that this time stays
    // readable. Moving the owner does not move the X509.
    const ASN1_TIME* best = nullptr;
    kvx_handle_ptr bestCert;
    for (CK_ULONG i = 0; i < *count; ++i) {
        kvx_handle_ptr cert = listedCertificate((*list)[i]);
        if (!cert) {
            rc = KVX_ERR_DECODE_CERT;
            continue;
        }
        int usage = 0;
        rc = KvXCrypt_CertGetKeyUsage(cert.get(), &usage);
        // All wanted bits must be present: for keyUsage 6, a usage of 7 passes, while 4 & 6 gives
        // 4 and is skipped. A keyUsage of 0 accepts any certificate whose usage can be read.
        if (rc != KVX_OK || (usage & keyUsage) != keyUsage) continue;
        // Compared as instants, whatever zone each certificate wrote its time in
        // (the notAfter texts carry local times with their offsets); only a
        // strictly later one replaces the best.
        const ASN1_TIME* notAfter = X509_get0_notAfter(static_cast<X509*>(cert->object));
        if (!best || ASN1_TIME_compare(notAfter, best) > 0) {
            best = notAfter;
            bestCert = std::move(cert);
            *index = static_cast<int>(i);
        }
    }
    return *index >= 0 ? KVX_OK : rc;
}

// Walks a list taken before the first deletion, so removing objects does not disturb the loop.
// KvXP11Crypt_DeleteCertificate does the removal and takes the key pair under the same label too.
// Certificates that do not decode stay, and a failed deletion neither stops the loop nor changes
// the KVX_OK result.
int KvP11_DeleteExpiredCertificate(KvXP11Session* session, int) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    ListOwner certs;
    const int rc = KvXP11Crypt_ListCerts(session, 0, &certs.list, &certs.count);
    if (rc != KVX_OK) return rc;
    for (CK_ULONG i = 0; i < certs.count; ++i) {
        kvx_handle_ptr cert = listedCertificate(certs.list[i]);
        // Only the expired code selects a certificate; one that fails the check in another way is
        // kept.
        if (!cert || KvXCrypt_ValidateCertificateEx(cert.get(), nullptr, nullptr, KVX_VALIDATE_TIME) !=
                         KVX_ERR_CERT_EXPIRED)
            continue;
        KvXCryptBlob text{0, nullptr};
        if (KvXCrypt_EncodeObject(cert.get(), KVX_KIND_CERT, &text, KVX_ENC_BASE64_OUTPUT, nullptr) != KVX_OK)
            continue;
        KvXP11Crypt_DeleteCertificate(session, reinterpret_cast<const char*>(text.data), 0);
        KvXCryptFreeBlob(&text);
    }
    return KVX_OK;
}
