/* Certificates built field by field, and the field writers that the CRL
 * builder shares: hex serials, time texts and extensions in compact forms. */
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "KvCryptBuild.h"
#include "KvCryptLib.h"
#include "KvCryptName.h"
#include "KvCryptProcess.h"

namespace {

using ExtensionStack = STACK_OF(X509_EXTENSION);
using NamePtr = kvx_ptr<X509_NAME, X509_NAME_free>;
using TimePtr = kvx_ptr<ASN1_TIME, ASN1_TIME_free>;
using IntegerPtr = kvx_ptr<ASN1_INTEGER, ASN1_INTEGER_free>;
using GeneralNamesPtr = kvx_ptr<GENERAL_NAMES, GENERAL_NAMES_free>;

// Fourteen digits of date and time with a four-digit year, then a sign and a four-digit offset:
// "20300101120000+0000" is 14 + 5 = 19 characters.
constexpr int kTimeTextLength = 19;
// The same layout with a two-digit year: "300101120000+0000" is 12 + 5 = 17 characters. The two
// lengths differ, so the length alone can tell the forms apart.
constexpr int kUtcTextLength = 17;

// Frees the elements as well as the stack, so it suits only lists that own their extensions, as
// the copies made here do. It is also the deleter of ExtensionsPtr.
void freeExtensions(ExtensionStack* list) {
    sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
}
using ExtensionsPtr = kvx_ptr<ExtensionStack, freeExtensions>;

// Borrows the certificate and does not test the handle. The cast is unchecked, so each public
// entry point must have passed KVX_HANDLE_CHECK for KVX_KIND_CERT before it gets here.
X509* certOf(KvXCryptHandle* cert) {
    return static_cast<X509*>(cert->object);
}

/* Extensions the writer builds from a compact value. */
constexpr int kWritable[] = {NID_netscape_cert_type,
                             NID_key_usage,
                             NID_subject_key_identifier,
                             NID_subject_alt_name,
                             NID_issuer_alt_name,
                             NID_basic_constraints,
                             NID_crl_number,
                             NID_authority_key_identifier,
                             NID_crl_distribution_points,
                             NID_ext_key_usage};

/* Purpose bits of extendedKeyUsage in the order their identifiers are written.
 * The four bits after nsSGC take the NIDs that follow it; no caller sets them. */
struct PurposeRow {
    uint32_t bit;
    // 0 marks the row whose NID purposesOf replaces with NID_ms_scard_logon.
    int nid;
};
const PurposeRow kPurposes[] = {
    {0x1, NID_server_auth},   {0x2, NID_client_auth},   {0x4, NID_email_protect}, {0x8, NID_code_sign},
    {0x80, NID_time_stamp},   {0x100, NID_ms_code_ind}, {0x200, NID_ms_code_com}, {0x400, NID_ms_ctl_sign},
    {0x10, NID_ms_sgc},       {0x800, NID_ms_efs},      {0x20, NID_ns_sgc},       {0x1000, NID_ns_sgc + 1},
    {0x2000, NID_ns_sgc + 2}, {0x4000, NID_ns_sgc + 3}, {0x8000, NID_ns_sgc + 4}, {0x40, 0},
};

/* The NID of a short or long name (ours first) or of dotted text. */
int nidOf(const char* name) {
    // The library's own table is asked first, so its names win over OpenSSL's. The second lookup
    // also takes dotted text, but an identifier that has no registered NID still ends as
    // NID_undef.
    int nid = kvxCryptTxt2Nid(name);
    if (nid == NID_undef) {
        if (ASN1_OBJECT* object = OBJ_txt2obj(name, 0)) {
            nid = OBJ_obj2nid(object);
            ASN1_OBJECT_free(object);
        }
    }
    // A failed lookup is an ordinary answer here, so its errors must not stay queued. The call
    // empties the thread's whole queue, including errors from before this function.
    ERR_clear_error();
    return nid;
}

/* BIT STRING of the bytes without trailing zero bytes; unused bits from the last. */
ASN1_BIT_STRING* bitsOf(const KvXCryptBlob* blob) {
    // A blob without data counts as empty whatever its length says, and yields an empty BIT
    // STRING, as does a blob of zero bytes only.
    std::size_t length = blob->data ? static_cast<std::size_t>(blob->length) : 0;
    while (length && blob->data[length - 1] == 0) --length;
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    if (!bits || !ASN1_STRING_set(bits, blob->data, static_cast<int>(length))) {
        ASN1_BIT_STRING_free(bits);
        return nullptr;
    }
    int unused = 0;
    // The trimming above guarantees a last byte that is not zero, so the loop ends. Example: the
    // bytes A0 00 are cut to A0, binary 10100000, which takes five shifts to bring a 1 to the end,
    // so unused is 5 and three bits remain.
    if (length)
        for (unsigned char last = blob->data[length - 1]; !(last & 1); last >>= 1) ++unused;
    // The low three flag bits hold the unused-bit count, so the old count is cleared before the
    // new one is set. ASN1_STRING_FLAG_BITS_LEFT tells the encoder to use this count instead of
    // working one out itself.
    bits->flags &= ~0x07L;
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT | unused;
    return bits;
}

// Returns a new string that the caller owns, or null when memory runs out. Unlike bitsOf it keeps
// trailing zero bytes, since each byte of an identifier counts.
ASN1_OCTET_STRING* octetsOf(const KvXCryptBlob* blob) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (!octets || !ASN1_OCTET_STRING_set(octets, blob->data, static_cast<int>(blob->length))) {
        ASN1_OCTET_STRING_free(octets);
        return nullptr;
    }
    return octets;
}

/* The extendedKeyUsage purposes of an integer of bits, least significant byte first. */
EXTENDED_KEY_USAGE* purposesOf(const KvXCryptBlob* blob) {
    uint32_t bits = 0;
    // Only the first four bytes matter and longer blobs are cut off silently. Example: the bytes
    // 01 01 give 0x101, which selects NID_server_auth and NID_ms_code_ind.
    for (std::size_t i = 0; i < blob->length && i < 4; ++i)
        bits |= static_cast<uint32_t>(blob->data[i]) << (8 * i);
    EXTENDED_KEY_USAGE* usage = sk_ASN1_OBJECT_new_null();
    if (!usage) return nullptr;
    // The table decides the order of the output, not the bit values: 0x10 comes after 0x400. Bits
    // without a row are ignored, so a value of zero gives an empty list and not an error.
    for (const PurposeRow& row : kPurposes) {
        if (!(bits & row.bit)) continue;
        const int nid = row.nid ? row.nid : NID_ms_scard_logon;
        // The object belongs to OpenSSL's table and is not a copy. ASN1_OBJECT_free leaves such
        // table objects alone, which is why the list can be released with the usual pop_free.
        ASN1_OBJECT* object = OBJ_nid2obj(nid);
        if (!object || !sk_ASN1_OBJECT_push(usage, object)) {
            sk_ASN1_OBJECT_pop_free(usage, ASN1_OBJECT_free);
            return nullptr;
        }
    }
    return usage;
}

/* The value structure of an extension from its compact form; 0 or a code. */
int buildValue(int nid, const void* value, void** out) {
    // The NID also decides what value points to: a KvXCryptBlob, a C string or a
    // KvXCryptAuthorityKeyId. Nothing can check this at run time, so a caller that pairs a name
    // with the wrong type has its memory misread. On success the caller owns the structure in out.
    switch (nid) {
        case NID_netscape_cert_type:
        case NID_key_usage:
            *out = bitsOf(static_cast<const KvXCryptBlob*>(value));
            return *out ? 0 : KVX_ERR_MEMORY;
        case NID_subject_key_identifier:
            *out = octetsOf(static_cast<const KvXCryptBlob*>(value));
            return *out ? 0 : KVX_ERR_MEMORY;
        case NID_subject_alt_name:
        case NID_issuer_alt_name:
            *out = kvxCrypt_GetGeneralName(static_cast<const char*>(value));
            return *out ? 0 : KVX_ERR_ENCODING;
        case NID_basic_constraints: {
            // The text is a comma-separated list in OpenSSL's configuration syntax, such as
            // "CA:TRUE,pathlen:0". A text that cannot be split gives KVX_ERR_ENCODING, while one
            // that splits but holds an unknown name or bad value fails in v2i below with
            // KVX_ERR_GENERAL.
            STACK_OF(CONF_VALUE)* items = X509V3_parse_list(static_cast<const char*>(value));
            if (!items) {
                ERR_clear_error();
                return KVX_ERR_ENCODING;
            }
            const X509V3_EXT_METHOD* method = X509V3_EXT_get_nid(nid);
            *out = method->v2i(method, nullptr, items);
            // The parsed items are only input to v2i, so they are freed whether or not the
            // conversion worked.
            sk_CONF_VALUE_pop_free(items, X509V3_conf_free);
            if (!*out) KVX_OPENSSL_ERROR("v2i_BASIC_CONSTRAINTS");
            return *out ? 0 : KVX_ERR_GENERAL;
        }
        case NID_crl_number: {
            // The blob is the number's magnitude, most significant byte first. A new ASN1_INTEGER
            // has the non-negative type, so a high first bit does not make the number negative.
            const auto* blob = static_cast<const KvXCryptBlob*>(value);
            ASN1_INTEGER* number = ASN1_INTEGER_new();
            if (!number || !ASN1_STRING_set(number, blob->data, static_cast<int>(blob->length))) {
                ASN1_INTEGER_free(number);
                return KVX_ERR_MEMORY;
            }
            *out = number;
            return 0;
        }
        case NID_authority_key_identifier: {
            const auto* record = static_cast<const KvXCryptAuthorityKeyId*>(value);
            // All three fields are optional and a null one is left out of the extension. The smart
            // pointer owns the half-filled structure, so an early return also frees the fields set
            // so far.
            kvx_ptr<AUTHORITY_KEYID, AUTHORITY_KEYID_free> id(AUTHORITY_KEYID_new());
            if (!id) return KVX_ERR_MEMORY;
            if (record->keyIdentifier && !(id->keyid = octetsOf(record->keyIdentifier)))
                return KVX_ERR_MEMORY;
            if (record->issuer && !(id->issuer = kvxCrypt_GetGeneralName(record->issuer)))
                return KVX_ERR_ENCODING;
            if (record->serial)
                if (int rc = kvxCryptSerialFromHex(record->serial, &id->serial)) return rc;
            *out = id.release();
            return 0;
        }
        case NID_crl_distribution_points: {
            // All names from the text go into one distribution point as alternative locations of
            // the same list, not into one point each.
            GeneralNamesPtr names(kvxCrypt_GetGeneralName(static_cast<const char*>(value)));
            if (!names) return KVX_ERR_ENCODING;
            kvx_ptr<CRL_DIST_POINTS, CRL_DIST_POINTS_free> points(sk_DIST_POINT_new_null());
            kvx_ptr<DIST_POINT, DIST_POINT_free> point(DIST_POINT_new());
            if (!points || !point || !(point->distpoint = DIST_POINT_NAME_new())) return KVX_ERR_MEMORY;
            // Type 0 selects the fullname member of the union, so it must agree with the member
            // assigned next. From then on the names belong to the point.
            point->distpoint->type = 0;
            point->distpoint->name.fullname = names.release();
            // The stack takes over the pointer only when the push succeeds. Releasing point after
            // that, and not before, avoids both a leak on failure and a double free on success.
            if (!sk_DIST_POINT_push(points.get(), point.get())) return KVX_ERR_MEMORY;
            point.release();
            *out = points.release();
            return 0;
        }
        case NID_ext_key_usage:
            *out = purposesOf(static_cast<const KvXCryptBlob*>(value));
            return *out ? 0 : KVX_ERR_MEMORY;
        default:
            return KVX_ERR_NOT_SUPPORTED;
    }
}

/* Encodes the structure with the extension's method and appends it. */
int appendEncoded(ExtensionStack** list, int nid, void* structure, int critical) {
    // Takes over structure and frees it on every path, so callers must not touch it afterwards.
    // The method must exist and have an ASN.1 item; callers look the NID up before coming here.
    const X509V3_EXT_METHOD* method = X509V3_EXT_get_nid(nid);
    unsigned char* der = nullptr;
    // With der null on entry OpenSSL allocates the buffer itself, hence the OPENSSL_free on both
    // paths below. A length of zero or less means that nothing usable was encoded.
    const int length = ASN1_item_i2d(static_cast<ASN1_VALUE*>(structure), &der, ASN1_ITEM_ptr(method->it));
    ASN1_item_free(static_cast<ASN1_VALUE*>(structure), ASN1_ITEM_ptr(method->it));
    if (length <= 0) {
        OPENSSL_free(der);
        return KVX_ERR_GENERAL;
    }
    X509_EXTENSION* extension = CreateX509Extension(OBJ_nid2obj(nid), der, length, critical);
    OPENSSL_free(der);
    if (!extension) return KVX_ERR_GENERAL;
    // Position -1 appends. If the list pointer is null, OpenSSL creates the list and stores it
    // through the pointer, which is why the writers take a pointer to a pointer.
    if (!X509v3_add_ext(list, extension, -1)) {
        X509_EXTENSION_free(extension);
        return KVX_ERR_MEMORY;
    }
    X509_EXTENSION_free(extension);  // the list holds a copy
    return 0;
}

void removeExtension(ExtensionStack* list, const ASN1_OBJECT* object) {
    // Finds the first match only and does nothing when there is none. X509v3_delete_ext hands the
    // removed extension over to the caller, so it has to be freed here.
    const int at = X509v3_get_ext_by_OBJ(list, object, -1);
    if (at >= 0) X509_EXTENSION_free(X509v3_delete_ext(list, at));
}

// Takes out the extension at index 0 until none is left, since the later ones move down, then adds
// the list in its own order. X509_add_ext stores copies, so list stays with the caller.
int replaceExtensions(X509* cert, ExtensionStack* list) {
    while (X509_get_ext_count(cert) > 0) X509_EXTENSION_free(X509_delete_ext(cert, 0));
    for (int i = 0; i < sk_X509_EXTENSION_num(list); ++i)
        if (!X509_add_ext(cert, sk_X509_EXTENSION_value(list, i), -1)) return KVX_ERR_MEMORY;
    return 0;
}

/* OpenSSL 3 hides the certificate's extension list: the writers work on a
 * copy, which then replaces the certificate's extensions. On success the
 * version is 3.
 * A failed writer's list still goes back: its removal of an earlier value stays. */
template <class Writer>
int withExtensions(KvXCryptHandle* cert, Writer write) {
    // Callers must have tested the handle and the arguments before this point, because the
    // certificate's extensions are rewritten even when the writer refuses.
    KvXCryptInitialize();
    ExtensionsPtr list(kvxCryptCopyExtensions(X509_get0_extensions(certOf(cert))));
    if (!list) return KVX_ERR_MEMORY;
    // The writer gets a plain pointer while list keeps ownership. Since the list exists already,
    // even when empty, OpenSSL appends in place and raw goes on naming the same stack; a writer
    // must not free or swap it.
    ExtensionStack* raw = list.get();
    const int rc = write(&raw);
    // A failure to put the list back outranks the writer's own code, as the certificate then no
    // longer matches what the writer left.
    if (int replaced = replaceExtensions(certOf(cert), raw)) return replaced;
    // The version field counts from zero, so 2 means version 3, the first version that allows
    // extensions.
    if (rc == 0 && !X509_set_version(certOf(cert), 2)) return KVX_ERR_GENERAL;
    return rc;
}

/* Copies the text and writes a zero offset as Z, as the time types store it. */
std::string normalisedTime(const char* text, std::size_t length) {
    // The text must have at least five characters, which the callers ensure by testing the exact
    // length first. Example: "300101120000+0000" ends in 0000, so its last five characters become
    // Z and "300101120000Z" results. Any other offset passes through unchanged.
    std::string copy(text, length);
    if (copy.compare(length - 4, 4, "0000") == 0) copy.replace(length - 5, 5, "Z");
    return copy;
}

// The text is parsed completely before the setter runs, so a bad time leaves the certificate as it
// was. The setter copies the value and owner frees the parsed one.
int setTime(X509* cert, const char* text, int (*set)(X509*, const ASN1_TIME*)) {
    ASN1_TIME* time = nullptr;
    if (int rc = kvxCryptTimeFromText(text, &time)) return rc;
    TimePtr owner(time);
    return set(cert, time) ? 0 : KVX_ERR_GENERAL;
}

// Shared by issuer and subject, with the OpenSSL setter as the parameter. The setter duplicates
// the name, so the parsed one is freed on return.
int setName(KvXCryptHandle* cert, const char* text, int (*set)(X509*, const X509_NAME*)) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!text) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    NamePtr name(kvxCrypt_GetX509Name(text));
    if (!name) return KVX_ERR_ENCODING;
    return set(certOf(cert), name.get()) ? 0 : KVX_ERR_GENERAL;
}

}  // namespace

/* ---- Field writers ---- */

ExtensionStack* kvxCryptCopyExtensions(const ExtensionStack* own) {
    ExtensionStack* copy = sk_X509_EXTENSION_new_null();
    // For a null source sk_X509_EXTENSION_num gives -1, so the loop is skipped and an empty list
    // comes back. Null therefore means only that memory ran out.
    for (int i = 0; copy && i < sk_X509_EXTENSION_num(own); ++i) {
        X509_EXTENSION* dup = X509_EXTENSION_dup(sk_X509_EXTENSION_value(own, i));
        if (!dup || !sk_X509_EXTENSION_push(copy, dup)) {
            X509_EXTENSION_free(dup);
            // The extension that was not pushed is freed on its own above; this frees those
            // already in the copy.
            freeExtensions(copy);
            return nullptr;
        }
    }
    return copy;
}

int kvxCryptRegisterOid(const char* oid) {
    if (!oid) return NID_undef;
    // The same text serves as identifier, short name and long name, so the object can later be
    // found by its dotted form.
    const int nid = kvxCryptProcessObject(oid, oid, oid);
    if (nid == NID_undef) KVX_OPENSSL_ERROR("OBJ_create");
    return nid;
}

int hex2bin(const char* hex, int length, unsigned char* out, int capacity) {
    // Returns the byte count, -2 for a null text, negative length or bad digit, and -1 when out is
    // too small. The size is tested before the digits, so nothing is written in that case; a bad
    // digit may leave earlier bytes in out.
    if (!hex || length < 0) return -2;
    const int count = (length + 1) / 2;
    if (count > capacity) return -1;
    int at = 0, written = 0;
    // An odd length is read as if a leading zero were there: "1A2" gives 01 A2, and count is (3 +
    // 1) / 2 = 2. After this step an even number of digits remains, so hex[at + 1] below stays
    // within the text.
    if (length % 2) {
        const int digit = HexToInt(hex[at++]);
        if (digit < 0 || digit > 15) return -2;
        out[written++] = static_cast<unsigned char>(digit);
    }
    while (at < length) {
        const int high = HexToInt(hex[at]), low = HexToInt(hex[at + 1]);
        if (high < 0 || high > 15 || low < 0 || low > 15) return -2;
        out[written++] = static_cast<unsigned char>(high << 4 | low);
        at += 2;
    }
    return written;
}

int setASN1Integer(ASN1_INTEGER* integer, const unsigned char* bytes, int length, int copy) {
    // Takes a magnitude, most significant byte first. Leading zeros are dropped, but the last byte
    // stays so that zero keeps one: 00 00 05 becomes 05 and 00 00 becomes 00.
    if (!integer || !bytes || length <= 0) return KVX_ERR_BAD_ARGUMENT;
    while (length > 1 && bytes[0] == 0) ++bytes, --length;
    // This type stands for a non-negative number; the sign lives in the type and not in the bytes.
    integer->type = V_ASN1_INTEGER;
    if (copy) return ASN1_STRING_set(integer, bytes, length) ? 0 : KVX_ERR_MEMORY;
    // The INTEGER only points at the caller's bytes: it must not be freed with them.
    integer->data = const_cast<unsigned char*>(bytes);
    integer->length = length;
    return 0;
}

int bin2hex(const unsigned char* bytes, unsigned length, char* out, int capacity, char separator) {
    if (!out || (!bytes && length)) return KVX_ERR_BAD_ARGUMENT;
    if (capacity < 1) return KVX_ERR_BUFFER_TOO_SMALL;
    // Every byte needs its digits, the NUL and, with a separator, the one that
    // follows it; the last separator is dropped at the end.
    const int need = 2 + 1 + (separator > 0 ? 1 : 0);
    int used = 0;
    for (unsigned i = 0; i < length; ++i) {
        // The test reserves room for a whole step, so with a separator the buffer must be one
        // larger than the final text needs. Example: 01 AB with a colon gives "01:AB", 6 bytes
        // with the NUL, but the second round tests 3 + 4 and so asks for 7. Without a separator it
        // tests 2 + 3, exactly the 5 bytes used.
        if (used + need > capacity) return KVX_ERR_BUFFER_TOO_SMALL;
        // The size 3 covers two digits and a NUL, which the separator or the next byte's digits
        // overwrite.
        std::snprintf(out + used, 3, "%02X", bytes[i]);
        used += 2;
        if (separator > 0) out[used++] = separator;
    }
    if (separator > 0 && used > 0) --used;
    out[used] = '\0';
    return 0;
}

int kvxCryptSetGeneralTime(ASN1_STRING* out, const char* text) {
    // The exact length is a precondition of normalisedTime, which counts back from the end of the
    // text. OpenSSL then checks the digits and ranges.
    if (!out || !text || std::strlen(text) != kTimeTextLength) return KVX_ERR_ENCODING;
    const std::string stored = normalisedTime(text, kTimeTextLength);
    if (!ASN1_GENERALIZEDTIME_set_string(out, stored.c_str())) {
        ERR_clear_error();
        return KVX_ERR_ENCODING;
    }
    return 0;
}

int kvxCryptSetUTCTime(ASN1_STRING* out, const char* text) {
    if (!out || !text || std::strlen(text) != kUtcTextLength) return KVX_ERR_ENCODING;
    const std::string stored = normalisedTime(text, kUtcTextLength);
    if (!ASN1_UTCTIME_set_string(out, stored.c_str())) {
        ERR_clear_error();
        return KVX_ERR_ENCODING;
    }
    return 0;
}

int kvxCryptTimeFromText(const char* text, ASN1_TIME** out) {
    if (!text) return KVX_ERR_BAD_ARGUMENT;
    const std::size_t length = std::strlen(text);
    if (length != kTimeTextLength && length != kUtcTextLength) return KVX_ERR_ENCODING;
    TimePtr time(ASN1_TIME_new());
    if (!time) return KVX_ERR_MEMORY;
    // The length alone picks the type, and the chosen setter also changes the string's type to
    // match. The out parameter is written only on success.
    const int rc = length == kTimeTextLength ? kvxCryptSetGeneralTime(time.get(), text)
                                             : kvxCryptSetUTCTime(time.get(), text);
    if (rc) return rc;
    *out = time.release();
    return 0;
}

int kvxCryptSerialFromHex(const char* hex, ASN1_INTEGER** out) {
    if (!hex) return KVX_ERR_BAD_ARGUMENT;
    unsigned char bytes[KVX_SERIAL_MAX_BYTES];
    const std::size_t length = std::strlen(hex);
    // The length is compared as std::size_t before the cast, so a very long text cannot wrap to a
    // small int. It gets hex2bin's own code for lack of room, and both cases end as
    // KVX_ERR_BUFFER_TOO_SMALL.
    const int count = length > 2 * KVX_SERIAL_MAX_BYTES
                          ? -1
                          : hex2bin(hex, static_cast<int>(length), bytes, KVX_SERIAL_MAX_BYTES);
    if (count == -1) return KVX_ERR_BUFFER_TOO_SMALL;
    // An empty text converts to zero bytes without an error in hex2bin, so it has to be refused
    // here.
    if (count < 0 || count == 0) return KVX_ERR_ENCODING;
    IntegerPtr serial(ASN1_INTEGER_new());
    if (!serial) return KVX_ERR_MEMORY;
    // The last argument asks for a copy, which is essential: bytes is a local array and would be
    // gone when the serial is used.
    if (setASN1Integer(serial.get(), bytes, count, 1)) return KVX_ERR_MEMORY;
    *out = serial.release();
    return 0;
}

int kvxCryptSetExtension(ExtensionStack** list, const char* name, const void* value, int critical) {
    if (!list || !name || !value) return KVX_ERR_BAD_ARGUMENT;
    // An unknown name is refused before the list is touched, so this failure leaves an earlier
    // value in place.
    const int nid = nidOf(name);
    if (nid == NID_undef) return KVX_ERR_BAD_ARGUMENT;
    // The earlier value goes first, also when the new one is refused below.
    if (*list) removeExtension(*list, OBJ_nid2obj(nid));
    // Having a method in OpenSSL is not enough: buildValue must also know the compact form. An
    // extension added to kWritable therefore needs its own case there.
    bool writable = false;
    for (int row : kWritable) writable = writable || row == nid;
    if (!writable || !X509V3_EXT_get_nid(nid)) return KVX_ERR_NOT_SUPPORTED;
    void* structure = nullptr;
    if (int rc = buildValue(nid, value, &structure)) return rc;
    return appendEncoded(list, nid, structure, critical);
}

int kvxCryptSetExtensionByOID(ExtensionStack** list, const char* oid, const char* hex, int critical) {
    if (!list || !oid || !hex) return KVX_ERR_BAD_ARGUMENT;
    // Registering the identifier gives even an extension unknown to OpenSSL a NID, and thus an
    // object to build it with.
    const int nid = kvxCryptRegisterOid(oid);
    if (nid == NID_undef) return KVX_ERR_GENERAL;
    long length = 0;
    // The hex text is the complete encoded value of the extension. It is taken as it stands, with
    // no compact form and no check of its structure here.
    unsigned char* der = OPENSSL_hexstr2buf(hex, &length);
    if (!der) {
        KVX_OPENSSL_ERROR("OPENSSL_hexstr2buf");
        return KVX_ERR_GENERAL;
    }
    X509_EXTENSION* extension =
        CreateX509Extension(OBJ_nid2obj(nid), der, static_cast<int>(length), critical);
    OPENSSL_free(der);
    if (!extension) return KVX_ERR_GENERAL;
    const bool added = X509v3_add_ext(list, extension, -1) != nullptr;
    // The list received its own copy, so this one is freed whether or not the addition worked.
    X509_EXTENSION_free(extension);
    return added ? 0 : KVX_ERR_GENERAL;
}

int kvxCryptAddExtension(ExtensionStack** list, const char* name, const char* purpose, int critical) {
    if (!list || !name || !purpose) return KVX_ERR_BAD_ARGUMENT;
    const int nid = nidOf(name);
    if (nid == NID_undef) return KVX_ERR_BAD_ARGUMENT;
    if (!X509V3_EXT_get_nid(nid)) return KVX_ERR_NOT_SUPPORTED;
    // Only extendedKeyUsage is a list of purposes: another extension must not
    // be decoded as one.
    if (nid != NID_ext_key_usage) return KVX_ERR_NOT_SUPPORTED;
    EXTENDED_KEY_USAGE* purposes = nullptr;
    if (*list) {
        const int at = X509v3_get_ext_by_NID(*list, nid, -1);
        if (at >= 0) {
            // An extension value cannot be extended in place, so the old one is taken out,
            // decoded, given the new purpose and encoded again. The result moves to the end of the
            // list and takes its critical flag from this call, not from the old extension.
            X509_EXTENSION* old = X509v3_delete_ext(*list, at);
            purposes = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(old));
            X509_EXTENSION_free(old);
        }
    }
    if (!purposes) purposes = sk_ASN1_OBJECT_new_null();
    if (!purposes) return KVX_ERR_MEMORY;
    const int purposeNid = kvxCryptRegisterOid(purpose);
    ASN1_OBJECT* object = purposeNid == NID_undef ? nullptr : OBJ_nid2obj(purposeNid);
    if (!object || !sk_ASN1_OBJECT_push(purposes, object)) {
        sk_ASN1_OBJECT_pop_free(purposes, ASN1_OBJECT_free);
        // With an object in hand only the push can have failed, which means memory; without one
        // the purpose could not be registered.
        return object ? KVX_ERR_MEMORY : KVX_ERR_GENERAL;
    }
    return appendEncoded(list, nid, purposes, critical);
}

/* ---- Certificates ---- */

int KvXCrypt_CreateCertificate(KvXCryptHandle** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    kvx_ptr<X509, X509_free> cert(X509_new());
    if (!cert) return KVX_ERR_MEMORY;
    const X509_ALGOR* outer = nullptr;
    // Returns a pointer into the certificate, not a copy, so the loop below changes the
    // certificate's own field through the const_cast.
    X509_get0_signature(nullptr, &outer, cert.get());
    // Both algorithm fields start as sha1WithRSAEncryption; signing replaces them.
    for (const X509_ALGOR* algorithm : {X509_get0_tbs_sigalg(cert.get()), outer})
        if (!X509_ALGOR_set0(const_cast<X509_ALGOR*>(algorithm), OBJ_nid2obj(NID_sha1WithRSAEncryption),
                             V_ASN1_NULL, nullptr))
            return KVX_ERR_GENERAL;
    // 0 means version 1. The first successful extension writer raises it to version 3.
    if (!X509_set_version(cert.get(), 0)) return KVX_ERR_GENERAL;
    if (int rc =
            kvxCryptCreateHandle(out, KVX_KIND_CERT, cert.get(), kvxCryptASN1CertificateMethod(), nullptr))
        return rc;
    // The handle owns the certificate only once it has been created, so ownership is given up
    // after the check; before that the smart pointer frees it.
    cert.release();
    return 0;
}

int KvXCrypt_CertSetSerialNumber(KvXCryptHandle* cert, const char* serial) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    ASN1_INTEGER* number = nullptr;
    if (int rc = kvxCryptSerialFromHex(serial, &number)) return rc;
    IntegerPtr owner(number);
    // OpenSSL stores a copy, so owner can free the parsed number.
    return X509_set_serialNumber(certOf(cert), number) ? 0 : KVX_ERR_MEMORY;
}

int KvXCrypt_CertSetIssuer(KvXCryptHandle* cert, KvXCryptHandle* issuer) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (int rc = KVX_HANDLE_CHECK(issuer, KVX_KIND_CERT, "hIssuer")) return rc;
    // The issuer's subject name becomes this certificate's issuer name. It is copied, so later
    // changes to the issuer do not follow. Only the name is taken over: no key identifier is
    // written and nothing is signed.
    return X509_set_issuer_name(certOf(cert), X509_get_subject_name(certOf(issuer))) ? 0 : KVX_ERR_GENERAL;
}

int KvXCrypt_CertSetIssuerName(KvXCryptHandle* cert, const char* name) {
    return setName(cert, name, X509_set_issuer_name);
}

int KvXCrypt_CertSetSubjectName(KvXCryptHandle* cert, const char* name) {
    return setName(cert, name, X509_set_subject_name);
}

int KvXCrypt_CertSetNotBefore(KvXCryptHandle* cert, const char* time) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    return setTime(certOf(cert), time, X509_set1_notBefore);
}

int KvXCrypt_CertSetNotAfter(KvXCryptHandle* cert, const char* time) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    return setTime(certOf(cert), time, X509_set1_notAfter);
}

int KvXCrypt_CertSetPublicKey(KvXCryptHandle* cert, KvXCryptHandle* publicKey) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (int rc = KVX_HANDLE_CHECK(publicKey, KVX_KIND_PUBLIC_KEY, "hPubKey")) return rc;
    // The certificate holds its own reference to the key, so the key handle may be released
    // afterwards.
    return X509_set_pubkey(certOf(cert), static_cast<EVP_PKEY*>(publicKey->object)) ? 0 : KVX_ERR_GENERAL;
}

int KvXCrypt_CertSetExtension(KvXCryptHandle* cert, const char* name, const void* value, int critical) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    // Tested here as well as in the writer, so that a missing argument returns before
    // withExtensions rewrites anything.
    if (!name || !value) return KVX_ERR_BAD_ARGUMENT;
    return withExtensions(
        cert, [&](ExtensionStack** list) { return kvxCryptSetExtension(list, name, value, critical); });
}

int KvXCrypt_CertSetOIDExtension(KvXCryptHandle* cert, const char* oid, const char* hex, int critical) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!oid || !hex) return KVX_ERR_BAD_ARGUMENT;
    return withExtensions(
        cert, [&](ExtensionStack** list) { return kvxCryptSetExtensionByOID(list, oid, hex, critical); });
}

int KvXCrypt_CertAddExtendedKeyUsage(KvXCryptHandle* cert, const char* purpose, int critical) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!purpose) return KVX_ERR_BAD_ARGUMENT;
    // The name is fixed to the one extension that kvxCryptAddExtension accepts. Calling this once
    // per purpose builds up the list, and the last call decides whether the extension is critical.
    return withExtensions(cert, [&](ExtensionStack** list) {
        return kvxCryptAddExtension(list, "extendedKeyUsage", purpose, critical);
    });
}
