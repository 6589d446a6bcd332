// The holder's kind and identity in a government certificate: attributes under
// 2.16.886.1.100.2 of the subject-directory-attributes extension.
#include <cstring>
#include <string_view>

#include "CodeTable.h"
#include "KvCryptCert.h"
#include "KvCryptOwners.h"
#include "KvXGPKICrypt.h"

namespace {

constexpr const char* kCertTypeOid = "2.16.886.1.100.2.1";
constexpr const char* kCardRankOid = "2.16.886.1.100.2.2";
constexpr const char* kTailOfCitizenIdOid = "2.16.886.1.100.2.51";
constexpr const char* kOrganizationIdOid = "2.16.886.1.100.2.101";
constexpr const char* kEntityOid = "2.16.886.1.100.2.102";
// Lies outside the table's 101 to 118, so a holder kind that is not listed can't be confused with
// one that is.
constexpr int32_t kOtherType = 70;

constexpr KalmoraCodeRow<std::string_view> kCertTypes[] = {
    {"2.16.886.1.100.3.1.1", 101},     {"2.16.886.1.100.3.2.1.1", 102},   {"2.16.886.1.100.3.2.1.2", 103},
    {"2.16.886.1.100.3.2.11", 104},    {"2.16.886.1.100.3.2.2.1.1", 105}, {"2.16.886.1.100.3.2.2.2.1", 106},
    {"2.16.886.1.100.3.2.2.2.2", 107}, {"2.16.886.1.100.3.2.3.1", 108},   {"2.16.886.1.100.3.2.3.3.1", 109},
    {"2.16.886.1.100.3.3.1", 110},     {"2.16.886.1.100.3.1.7", 111},     {"2.16.886.1.100.3.2.21", 112},
    {"2.16.886.1.100.3.2.3.4", 113},   {"2.16.886.1.100.3.2.49", 114},    {"2.16.886.1.100.3.1.9", 115},
    {"2.16.886.1.100.3.2.2.1.3", 116}, {"2.16.886.1.100.3.2.3.3.2", 117}, {"2.16.886.1.100.3.2.2.3", 118},
};

// The attribute's value bytes (an object id as its dotted text, which ends at its first NUL).
int readAttribute(const char* cert, const char* oid, KvXCryptBlob* value) {
    if (cert == nullptr || *cert == '\0') return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* handle = nullptr;
    int rc = KvXCrypt_DecodeObject(&handle, KVX_KIND_CERT, reinterpret_cast<const unsigned char*>(cert),
                                   std::strlen(cert), KVX_ENC_TEXT_INPUT, nullptr);
    // Ownership is taken before rc is looked at, so a handle that was set on a failing path is
    // released too.
    kvx_handle_ptr owner(handle);
    if (rc != 0) return rc;
    return KvXCrypt_CertGetSubjectDirectoryAttrs(handle, oid, 0, value);
}

std::string_view valueText(const KvXCryptBlob& value) {
    const char* bytes = reinterpret_cast<const char*>(value.data);
    // The blob's length bounds the search for a NUL, as a value need not contain one. Six bytes
    // "ab\0xyz" give "ab"; four bytes "1234" give all four.
    return std::string_view(bytes, strnlen(bytes, value.length));
}

// The text comes from the library's allocator and belongs to the caller. When the attribute can't
// be read, *out is not touched, so callers set it to null beforehand.
int attributeText(const char* cert, const char* oid, char** out) {
    if (out == nullptr) return KVX_ERR_BAD_ARGUMENT;
    // Starts empty because the free below also runs when readAttribute returned before filling it.
    KvXCryptBlob value = {0, nullptr};
    int rc = readAttribute(cert, oid, &value);
    if (rc == 0) {
        const std::string_view text = valueText(value);
        *out = static_cast<char*>(KvCryptMemAlloc(text.size() + 1));
        if (*out == nullptr)
            rc = KVX_ERR_MEMORY;
        else
            std::memcpy(*out, text.data(), text.size());
    }
    KvXCryptFreeBlob(&value);
    return rc;
}

}  // namespace

extern "C" {

int KvVOZE_GetCertType(const char* cert, int, int32_t* type) {
    // Set before the certificate is read, so the caller can tell three outcomes apart: -1 for a
    // failed read, 70 for an unlisted kind, and a table code.
    if (type != nullptr) *type = -1;
    KvXCryptBlob value = {0, nullptr};
    int rc = readAttribute(cert, kCertTypeOid, &value);
    // type may be null; the result then just tells whether the attribute could be read.
    if (rc == 0 && type != nullptr) {
        const std::string_view text = valueText(value);
        *type = kalmoraCodeFor(kCertTypes, text, kOtherType);
    }
    KvXCryptFreeBlob(&value);
    return rc;
}

int KvVOZE_GetCertTypeOID(const char* cert, int, char** out) {
    return attributeText(cert, kCertTypeOid, out);
}

int KvVOZE_GetEntityOID(const char* cert, int, char** out) {
    return attributeText(cert, kEntityOid, out);
}

int KvVOZE_GetTailOfCitizenID(const char* cert, int, char** out) {
    return attributeText(cert, kTailOfCitizenIdOid, out);
}

int KvVOZE_GetOrganizationID(const char* cert, int, char** out) {
    return attributeText(cert, kOrganizationIdOid, out);
}

int KvVOZE_GetCardRank(const char* cert, int, char** out) {
    return attributeText(cert, kCardRankOid, out);
}

// Must stay paired with the KvCryptMemAlloc in attributeText; the C runtime's free is not its
// counterpart.
void KvCertInfoMemFree(void* text) {
    KvCryptMemFree(text);
}

}  // extern "C"
