/* Certificates on the token in terms of the crypto library's objects: storing,
 * reading, listing, and reading or deleting any object by label. */
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "KvCryptLib.h"
#include "KvP11Crypt.h"
#include "KvP11Lib.h"

namespace {

/* DER of an OpenSSL object into a type-data field; 5040 for an empty one. */
template <class T>
int derInto(KvXP11Bytes* target, const T* object, int (*i2d)(const T*, unsigned char**)) {
    unsigned char* der = nullptr;
    const int length = object ? i2d(object, &der) : 0;
    if (length <= 0) return KVX_ERR_DECODE_CERT;
    const bool stored = kvp11SetBytes(target, der, static_cast<CK_ULONG>(length));
    OPENSSL_free(der);
    return stored ? KVX_OK : KVX_ERR_MEMORY;
}

void setLabel(KvXP11Object* record, const char* label) {
    if (!label) return;
    std::strncpy(record->label, label, sizeof record->label - 1);
    record->labelLength = std::strlen(record->label);
}

}  // namespace

int KvXP11Crypt_HexDecode(const char* text, int length, unsigned char** out, int* outLength) {
    return KvXCrypt_HexDecode(text, length, out, outLength);
}

int KvXP11Crypt_HexEncode(const unsigned char* data, int length, char** out, int* outLength) {
    return KvXCrypt_HexEncode(data, length, out, outLength);
}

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

int KvXP11Crypt_ReadCertificate(KvXP11Session* session, const char* text, int flags, KvXCryptHandle** out) {
    if (!session || !text || !*text || !out) return KVX_ERR_BAD_ARGUMENT;
    KvXP11Object record{};
    record.type = KVP11_OBJ_CERTIFICATE;
    record.isPrivate = (flags & KVP11_FLAG_PRIVATE_CERT) ? 1 : 0;
    if (flags & KVP11_FLAG_HEX_ID) {
        unsigned char* id = nullptr;
        int idLength = 0;
        const int rc = KvXCrypt_HexDecode(text, static_cast<int>(std::strlen(text)), &id, &idLength);
        kvx_mem_ptr<unsigned char> idOwner(id);
        if (rc != KVX_OK) return rc;
        if (idLength <= 0) return KVX_ERR_BAD_ARGUMENT;
        auto* data = static_cast<KvXP11CertObject*>(kvp11NewTypeData(KVP11_OBJ_CERTIFICATE));
        if (!data) return KVX_ERR_MEMORY;
        record.data = data;
        if (!kvp11SetBytes(&data->id, id, static_cast<CK_ULONG>(idLength))) {
            KvXP11_FreeObject(&record);
            return KVX_ERR_MEMORY;
        }
    } else {
        setLabel(&record, text);
    }
    int rc = static_cast<int>(KvXP11_ReadObject(session, &record));
    if (rc == KVX_OK) {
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
    if (rc == KVX_OK) *out = reinterpret_cast<char*>(text.data);
    return rc;
}

int KvXP11Crypt_ListCerts(KvXP11Session* session, int, KvXP11Object** list, CK_ULONG* count) {
    if (!session || !list || !count) return KVX_ERR_BAD_ARGUMENT;
    KvXP11Object filter{};
    filter.type = KVP11_OBJ_CERTIFICATE;
    return static_cast<int>(KvXP11_GetObjectList(session, &filter, list, count));
}
