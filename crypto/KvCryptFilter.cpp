/* Certificate filters (LF-separated KEY=VALUE conditions on the subject or
 * issuer name and the serial number) and validity-period checks. */
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "KvCryptCert.h"
#include "KvCryptLib.h"

namespace {

// Zero on success lets callers test for anything else, so a failed and a malformed filter both
// lead to rejection.
constexpr int kFilterHolds = 0;
constexpr int kFilterFails = 1;
constexpr int kFilterMalformed = -1;
/* Longest serial a list entry may name. */
constexpr int kMaxSerialBytes = 1024;

bool valueMatches(const ASN1_STRING* stored, const std::string& wanted, bool prefix) {
    // Bytes as stored: a BMPString never matches the same characters typed here.
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(stored));
    // With prefix set, the wanted text Exam matches a stored Example, and an empty wanted value
    // matches any entry of that type. Without it the lengths must be equal. This check also keeps
    // memcmp inside the stored bytes.
    if (prefix ? length < wanted.size() : length != wanted.size()) return false;
    return std::memcmp(ASN1_STRING_get0_data(stored), wanted.data(), wanted.size()) == 0;
}

// One matching entry is enough when a name repeats an attribute, such as several organisational
// units.
bool nameHolds(const X509_NAME* name, int nid, const std::string& wanted, bool prefix) {
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != nid) continue;
        if (valueMatches(X509_NAME_ENTRY_get_data(entry), wanted, prefix)) return true;
    }
    return false;
}

/* One filter over the name; "SN" and "SN!" always test the certificate's serial. */
int runFilter(X509* cert, const X509_NAME* name, const char* filter, int flags) {
    if (!cert || !name || !filter) return kFilterMalformed;
    const bool prefix = (flags & KVX_VALIDATE_PREFIX) != 0;
    int outcome = kFilterHolds;
    // All lines must hold. The callback returns false at the first line that fails or cannot be
    // read, so that line decides the outcome and later ones are not examined.
    kvxCryptForEachPiece(filter, '\n', true, [&](const std::string& line) {
        std::string key;
        std::string value;
        if (!kvxCryptSplitEntry(line, &key, &value, KvxValueTrim::Space)) {
            outcome = kFilterMalformed;
            return false;
        }
        if (key == "SN" || key == "SN!") {
            // The value is a semicolon-separated list. SN=0A;0B holds when the serial is one of
            // the two, SN!=0A;0B when it is neither.
            const bool listed = kvxCrypt_ValidateCertSerialNumber(cert, value.c_str()) == 0;
            if (listed != (key == "SN")) outcome = kFilterFails;
            return outcome == kFilterHolds;
        }
        // E is accepted as another spelling of Email before the lookup.
        const int nid = kvxCryptTxt2Nid(key == "E" ? "Email" : key.c_str());
        if (nid == NID_undef) {
            ERR_clear_error();  // the failed lookup queues an error the next operation must not read
            outcome = kFilterMalformed;
            return false;
        }
        if (!nameHolds(name, nid, value, prefix)) outcome = kFilterFails;
        return outcome == kFilterHolds;
    });
    return outcome;
}

}  // namespace

// On entry count is the capacity of out, on success the number of bytes written. On failure count
// is unchanged, though out may be partly filled.
int getHexValue(const char* text, int length, unsigned char* out, int* count) {
    if (!text || !count || length < 0) return -1;
    int begin = 0;
    int end = length;
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    const int digits = end - begin;
    const int bytes = (digits + 1) / 2;
    // Blank text passes with a count of 0, even with a null out, so callers that need a value must
    // test the count.
    if (bytes > *count || (bytes && !out)) return -1;
    // An odd count gives a leading half byte: "ABC" is 0A BC.
    int position = digits % 2 ? 1 : 0;
    for (int i = 0; i < bytes; ++i) out[i] = 0;
    for (int i = begin; i < end; ++i, ++position) {
        // Only the low half of each byte is filled at odd positions. For ABC the start is 1, so A
        // goes low into byte 0, B high and C low into byte 1.
        const int value = HexToInt(text[i]);
        if (value < 0 || value > 15) return -1;
        out[position / 2] =
            static_cast<unsigned char>(out[position / 2] | (position % 2 ? value : value << 4));
    }
    *count = bytes;
    return 0;
}

int kvxCrypt_ValidateCertSerialNumber(X509* cert, const char* serials) {
    const ASN1_INTEGER* serial = cert ? X509_get0_serialNumber(cert) : nullptr;
    // The answer is 0 for a match and 1 otherwise, so a missing certificate or list counts as no
    // match.
    if (!serial || !serials) return 1;
    const auto* serialBytes = ASN1_STRING_get0_data(serial);
    const int serialLength = ASN1_STRING_length(serial);
    bool found = false;
    kvxCryptForEachPiece(serials, ';', true, [&](const std::string& entry) {
        unsigned char bytes[kMaxSerialBytes];
        int count = kMaxSerialBytes;
        // A bad or empty entry matches nothing; the list goes on.
        if (getHexValue(entry.c_str(), static_cast<int>(entry.size()), bytes, &count) != 0 || count == 0)
            return true;
        // Lengths must agree too: the entry 00AB is two bytes and does not match a serial stored
        // as the single byte AB.
        found =
            count == serialLength && std::memcmp(bytes, serialBytes, static_cast<std::size_t>(count)) == 0;
        return !found;
    });
    return found ? 0 : 1;
}

// A null certificate is passed on with a null name, which runFilter reports as malformed.
int kvxCrypt_ValidateCertSubject(X509* cert, const char* filter, int flags) {
    return runFilter(cert, cert ? X509_get_subject_name(cert) : nullptr, filter, flags);
}

int kvxCrypt_ValidateCertIssuer(X509* cert, const char* filter, int flags) {
    return runFilter(cert, cert ? X509_get_issuer_name(cert) : nullptr, filter, flags);
}

int kvxCryptValidateCert(X509* cert, int64_t time) {
    // Zero or a negative time means now.
    time_t when = time > 0 ? static_cast<time_t>(time) : std::time(nullptr);
    // X509_cmp_time answers 0 for a time it cannot read; such a time is not
    // taken as satisfied, so a malformed field never passes for valid.
    const int notBefore = X509_cmp_time(X509_get0_notBefore(cert), &when);
    // OpenSSL counts an equal time as earlier, giving -1. A certificate is thus accepted in the
    // very second of its start, and rejected as expired in the very second of its end.
    if (notBefore >= 0) return KVX_ERR_CERT_NOT_YET_VALID;
    const int notAfter = X509_cmp_time(X509_get0_notAfter(cert), &when);
    if (notAfter <= 0) return KVX_ERR_CERT_EXPIRED;
    return KVX_OK;
}

int KvXCrypt_ValidateCertificate(KvXCryptHandle* cert, const char* subjectFilter, int time) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    auto* x509 = static_cast<X509*>(cert->object);
    // A malformed filter is rejected with the same code as one that does not match. An empty
    // string is still run as a filter here, while the Ex variant skips it.
    if (subjectFilter && kvxCrypt_ValidateCertSubject(x509, subjectFilter, 0) != kFilterHolds)
        return KVX_ERR_CERT_REJECTED;
    // A negative time skips the period check. With no filter either, nothing was checked, so the
    // result is an error and not success.
    if (time < 0) return subjectFilter ? KVX_OK : KVX_ERR_GENERAL;
    return kvxCryptValidateCert(x509, time);
}

int KvXCrypt_ValidateCertificateEx(KvXCryptHandle* cert, const char* subjectFilter, const char* issuerFilter,
                                   int flags) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    auto* x509 = static_cast<X509*>(cert->object);
    if (subjectFilter && *subjectFilter &&
        kvxCrypt_ValidateCertSubject(x509, subjectFilter, flags) != kFilterHolds)
        return KVX_ERR_CERT_REJECTED;
    if (issuerFilter && *issuerFilter &&
        kvxCrypt_ValidateCertIssuer(x509, issuerFilter, flags) != kFilterHolds)
        return KVX_ERR_CERT_REJECTED;
    // The period is tested against the current time, and only when the flag asks for it; with no
    // filters and no flag the call succeeds.
    return (flags & KVX_VALIDATE_TIME) ? kvxCryptValidateCert(x509, 0) : KVX_OK;
}
