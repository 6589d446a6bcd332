/* CRLs: issuer, times, revoked entries with their reasons and extensions,
 * sorting and lookups. Sorting and searching compare serials alike, as signed
 * integers, so every listed serial is found, negative ones too. */
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "KvCryptBuild.h"
#include "KvCryptCRL.h"
#include "KvCryptCert.h"
#include "KvCryptLib.h"
#include "KvCryptName.h"

namespace {

using RevokedPtr = kvx_ptr<X509_REVOKED, X509_REVOKED_free>;
using TimePtr = kvx_ptr<ASN1_TIME, ASN1_TIME_free>;
using IntegerPtr = kvx_ptr<ASN1_INTEGER, ASN1_INTEGER_free>;
using EnumeratedPtr = kvx_ptr<ASN1_ENUMERATED, ASN1_ENUMERATED_free>;

/* CRLReason numbers and the codes they are added with and read as. */
constexpr KvxReasonCode kReasons[] = {
    {CRL_REASON_UNSPECIFIED, KVX_ERR_REVOKED},
    {CRL_REASON_KEY_COMPROMISE, KVX_ERR_REVOKED + 1},
    {CRL_REASON_CA_COMPROMISE, KVX_ERR_REVOKED + 2},
    {CRL_REASON_AFFILIATION_CHANGED, KVX_ERR_REVOKED + 3},
    {CRL_REASON_SUPERSEDED, KVX_ERR_REVOKED + 4},
    {CRL_REASON_CESSATION_OF_OPERATION, KVX_ERR_REVOKED + 5},
    {CRL_REASON_CERTIFICATE_HOLD, KVX_ERR_REVOKED + 6},
    {CRL_REASON_REMOVE_FROM_CRL, KVX_ERR_REVOKED + 8},
};

// Only casts, so each caller must first have passed KVX_HANDLE_CHECK with KVX_KIND_CRL.
X509_CRL* crlOf(KvXCryptHandle* crl) {
    return static_cast<X509_CRL*>(crl->object);
}

/* The code an entry reads as: 5020 without a reason, 5001 for numbers without a code. */
int entryReason(const X509_REVOKED* entry) {
    // X509_REVOKED_get_ext_d2i hands back a new object, which EnumeratedPtr frees on both paths
    // out.
    int critical = 0;
    EnumeratedPtr value(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr)));
    if (!value) {
        // Whatever the lookup left in OpenSSL's error queue is dropped here, so that a later
        // failure is not reported with it.
        ERR_clear_error();
        return KVX_ERR_REVOKED;
    }
    // Reason 1 (key compromise) reads as 5021. Reason 9 has no row in kReasons and reads as 5001.
    // An entry that carries reason 0 reads as 5020, just like one without the extension.
    return kalmoraCodeFor(kReasons, static_cast<int>(ASN1_ENUMERATED_get(value.get())), KVX_ERR_GENERAL);
}

/* The CRLReason number to write for a reason argument: -1 none, else the number. */
int reasonNumber(int reason) {
    // 0 and 5020 differ here: 0 gives -1 and no extension is written, while 5020 matches the first
    // row and gives CRLReason 0, which is written.
    if (reason == 0) return -1;
    for (const KvxReasonCode& row : kReasons)
        if (row.code == reason) return row.foreign;
    // No row matched, so the argument is itself the number: 9 stays 9, whereas 5028 was turned
    // into 8 by the loop.
    return reason;
}

// The one order for serials. ASN1_INTEGER_cmp takes the sign into account, so -5 comes before 3.
// The binary search in kvxcrypt_CRLRevoked relies on the same comparison.
int compareEntries(const X509_REVOKED* a, const X509_REVOKED* b) {
    return ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(a), X509_REVOKED_get0_serialNumber(b));
}

// Shared body of the two time setters, which differ only in the OpenSSL function they pass as set.
int setTime(KvXCryptHandle* crl, const char* text, int (*set)(X509_CRL*, const ASN1_TIME*)) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    ASN1_TIME* time = nullptr;
    if (int rc = kvxCryptTimeFromText(text, &time)) return rc;
    // The set1 functions store a copy, so the parsed time still belongs to this function and is
    // freed on return.
    TimePtr owner(time);
    return set(crlOf(crl), time) ? 0 : KVX_ERR_GENERAL;
}

// Counterpart of setTime for the two getters. The time that get returns belongs to the CRL and
// must not be freed here.
int readTime(KvXCryptHandle* crl, char* out, const ASN1_TIME* (*get)(const X509_CRL*)) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // A CRL without nextUpdate has no such time to read.
    const ASN1_TIME* time = get(crlOf(crl));
    return time ? kvxGetCertTimeFormat(time, 0, out) : KVX_ERR_ENCODING;
}

// Empties the CRL first, then appends the list in order. X509_CRL_delete_ext passes ownership of
// the removed extension to the caller, hence the free; index 0 stays valid until the count reaches
// zero.
int replaceExtensions(X509_CRL* crl, STACK_OF(X509_EXTENSION) * list) {
    while (X509_CRL_get_ext_count(crl) > 0) X509_EXTENSION_free(X509_CRL_delete_ext(crl, 0));
    // X509_CRL_add_ext stores a duplicate and position -1 appends, so the caller keeps ownership
    // of the list and its elements. A null list counts as -1 and adds nothing.
    for (int i = 0; i < sk_X509_EXTENSION_num(list); ++i)
        if (!X509_CRL_add_ext(crl, sk_X509_EXTENSION_value(list, i), -1)) return KVX_ERR_MEMORY;
    return 0;
}

// Gives the two-argument pop_free the one-argument form that kvx_ptr needs as its deleter. It
// frees the elements as well as the stack.
void freeExtensions(STACK_OF(X509_EXTENSION) * list) {
    sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
}

}  // namespace

// OpenSSL stacks pass their comparison function pointers to the elements, so one level is removed
// before the shared comparison.
int kvx_X509_REVOKED_cmp(const X509_REVOKED* const* a, const X509_REVOKED* const* b) {
    return compareEntries(*a, *b);
}

// Both public add functions end here. The entry is built completely before it joins the list, so a
// failure on the way leaves the revoked list unchanged.
int kvxCrypt_CRLAddRevoked(X509_CRL* crl, const ASN1_INTEGER* serial, const char* time, int reason) {
    if (!crl || !serial || !time) return KVX_ERR_BAD_ARGUMENT;
    if (reason < 0) return KVX_ERR_BAD_ARGUMENT;
    // Worked out before the entry exists; -1 means that no reason extension is written further
    // down.
    const int number = reasonNumber(reason);
    RevokedPtr entry(X509_REVOKED_new());
    if (!entry) return KVX_ERR_MEMORY;
    ASN1_TIME* date = nullptr;
    if (int rc = kvxCryptTimeFromText(time, &date)) return rc;
    TimePtr dateOwner(date);
    // Both setters copy their argument. The caller therefore keeps its serial, the const_cast
    // changes nothing, and dateOwner may free the date.
    if (!X509_REVOKED_set_serialNumber(entry.get(), const_cast<ASN1_INTEGER*>(serial)) ||
        !X509_REVOKED_set_revocationDate(entry.get(), date))
        return KVX_ERR_GENERAL;
    if (number >= 0) {
        EnumeratedPtr value(ASN1_ENUMERATED_new());
        if (!value) return KVX_ERR_MEMORY;
        if (!ASN1_ENUMERATED_set(value.get(), number) ||
            !X509_REVOKED_add1_ext_i2d(entry.get(), NID_crl_reason, value.get(), 0, 0))
            return KVX_ERR_GENERAL;
        // Version numbers are stored one lower than their name, so 1 means v2, the first CRL
        // version that allows entry extensions. An entry without a reason leaves the version
        // alone.
        if (X509_CRL_get_version(crl) != 1 && !X509_CRL_set_version(crl, 1)) return KVX_ERR_MEMORY;
    }
    // Appending clears the list's sorted mark, so lookups scan it again.
    if (!X509_CRL_add0_revoked(crl, entry.get())) return KVX_ERR_MEMORY;
    // The list owns the entry once add0 has succeeded. Releasing it earlier would leak it on
    // failure, and not releasing it would free it twice.
    entry.release();
    return 0;
}

// Looks a serial up and reports through its outputs: 0 is returned both for a listed and for an
// unlisted serial. Callers tell them apart by reason, which stays 0 when nothing is found and is
// at least 5001 for a listed entry.
int kvxcrypt_CRLRevoked(X509_CRL* crl, const ASN1_INTEGER* serial, char* time, int* reason) {
    if (!crl || !serial || !time || !reason) return KVX_ERR_BAD_ARGUMENT;
    *reason = 0;
    // Cleared before the search, so an unlisted serial leaves an empty time text and not the
    // caller's old buffer contents.
    time[0] = '\0';
    STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(crl);
    const X509_REVOKED* found = nullptr;
    const int count = sk_X509_REVOKED_num(list);
    // The binary search is only right on a list that is in compareEntries order, which
    // KvXCrypt_CRLSortRevoked sets up. A missing list counts as -1 and falls through to the scan,
    // which then does nothing.
    if (count > 0 && sk_X509_REVOKED_is_sorted(list)) {
        int lo = 0, hi = count;
        // The candidates are the half-open range from lo up to but not including hi. For serials
        // 3, 7, 12 and a search for 12, mid is 1, 7 is too small, lo becomes 2, and the next mid
        // finds 12.
        while (lo < hi && !found) {
            const int mid = lo + (hi - lo) / 2;
            const X509_REVOKED* entry = sk_X509_REVOKED_value(list, mid);
            const int order = ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial);
            if (order > 0)
                hi = mid;
            else if (order < 0)
                lo = mid + 1;
            else
                found = entry;
        }
    } else {
        // Used while the list is unsorted. If a serial is listed twice the scan returns the first
        // entry, while the binary search returns whichever it meets.
        for (int i = 0; i < count && !found; ++i) {
            const X509_REVOKED* entry = sk_X509_REVOKED_value(list, i);
            if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial) == 0) found = entry;
        }
    }
    if (!found) return 0;
    // The reason is filled in only after the time has been formatted, so on an error it is still 0
    // and must not be read as "not listed" without checking the return value.
    if (int rc = kvxGetCertTimeFormat(X509_REVOKED_get0_revocationDate(found), 0, time)) return rc;
    *reason = entryReason(found);
    return 0;
}

/* ---- Building ---- */

int KvXCrypt_CreateCRL(KvXCryptHandle** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    kvx_ptr<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
    if (!crl) return KVX_ERR_MEMORY;
    // The handle takes over the CRL only on success, so the smart pointer lets go of it afterwards
    // and still frees it on the error path.
    if (int rc = kvxCryptCreateHandle(out, KVX_KIND_CRL, crl.get(), kvxCryptASN1CRLMethod(), nullptr))
        return rc;
    crl.release();
    return 0;
}

int KvXCrypt_CRLSetIssuer(KvXCryptHandle* crl, KvXCryptHandle* issuer) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (int rc = KVX_HANDLE_CHECK(issuer, KVX_KIND_CERT, "hIssuer")) return rc;
    // A CRL's issuer is the subject of the certificate that issues it, not that certificate's own
    // issuer. The name is copied, so the certificate handle may be freed afterwards.
    return X509_CRL_set_issuer_name(crlOf(crl), X509_get_subject_name(static_cast<X509*>(issuer->object)))
               ? 0
               : KVX_ERR_MEMORY;
}

int KvXCrypt_CRLSetIssuerName(KvXCryptHandle* crl, const char* name) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (!name) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    kvx_ptr<X509_NAME, X509_NAME_free> parsed(kvxCrypt_GetX509Name(name));
    // A name text that cannot be turned into an X509_NAME is reported as an encoding error. A
    // parsed one is copied into the CRL and then freed with its pointer.
    if (!parsed) return KVX_ERR_ENCODING;
    return X509_CRL_set_issuer_name(crlOf(crl), parsed.get()) ? 0 : KVX_ERR_MEMORY;
}

int KvXCrypt_CRLSetLastUpdate(KvXCryptHandle* crl, const char* time) {
    return setTime(crl, time, X509_CRL_set1_lastUpdate);
}

int KvXCrypt_CRLSetNextUpdate(KvXCryptHandle* crl, const char* time) {
    return setTime(crl, time, X509_CRL_set1_nextUpdate);
}

int KvXCrypt_CRLAddRevoked(KvXCryptHandle* crl, const char* serial, const char* time, int reason) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (!serial || !time) return KVX_ERR_BAD_ARGUMENT;
    ASN1_INTEGER* number = nullptr;
    if (int rc = kvxCryptSerialFromHex(serial, &number)) return rc;
    // Taken over only after the conversion succeeded. The new entry holds its own copy of the
    // serial, so this one is freed on return.
    IntegerPtr owner(number);
    return kvxCrypt_CRLAddRevoked(crlOf(crl), number, time, reason);
}

int KvXCrypt_CRLAddCertRevoked(KvXCryptHandle* crl, KvXCryptHandle* cert, const char* time, int reason) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    // The serial is borrowed from the certificate and copied into the entry, so the CRL does not
    // depend on the certificate's lifetime.
    return kvxCrypt_CRLAddRevoked(crlOf(crl), X509_get0_serialNumber(static_cast<X509*>(cert->object)), time,
                                  reason);
}

int KvXCrypt_CRLSetExtension(KvXCryptHandle* crl, const char* name, const void* value, int critical) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (!name || !value) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    kvx_ptr<STACK_OF(X509_EXTENSION), freeExtensions> list(
        kvxCryptCopyExtensions(X509_CRL_get0_extensions(crlOf(crl))));
    if (!list) return KVX_ERR_MEMORY;
    STACK_OF(X509_EXTENSION)* raw = list.get();
    // The edit works on the copied list through raw, and the CRL itself changes only in
    // replaceExtensions below.
    const int rc = kvxCryptSetExtension(&raw, name, value, critical);
    if (int replaced = replaceExtensions(crlOf(crl), raw)) return replaced;
    // CRL extensions, like entry extensions, need v2, which is stored as 1. The version is raised
    // only when the extension was really set.
    if (rc == 0 && !X509_CRL_set_version(crlOf(crl), 1)) return KVX_ERR_MEMORY;
    return rc;
}

int KvXCrypt_CRLSortRevoked(KvXCryptHandle* crl) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(crlOf(crl));
    // Covers a CRL without a list (-1) as well as an empty one.
    if (sk_X509_REVOKED_num(list) <= 0) return 0;
    // The lookup's order; the list keeps it, so its sorted mark holds until
    // an entry is added.
    sk_X509_REVOKED_set_cmp_func(list, kvx_X509_REVOKED_cmp);
    // The sort needs the comparison function set just before; without one the stack would stay in
    // its old order. Sorting moves entries, so an index used earlier with
    // KvXCrypt_CRLGetRevokedInfo may now name another entry.
    sk_X509_REVOKED_sort(list);
    return 0;
}

/* ---- Reading ---- */

int KvXCrypt_CRLGetIssuer(KvXCryptHandle* crl, int, char** out) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return kvxGetCertX509Name(X509_CRL_get_issuer(crlOf(crl)), 0, out);
}

int KvXCrypt_CRLGetLastUpdate(KvXCryptHandle* crl, int, char* time) {
    return readTime(crl, time, X509_CRL_get0_lastUpdate);
}

int KvXCrypt_CRLGetNextUpdate(KvXCryptHandle* crl, int, char* time) {
    return readTime(crl, time, X509_CRL_get0_nextUpdate);
}

int KvXCrypt_CRLGetRevokedCount(KvXCryptHandle* crl, int* count) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (!count) return KVX_ERR_BAD_ARGUMENT;
    // OpenSSL returns -1 for a list that was never created, which is reported as 0 entries.
    const int n = sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crlOf(crl)));
    *count = n > 0 ? n : 0;
    return 0;
}

int KvXCrypt_CRLGetRevokedInfo(KvXCryptHandle* crl, int index, KvXCryptBlob* serial, char* time,
                               int* reason) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (!serial || !time || !reason) return KVX_ERR_BAD_ARGUMENT;
    STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(crlOf(crl));
    // Indexes start at 0. With no list the count is -1, so every index is refused.
    if (index < 0 || index >= sk_X509_REVOKED_num(list)) return KVX_ERR_GENERAL;
    const X509_REVOKED* entry = sk_X509_REVOKED_value(list, index);
    if (int rc = kvxGetCertTimeFormat(X509_REVOKED_get0_revocationDate(entry), 0, time)) return rc;
    // The bytes copied below are the serial's magnitude. ASN1_INTEGER keeps the sign in its type
    // field, so 5 and -5 give the same byte 05.
    const ASN1_INTEGER* number = X509_REVOKED_get0_serialNumber(entry);
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(number));
    // A null data pointer asks for a new buffer, which then belongs to the caller. Otherwise
    // length is the capacity on entry and becomes the byte count on success; a short buffer keeps
    // its length and contents.
    if (!serial->data) {
        serial->data = static_cast<unsigned char*>(KvCryptMemAlloc(length));
        if (!serial->data) return KVX_ERR_MEMORY;
    } else if (serial->length < length) {
        return KVX_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(serial->data, ASN1_STRING_get0_data(number), length);
    serial->length = length;
    *reason = entryReason(entry);
    return 0;
}

int KvXCrypt_CRLGetCertRevoked(KvXCryptHandle* crl, KvXCryptHandle* cert, char* time, int* reason, int) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    // The lookup itself checks time and reason for null, so they are not tested here.
    return kvxcrypt_CRLRevoked(crlOf(crl), X509_get0_serialNumber(static_cast<X509*>(cert->object)), time,
                               reason);
}

int KvXCrypt_CRLGetExtension(KvXCryptHandle* crl, const char* name, int, KvXCryptAttributes* out,
                             int* critical) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (!out || !name) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    // The 0 lets the text be a short name, a long name or a dotted identifier. Text that is none
    // of these yields null and counts as a bad argument, not as an absent extension.
    ASN1_OBJECT* wanted = OBJ_txt2obj(name, 0);
    if (!wanted) {
        ERR_clear_error();
        return KVX_ERR_BAD_ARGUMENT;
    }
    kvx_ptr<ASN1_OBJECT, ASN1_OBJECT_free> owner(wanted);
    X509_CRL* list = crlOf(crl);
    // Stops at the first extension with the wanted identifier; later ones with the same identifier
    // are not looked at.
    for (int i = 0; i < X509_CRL_get_ext_count(list); ++i) {
        X509_EXTENSION* extension = X509_CRL_get_ext(list, i);
        if (OBJ_cmp(X509_EXTENSION_get_object(extension), wanted) == 0)
            return kvxCryptGetExtensionValue(extension, out, critical);
    }
    return KVX_ERR_NOT_PRESENT;
}

int KvXCrypt_CRLGetRevoked(KvXCryptHandle* crl, const char* serial, char* time, int* reason, int) {
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    if (!serial) return KVX_ERR_BAD_ARGUMENT;
    ASN1_INTEGER* number = nullptr;
    if (int rc = kvxCryptSerialFromHex(serial, &number)) return rc;
    IntegerPtr owner(number);
    return kvxcrypt_CRLRevoked(crlOf(crl), number, time, reason);
}

namespace {

/* Upper-case hex of a blob's bytes in a new string. */
int hexOf(const KvXCryptBlob& blob, char** out) {
    // Two digits for each byte plus the final NUL. Each snprintf writes two digits and a NUL that
    // the next one overwrites, so 0A FF becomes "0AFF".
    auto* text = static_cast<char*>(KvCryptMemAlloc(2 * static_cast<std::size_t>(blob.length) + 1));
    if (!text) return KVX_ERR_MEMORY;
    for (uint64_t i = 0; i < blob.length; ++i) std::snprintf(text + 2 * i, 3, "%02X", blob.data[i]);
    *out = text;
    return 0;
}

/* The three questions on a CRL's extensions. */
int answer(KvXCryptHandle* crl, int question, char** out) {
    KvXCryptAttributes tree = {0, nullptr};
    switch (question) {
        case 1: {
            if (int rc = KvXCrypt_CRLGetExtension(crl, "authorityKeyIdentifier", 0, &tree, nullptr))
                return rc;
            int rc = KVX_ERR_ENCODING;
            // Only the first item of the tree is used. If there is none, or it is itself a list,
            // rc keeps the encoding error; the tree is freed either way.
            if (tree.count > 0 && !tree.items[0].isList) rc = hexOf(tree.items[0].u.value, out);
            KvXCryptFreeAttributes(&tree);
            return rc;
        }
        case 2: {
            if (int rc = KvXCrypt_CRLGetExtension(crl, "issuerAltName", 0, &tree, nullptr)) return rc;
            std::string text;
            // Joins the plain items as name=value with commas and leaves nested lists out. Items x
            // and y with values 1 and 2 give "x=1,y=2".
            for (int i = 0; i < tree.count; ++i) {
                const KvXCryptAttribute& item = tree.items[i];
                if (item.isList) continue;
                if (!text.empty()) text += ",";
                text += std::string(item.name ? item.name : "") + "=" +
                        std::string(reinterpret_cast<const char*>(item.u.value.data),
                                    static_cast<std::size_t>(item.u.value.length));
            }
            // The text holds its own copies by now, so the tree can go before the remaining checks
            // return.
            KvXCryptFreeAttributes(&tree);
            if (text.empty()) return KVX_ERR_ENCODING;
            char* copy = kvxstrdup(text.c_str());
            if (!copy) return KVX_ERR_MEMORY;
            *out = copy;
            return 0;
        }
        case 3: {
            // crlNumber comes back as its value bytes, in the record's place.
            KvXCryptBlob number = {0, nullptr};
            if (int rc = KvXCrypt_CRLGetExtension(crl, "crlNumber", 0,
                                                  reinterpret_cast<KvXCryptAttributes*>(&number), nullptr))
                return rc;
            const int rc = hexOf(number, out);
            // Freed as a blob because a blob was filled in; KvXCryptFreeAttributes would read the
            // same memory as an array of items.
            KvXCryptFreeBlob(&number);
            return rc;
        }
        default:
            return KVX_ERR_BAD_ARGUMENT;
    }
}

}  // namespace

int KvCrypt_CRLGetExtension(const char* crl, int question, char** out) {
    if (!crl || !out) return KVX_ERR_BAD_ARGUMENT;
    // Checked before decoding, so a bad question number costs no parsing and never reaches the
    // default branch of answer.
    if (question < 1 || question > 3) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* handle = nullptr;
    if (int rc = KvXCrypt_DecodeObject(&handle, KVX_KIND_CRL, reinterpret_cast<const unsigned char*>(crl),
                                       std::strlen(crl), KVX_ENC_TEXT_INPUT, nullptr))
        return rc;
    // The handle lives only for this call. The answer is a separate string that stays valid after
    // the handle is released.
    kvx_handle_ptr owner(handle);
    return answer(handle, question, out);
}
