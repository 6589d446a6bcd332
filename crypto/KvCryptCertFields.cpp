/* Read-only certificate fields: names, the validity times as time text, serial,
 * version, key usage, public key, digest and algorithm names. */
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "KvCryptCert.h"
#include "KvCryptLib.h"

namespace {

using BitStringPtr = kvx_ptr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;

// Needs a handle that has already passed the KVX_KIND_CERT check, since the cast itself tests
// nothing.
X509* certOf(KvXCryptHandle* cert) {
    return static_cast<X509*>(cert->object);
}

// Flags of 0 pass the whole name text on to the caller. Other flags let kvxCryptSelectNameField
// pick from it, and the whole text is then freed here.
int nameField(X509_NAME* name, int flags, char** out) {
    char* text = nullptr;
    if (int rc = kvxGetCertX509Name(name, 0, &text)) return rc;
    if (flags == 0) {
        *out = text;
        return KVX_OK;
    }
    kvx_mem_ptr<char> whole(text);
    return kvxCryptSelectNameField(whole.get(), flags, out);
}

/* Reads the two-digit field at *pos within [low, high]; false when malformed. */
bool twoDigits(const unsigned char* text, int length, int* pos, int low, int high, int* value) {
    // Tests the bounds before reading. The position moves on only after success, but value may
    // already be overwritten when the range test fails.
    if (*pos + 2 > length) return false;
    const unsigned char a = text[*pos];
    const unsigned char b = text[*pos + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    *value = (a - '0') * 10 + (b - '0');
    if (*value < low || *value > high) return false;
    *pos += 2;
    return true;
}

// Leaves out untouched when memory runs out; otherwise the caller owns the new string.
int stringCopy(const char* text, char** out) {
    char* copy = kvxstrdup(text);
    if (!copy) return KVX_ERR_MEMORY;
    *out = copy;
    return KVX_OK;
}

}  // namespace

// Swaps the four bytes whatever the host's byte order is: 0x01020304 becomes 0x04030201.
uint32_t kvxhtonl(uint32_t value) {
    return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
}

uint32_t kvxntohl(uint32_t value) {
    // Reversing the bytes twice restores them, so one function serves both directions.
    return kvxhtonl(value);
}

// Reads the fields from left to right through twoDigits, which advances pos, and writes out only
// after the whole text has been accepted. On an error the caller's buffer is unchanged.
int kvxGetCertTimeFormat(const ASN1_TIME* time, int, char* out) {
    if (!time || !out) return KVX_ERR_BAD_ARGUMENT;
    const int type = ASN1_STRING_type(time);
    const int length = ASN1_STRING_length(time);
    const unsigned char* text = ASN1_STRING_get0_data(time);
    int base = 0;
    int pos = 0;
    int first = 0;
    // Eleven characters are the shortest UTCTime taken, YYMMDDhhmm and Z. GeneralizedTime has two
    // more year digits, hence 13 below.
    if (type == V_ASN1_UTCTIME && length >= 11) {
        if (!twoDigits(text, length, &pos, 0, 99, &first)) return KVX_ERR_ENCODING;
        // Two-digit years turn at 50, as X.509 profiles lay down: 49 means 2049 and 50 means 1950.
        base = first < 50 ? 2000 : 1900;
        pos = 0;  // the year digits are read again as the first field
    } else if (type == V_ASN1_GENERALIZEDTIME && length >= 13) {
        if (!twoDigits(text, length, &pos, 0, 99, &first)) return KVX_ERR_ENCODING;
        // Only the century has been read, and pos now stands on the last two year digits. For 2051
        // base is 2000 and the next field adds 51.
        base = first * 100;
    } else {
        return KVX_ERR_ENCODING;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!twoDigits(text, length, &pos, 0, 99, &year) || !twoDigits(text, length, &pos, 1, 12, &month) ||
        !twoDigits(text, length, &pos, 1, 31, &day) || !twoDigits(text, length, &pos, 0, 23, &hour) ||
        !twoDigits(text, length, &pos, 0, 59, &minute))
        return KVX_ERR_ENCODING;
    // Seconds may be left out. If a zone mark follows the minutes directly, second stays 0;
    // otherwise two more digits must be there.
    const bool zoneNext = pos < length && (text[pos] == 'Z' || text[pos] == '+' || text[pos] == '-');
    if (!zoneNext && !twoDigits(text, length, &pos, 0, 59, &second)) return KVX_ERR_ENCODING;
    char sign = '+';
    int offsetHours = 0;
    int offsetMinutes = 0;
    // Z and a missing zone both leave the offset at +0000. A written offset is carried into the
    // text as it is; the hours and minutes are not converted to UTC.
    if (pos < length && text[pos] == 'Z') {
        ++pos;
    } else if (pos < length && (text[pos] == '+' || text[pos] == '-')) {
        sign = static_cast<char>(text[pos++]);
        if (length - pos < 4 || !twoDigits(text, length, &pos, 0, 12, &offsetHours) ||
            !twoDigits(text, length, &pos, 0, 59, &offsetMinutes))
            return KVX_ERR_ENCODING;
    }
    // Fractional seconds and anything else left over are refused.
    if (pos != length) return KVX_ERR_ENCODING;
    // The year has at most four digits after the range checks, so the result is 19 characters and
    // a NUL and just fits the 20 bytes. A UTCTime of 491231235959Z gives 20491231235959+0000.
    std::snprintf(out, KVX_TIME_TEXT_SIZE, "%04d%02d%02d%02d%02d%02d%c%02d%02d", base + year, month, day,
                  hour, minute, second, sign, offsetHours, offsetMinutes);
    return KVX_OK;
}

int kvxCryptGetCertificateKeyUsage(X509* cert, int* out) {
    if (!cert || !out) return KVX_ERR_BAD_ARGUMENT;
    *out = 0;
    // OpenSSL 3 keeps its key-usage cache private; the value is computed here
    // from the extension itself, as the cache would hold it.
    BitStringPtr usage(
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr)));
    // Clears the queue whether or not the extension was found, so an absent key usage leaves no
    // OpenSSL error behind.
    ERR_clear_error();
    if (!usage) return KVX_ERR_NOT_PRESENT;
    const int length = ASN1_STRING_length(usage.get());
    const unsigned char* bits = ASN1_STRING_get0_data(usage.get());
    // The first byte fills the low eight bits and the second the next eight. A first byte of A0
    // gives 0xA0, digital signature (0x80) plus key encipherment (0x20); a second byte of 80 adds
    // 0x8000.
    int value = 0;
    if (length > 0) value = bits[0];
    if (length > 1) value |= bits[1] << 8;
    *out = value;
    return KVX_OK;
}

int KvXCrypt_CertGetSubject(KvXCryptHandle* cert, int flags, char** out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return nameField(X509_get_subject_name(certOf(cert)), flags, out);
}

int KvXCrypt_CertGetIssuer(KvXCryptHandle* cert, int flags, char** out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return nameField(X509_get_issuer_name(certOf(cert)), flags, out);
}

int KvXCrypt_CertGetNotBefore(KvXCryptHandle* cert, int, char* out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // The time is borrowed from the certificate, and out must have room for KVX_TIME_TEXT_SIZE
    // bytes.
    return kvxGetCertTimeFormat(X509_get0_notBefore(certOf(cert)), 0, out);
}

int KvXCrypt_CertGetNotAfter(KvXCryptHandle* cert, int, char* out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return kvxGetCertTimeFormat(X509_get0_notAfter(certOf(cert)), 0, out);
}

int KvXCrypt_CertGetSerialNumber(KvXCryptHandle* cert, int, KvXCryptBlob* out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certOf(cert));
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(serial));
    // Callers size their buffer from the certificate; a short one is not
    // told the length it needs.
    if (out->data && out->length < length) return KVX_ERR_BUFFER_TOO_SMALL;
    return kvxCryptBlobPut(out, ASN1_STRING_get0_data(serial), length);
}

int KvXCrypt_CertGetVersion(KvXCryptHandle* cert, int, char* out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    static constexpr const char* kVersions[] = {"V1", "V2", "V3"};
    // OpenSSL counts versions from 0, so 2 reads as "V3". A number outside 0 to 2 gives an empty
    // text, still with KVX_OK; out needs at least 3 bytes.
    const long version = X509_get_version(certOf(cert));
    std::strcpy(out, version >= 0 && version <= 2 ? kVersions[version] : "");
    return KVX_OK;
}

int KvXCrypt_CertGetKeyUsage(KvXCryptHandle* cert, int* out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return kvxCryptGetCertificateKeyUsage(certOf(cert), out);
}

int KvXCrypt_CertGetPublicKey(KvXCryptHandle* cert, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // X509_get_pubkey returns a reference of its own. The handle keeps it on success, so it is
    // freed below only when the handle could not be made.
    EVP_PKEY* key = X509_get_pubkey(certOf(cert));
    if (!key) {
        KVX_OPENSSL_ERROR("X509_get_pubkey");
        return KVX_ERR_GENERAL;
    }
    const int rc = kvxCryptCreateHandle(out, KVX_KIND_PUBLIC_KEY, key, kvxCryptASN1PublicKeyMethod(),
                                        const_cast<KvXCryptKeyMethod*>(kvxCryptRSAPubMethod()));
    if (rc) EVP_PKEY_free(key);
    return rc;
}

int KvXCrypt_CertGetDigest(KvXCryptHandle* cert, int hashId, KvXCryptBlob* out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // The digest covers the complete DER encoding of the certificate, signature included. The
    // certificate is encoded first, then hashed in one update.
    KvXCryptBlob der = {0, nullptr};
    if (int rc = KvXCrypt_EncodeObject(cert, KVX_KIND_CERT, &der, 0, nullptr)) return rc;
    kvx_mem_ptr<unsigned char> derOwner(der.data);
    KvXCryptHandle* hash = nullptr;
    if (int rc = KvXCrypt_HashInit(&hash, static_cast<uint32_t>(hashId))) return rc;
    // Releases the hash handle on the error paths, a failed final step included.
    kvx_handle_ptr hashOwner(hash);
    if (int rc = KvXCrypt_HashUpdate(hash, der.data, der.length, 0)) return rc;
    const int rc = KvXCrypt_HashFinal(hash, 0, out);
    if (rc == KVX_OK) hashOwner.release();  // the final step released it
    return rc;
}

int KvXCrypt_CertGetSignatureAlgorithm(KvXCryptHandle* cert, int, char** out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // The algorithm inside the signed part, which a tampered outer one cannot change.
    const X509_ALGOR* algorithm = X509_get0_tbs_sigalg(certOf(cert));
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    // An algorithm OpenSSL does not know maps to NID_undef, whose short name is "UNDEF", so the
    // caller gets that text and not an error.
    return stringCopy(OBJ_nid2sn(OBJ_obj2nid(object)), out);
}

int KvXCrypt_SignatureGetAlgorithm(KvXCryptHandle* signature, int, int signerIndex, char** out) {
    if (int rc = KVX_HANDLE_CHECK(signature, KVX_KIND_PKCS7, "hSignature")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    auto* p7 = static_cast<PKCS7*>(signature->object);
    // Signer information is taken only from signed PKCS#7 data; other content types are turned
    // away before the list is fetched.
    if (!PKCS7_type_is_signed(p7)) return KVX_ERR_NO_SIGNER_INFO;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    if (!signers) {
        *out = nullptr;
        return KVX_ERR_GENERAL;
    }
    // Signers are counted from 0, and an empty list refuses every index.
    if (signerIndex < 0 || signerIndex >= sk_PKCS7_SIGNER_INFO_num(signers)) return KVX_ERR_INDEX;
    const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, signerIndex);
    // Names the signer's digest algorithm, for instance "SHA256", not the algorithm that made the
    // signature.
    return stringCopy(OBJ_nid2sn(OBJ_obj2nid(signer->digest_alg->algorithm)), out);
}
