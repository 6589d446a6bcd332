// Fuzzes the text readers and the extension trees: name and general-name
// input, certificate filters, time text and hex values, and extension values
// of the kinds the questions read (first byte picks the reader).
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "KvCryptCert.h"

namespace {

// The first input byte modulo 4 picks one of four groups of readers, the second refines the choice
// for times and extensions, and the rest is the payload. Each group builds its own OpenSSL
// objects, runs the readers on them and releases what they hand out. A reader may refuse its
// input; the filter and time groups trap when an answer leaves its allowed range. The two tables
// run in parallel: selector 12 gives row 2, basic constraints, read by question 6, so a new row
// must go into both.
constexpr int kExtensionNids[] = {
    NID_subject_alt_name,
    NID_issuer_alt_name,
    NID_basic_constraints,
    NID_certificate_policies,
    NID_authority_key_identifier,
    NID_crl_distribution_points,
    NID_info_access,
    NID_ext_key_usage,
    NID_key_usage,
    NID_subject_key_identifier,
};
/* The question that reads each extension above (0: none). */
constexpr int kQuestions[] = {8, 0, 6, 2, 4, 1, 3, 0, 7, 5};

// The names are edited in place inside the certificate. X509_add_ext stores a copy, so the caller
// still owns the extension and must free it; null gives a certificate without extensions.
X509* certificateWith(X509_EXTENSION* extension) {
    X509* cert = X509_new();
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Alice"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"), -1, -1,
                               0);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x0A1B);
    if (extension) X509_add_ext(cert, extension, -1);
    return cert;
}

void names(const std::string& text) {
    if (X509_NAME* name = kvxCrypt_GetX509Name(text.c_str())) {
        char* shown = nullptr;
        if (kvxGetCertX509Name(name, 0, &shown) == 0) {
            char* field = nullptr;
            if (kvxCryptSelectNameField(shown, 0x1F0000, &field) == 0) KvCryptMemFree(field);
            KvCryptMemFree(shown);
        }
        X509_NAME_free(name);
    }
    if (GENERAL_NAMES* list = kvxCrypt_GetGeneralName(text.c_str())) {
        KvXCryptAttributes tree = {0, nullptr};
        GetGeneralName(list, &tree);
        KvXCryptFreeAttributes(&tree);
        GENERAL_NAMES_free(list);
    }
}

void filters(const std::string& text) {
    X509* cert = certificateWith(nullptr);
    // Without this the issuer would be empty; now both filters are matched against the same CN and
    // O.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    const int subject = kvxCrypt_ValidateCertSubject(cert, text.c_str(), 0);
    const int issuer = kvxCrypt_ValidateCertIssuer(cert, text.c_str(), 0x80000);
    if (subject < -1 || subject > 1 || issuer < -1 || issuer > 1) __builtin_trap();
    X509_free(cert);
}

void times(const unsigned char* data, size_t size, bool generalized) {
    ASN1_STRING* time = ASN1_STRING_type_new(generalized ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME);
    ASN1_STRING_set(time, data, static_cast<int>(size));
    // The eight spare bytes hold a marker: if the first byte past the allowed size is no longer
    // 'x', the reader wrote too far.
    char out[KVX_TIME_TEXT_SIZE + 8];
    std::memset(out, 'x', sizeof out);
    if (kvxGetCertTimeFormat(time, 0, out) == 0 && (std::strlen(out) != 19 || out[KVX_TIME_TEXT_SIZE] != 'x'))
        __builtin_trap();
    ASN1_STRING_free(time);
    unsigned char bytes[16];
    // Goes in as the buffer's capacity and comes back as the number of bytes written, so success
    // must leave it within 0 to 16.
    int count = sizeof bytes;
    if (getHexValue(reinterpret_cast<const char*>(data), static_cast<int>(size), bytes, &count) == 0 &&
        (count < 0 || count > 16))
        __builtin_trap();
}

void extension(unsigned char selector, const unsigned char* data, size_t size) {
    const std::size_t row = selector % (sizeof kExtensionNids / sizeof kExtensionNids[0]);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, data, static_cast<int>(size));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, kExtensionNids[row], 0, value);
    // The extension holds its own copy of the value, so this is released before the null check and
    // no path leaks it.
    ASN1_OCTET_STRING_free(value);
    if (!ext) return;
    X509* cert = certificateWith(ext);
    KvXCryptHandle* handle = nullptr;
    kvxCryptCreateHandle(&handle, KVX_KIND_CERT, cert, kvxCryptASN1CertificateMethod(), nullptr);
    KvXCryptAttributes tree = {0, nullptr};
    if (KvXCrypt_CertGetExtension(handle, OBJ_nid2sn(kExtensionNids[row]), 0, &tree, nullptr) == 0) {
        if (kExtensionNids[row] == NID_ext_key_usage || kExtensionNids[row] == NID_key_usage ||
            kExtensionNids[row] == NID_subject_key_identifier) {
            // For these three kinds the getter fills the caller's storage with a blob instead of
            // an attribute list. Freeing it as a tree would take the blob's data for attributes.
            KvXCryptBlob blob;
            std::memcpy(&blob, &tree, sizeof blob);
            KvXCryptFreeBlob(&blob);
        } else {
            KvXCryptFreeAttributes(&tree);
        }
    }
    if (kQuestions[row]) {
        char* text = nullptr;
        if (KvXCrypt_CertGetFXMLExtension(handle, kQuestions[row], &text) == 0) KvCryptMemFree(text);
    }
    KvXCryptBlob attribute = {0, nullptr};
    if (kvxCryptGetUnKnownOIDExtensionValue(ext, "2.16.886.1.100.2.1", &attribute) == 0)
        KvXCryptFreeBlob(&attribute);
    KvXCryptFreeHandle(handle);
    X509_EXTENSION_free(ext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 2) return 0;
    // The static makes the set-up run once, before the first reader is called.
    static const bool initialised = (KvXCryptInitialize(), true);
    (void)initialised;
    // The copy adds the closing NUL that the text readers need; they see the payload only up to
    // its first NUL, while times and extensions get its full length.
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (data[0] % 4) {
        case 0:
            names(text);
            break;
        case 1:
            filters(text);
            break;
        case 2:
            times(data + 2, size - 2, data[1] & 1);
            break;
        default:
            extension(data[1], data + 2, size - 2);
            break;
    }
    return 0;
}
