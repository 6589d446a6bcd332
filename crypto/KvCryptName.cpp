/* Name texts and general-name texts: what the certificate, request and CRL
 * accessors show, and what request and certificate building read. */
#include "KvCryptName.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvCryptLib.h"

namespace {

using NamePtr = kvx_ptr<X509_NAME, X509_NAME_free>;
using GeneralNamePtr = kvx_ptr<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = kvx_ptr<GENERAL_NAMES, GENERAL_NAMES_free>;

/* Dotted ids and one-line names are cut here, as the output buffers were. */
constexpr int kTextMax = 256;

constexpr char kUnsupported[] = "<UNSUPPORTED>"; /* shown with its NUL: 14 bytes */

// Both ends are cut up to the first character that isBlank does not accept, and blanks inside the
// text stay. A text of blanks only ends with begin equal to end and gives the empty string. The
// casts to unsigned char matter because std::isspace is undefined for negative values, which bytes
// above 0x7F would be as plain char.
std::string trimmed(const std::string& text, bool (*isBlank)(unsigned char)) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isBlank(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}
// Gives std::isspace the signature that trimmed() takes. It also accepts vertical tab and form
// feed, which isValueBlank leaves in a name value.
bool isSpace(unsigned char c) {
    return std::isspace(c) != 0;
}
bool isValueBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Name-input spellings the library always took besides OpenSSL's names. */
struct KeyAlias {
    const char* key;
    const char* name;
};
// Keys are compared with their case, so "DN" and "dn" each need a row, while "Dn" goes to the
// lookup as typed.
constexpr KeyAlias kNameKeyAliases[] = {
    {"E", "Email"},
    {"DN", "dnQualifier"},
    {"dn", "dnQualifier"},
    {"S", "ST"},
};

// Appends one attribute to the name. False means an unknown key or a value OpenSSL refuses;
// kvxCrypt_GetX509Name then drops the whole name, so a partly filled one does not get out.
bool appendEntry(X509_NAME* name, const std::string& key, const std::string& value) {
    const char* lookup = key.c_str();
    for (const KeyAlias& alias : kNameKeyAliases)
        if (key == alias.key) lookup = alias.name;
    const int nid = kvxCryptTxt2Nid(lookup);
    if (nid == NID_undef) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    // OpenSSL's string table refuses an empty value for most attributes; an
    // empty value is allowed here and stored as an empty PrintableString.
    if (value.empty()) return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_APP_CHOOSE, bytes, 0, -1, 0) == 1;
    // The value must be valid UTF-8 and keep OpenSSL's size limits for the attribute: "C=US" is
    // accepted, "C=USA" is refused because a country name has exactly two characters. The -1
    // appends the entry and the 0 puts it in an RDN of its own.
    return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, bytes, static_cast<int>(value.size()), -1,
                                      0) == 1;
}

/* The pieces of one name entry: its short name (or dotted id) and its value. */
void entryText(const X509_NAME_ENTRY* entry, std::string* shortName, std::string* value) {
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(object);
    // An attribute OpenSSL has no NID for gets no short name and falls through to its dotted id.
    const char* sn = nid != NID_undef ? kvxCryptNid2Sn(nid) : nullptr;
    if (sn) {
        *shortName = sn;
    } else {
        char dotted[kTextMax] = {};
        OBJ_obj2txt(dotted, sizeof dotted, object, 1);
        *shortName = dotted;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    // The caller reuses one string for all entries, so the previous value must go before the early
    // return for an entry without data.
    value->clear();
    if (!data) return;
    // A BMPString holds two bytes per character and would put zero bytes into the text, so it is
    // converted to UTF-8. Other string types are copied byte for byte in their own encoding. A
    // failed conversion leaves the value empty and still shows the entry.
    if (ASN1_STRING_type(data) == V_ASN1_BMPSTRING) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, data);
        if (length > 0) value->assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
        OPENSSL_free(utf8);
        ERR_clear_error();
        return;
    }
    value->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                  static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// Serves the e-mail, DNS and URI kinds, which share the IA5String form. The text belongs to this
// function until GENERAL_NAME_set0_value takes it, hence the separate free on the failure path.
GENERAL_NAME* stringName(int type, const std::string& value) {
    GeneralNamePtr name(GENERAL_NAME_new());
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!name || !text || !ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()))) {
        ASN1_IA5STRING_free(text);
        return nullptr;
    }
    GENERAL_NAME_set0_value(name.get(), type, text);
    return name.release();
}

GENERAL_NAME* upnName(const std::string& value) {
    // Each byte of the value is one Latin-1 character of the UTF8String.
    ASN1_STRING* utf8 = nullptr;
    if (ASN1_mbstring_copy(&utf8, reinterpret_cast<const unsigned char*>(value.data()),
                           static_cast<int>(value.size()), MBSTRING_ASC, B_ASN1_UTF8STRING) <= 0)
        return nullptr;
    kvx_ptr<ASN1_TYPE, ASN1_TYPE_free> any(ASN1_TYPE_new());
    if (!any) {
        ASN1_STRING_free(utf8);
        return nullptr;
    }
    // From here the ASN1_TYPE owns the string, so freeing one frees both.
    ASN1_TYPE_set(any.get(), V_ASN1_UTF8STRING, utf8);
    GeneralNamePtr name(GENERAL_NAME_new());
    ASN1_OBJECT* type = OBJ_nid2obj(NID_ms_upn);
    if (!name || !type || !GENERAL_NAME_set0_othername(name.get(), OBJ_dup(type), any.get())) return nullptr;
    // The general name took over the ASN1_TYPE; without this release it would be freed twice.
    any.release();
    return name.release();
}

GENERAL_NAME* ipName(const std::string& value) {
    // Each dotted part is atoi'd and keeps its low byte; parts after 16 are dropped.
    unsigned char bytes[16];
    int count = 0;
    std::size_t start = 0;
    while (count < 16) {
        const std::size_t dot = value.find('.', start);
        const std::string part =
            value.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        bytes[count++] = static_cast<unsigned char>(std::atoi(part.c_str()) & 0xFF);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    GeneralNamePtr name(GENERAL_NAME_new());
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (!name || !octets || !ASN1_OCTET_STRING_set(octets, bytes, count)) {
        ASN1_OCTET_STRING_free(octets);
        return nullptr;
    }
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets);
    return name.release();
}

GENERAL_NAME* dirName(const std::string& value) {
    // The value is itself name input with LF between its lines, which works because the outer list
    // is split at TABs only. "DirName=CN=A", LF, "O=B" is cut at the first "=", leaving two name
    // lines for this call. A bad line there makes the whole entry fail.
    NamePtr dir(kvxCrypt_GetX509Name(value.c_str()));
    GeneralNamePtr name(GENERAL_NAME_new());
    if (!dir || !name) return nullptr;
    GENERAL_NAME_set0_value(name.get(), GEN_DIRNAME, dir.release());
    return name.release();
}

GENERAL_NAME* registeredName(const std::string& value) {
    // With 0 as last argument OpenSSL takes its known short and long names as well as dotted
    // numbers.
    ASN1_OBJECT* object = OBJ_txt2obj(value.c_str(), 0);
    GeneralNamePtr name(GENERAL_NAME_new());
    if (!object || !name) {
        ASN1_OBJECT_free(object);
        return nullptr;
    }
    GENERAL_NAME_set0_value(name.get(), GEN_RID, object);
    return name.release();
}

/* The general name an input entry asks for; null for refused or unknown keys. */
GENERAL_NAME* generalNameOf(const std::string& key, const std::string& value) {
    // Keys match with their case and without the aliases of name input, apart from "E", which is
    // listed here again.
    if (key == "msUPN") return upnName(value);
    if (key == "Email" || key == "E") return stringName(GEN_EMAIL, value);
    if (key == "DNS") return stringName(GEN_DNS, value);
    if (key == "URI") return stringName(GEN_URI, value);
    if (key == "DirName") return dirName(value);
    if (key == "IP Address") return ipName(value);
    if (key == "Registered ID") return registeredName(value);
    return nullptr;  // "othername", "X400Name", "EdiPartyName" and anything else
}

std::string otherNameValue(const OTHERNAME* other) {
    const ASN1_TYPE* value = other ? other->value : nullptr;
    if (!value) return std::string();
    switch (value->type) {
        case V_ASN1_BOOLEAN:
            // A boolean has no string behind it, so it is shown as its DER content byte, 0xFF for
            // true and 0 for false.
            return std::string(1, value->value.boolean ? '\xFF' : '\0');
        case V_ASN1_NULL:
            return std::string();
        case V_ASN1_OBJECT: {
            char dotted[kTextMax] = {};
            OBJ_obj2txt(dotted, sizeof dotted, value->value.object, 1);
            return dotted;
        }
        default: {
            // The remaining types keep their value as an ASN1_STRING. For a SEQUENCE or SET this
            // holds the complete DER element, header included.
            const ASN1_STRING* bytes = value->value.asn1_string;
            if (!bytes) return std::string();
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bytes)),
                               static_cast<std::size_t>(ASN1_STRING_length(bytes)));
        }
    }
}

// Copies by length and not up to a NUL, so zero bytes inside a decoded name stay visible to the
// caller.
std::string bytesOf(const ASN1_STRING* text) {
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
}

/* Name-field bits with the text that finds them, in the order they are tried. */
struct FieldRow {
    int bit;
    const char* key;
};
// The order of the rows decides when several bits are set: the first row whose bit is set and
// whose text is found wins.
constexpr FieldRow kFields[] = {
    {KVX_NAME_CN, "CN="}, {KVX_NAME_OU, "OU="},       {KVX_NAME_O, "O="},
    {KVX_NAME_C, "C="},   {KVX_NAME_EMAIL, "Email="},
};

}  // namespace

bool kvxCryptSplitEntry(const std::string& entry, std::string* key, std::string* value, KvxValueTrim trim) {
    if (entry.size() > kKvxMaxEntry) return false;
    // Only the first "=" splits, so values may contain more of them: " CN = a=b" gives the key
    // "CN" and the value "a=b". An empty value is accepted here, an empty key is not.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) return false;
    *key = trimmed(entry.substr(0, eq), isSpace);
    if (key->empty()) return false;
    *value = trimmed(entry.substr(eq + 1), trim == KvxValueTrim::NameValue ? isValueBlank : isSpace);
    return true;
}

char* kvxstrdup(const char* text) {
    if (!text) return nullptr;
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(KvCryptMemAlloc(length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

int kvxGetCertX509Name(X509_NAME* name, int, char** out) {
    if (!name || !out) return KVX_ERR_BAD_ARGUMENT;
    const int count = X509_NAME_entry_count(name);
    if (count <= 0) return KVX_ERR_GENERAL;
    std::string text;
    std::string shortName;
    std::string value;
    for (int i = 0; i < count; ++i) {
        entryText(X509_NAME_get_entry(name, i), &shortName, &value);
        // The separator goes before every entry but the first, so the text has no line end after
        // the last one: "CN=a", CR LF, "O=b".
        if (i) text += "\r\n";
        text += shortName;
        text += '=';
        text += value;
    }
    auto* result = static_cast<char*>(KvCryptMemAlloc(text.size() + 1));
    if (!result) return KVX_ERR_MEMORY;
    std::memcpy(result, text.data(), text.size());
    *out = result;
    return KVX_OK;
}

X509_NAME* kvxCrypt_GetX509Name(const char* text) {
    if (!text) return nullptr;
    NamePtr name(X509_NAME_new());
    if (!name) return nullptr;
    // One final LF is allowed, but a blank line in the middle has no "=" and fails the text. The
    // CR of a CR LF pair is at the end of the piece and falls to the value trimming.
    const bool read = kvxCryptForEachPiece(text, '\n', true, [&](const std::string& line) {
        std::string key;
        std::string value;
        return kvxCryptSplitEntry(line, &key, &value, KvxValueTrim::NameValue) &&
               appendEntry(name.get(), key, value);
    });
    ERR_clear_error();
    return read ? name.release() : nullptr;
}

GENERAL_NAMES* kvxCrypt_GetGeneralName(const char* text) {
    if (!text) return nullptr;
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) return nullptr;
    // Unlike name input, a final TAB is refused: it yields an empty last piece, which cannot be
    // split into key and value.
    const bool read = kvxCryptForEachPiece(text, '\t', false, [&](const std::string& entry) {
        std::string key;
        std::string value;
        if (!kvxCryptSplitEntry(entry, &key, &value, KvxValueTrim::Space)) return false;
        GeneralNamePtr name(generalNameOf(key, value));
        if (!name || !sk_GENERAL_NAME_push(names.get(), name.get())) return false;
        // The stack owns the name only after a successful push. Until then the smart pointer keeps
        // it, so a failed push frees it here.
        name.release();
        return true;
    });
    ERR_clear_error();
    return read ? names.release() : nullptr;
}

int kvxCryptSelectNameField(const char* text, int flags, char** out) {
    const char* begin = nullptr;
    for (const FieldRow& row : kFields) {
        if (!(flags & row.bit)) continue;
        if (const char* match = std::strstr(text, row.key)) {
            // The value starts after the "=" of the match and ends before the next CR LF or at the
            // end of the text. For "CN=a", CR LF, "O=lab" and the O bit the result is "lab",
            // length 3. When nothing matches, begin stays null and length 0.
            begin = std::strchr(match, '=') + 1;
            break;
        }
    }
    std::size_t length = 0;
    if (begin) {
        const char* end = std::strstr(begin, "\r\n");
        length = end ? static_cast<std::size_t>(end - begin) : std::strlen(begin);
    }
    auto* value = static_cast<char*>(KvCryptMemAlloc(length + 1));
    if (!value) return KVX_ERR_MEMORY;
    if (length) std::memcpy(value, begin, length);
    *out = value;
    return KVX_OK;
}

KvxShownName kvxCryptShowGeneralName(const GENERAL_NAME* name) {
    int type = -1;
    void* value = GENERAL_NAME_get0_value(name, &type);
    switch (type) {
        case GEN_OTHERNAME:
            return {"othername", otherNameValue(static_cast<OTHERNAME*>(value))};
        case GEN_EMAIL:
            return {"Email", bytesOf(static_cast<ASN1_STRING*>(value))};
        case GEN_DNS:
            return {"DNS", bytesOf(static_cast<ASN1_STRING*>(value))};
        case GEN_X400:
            // sizeof counts the terminator, so the string holds 13 characters and the NUL.
            return {"X400Name", std::string(kUnsupported, sizeof kUnsupported)};
        case GEN_DIRNAME: {
            // X509_NAME_oneline writes the "/CN=a/O=b" form, not the line form that dirName reads.
            char line[kTextMax] = {};
            X509_NAME_oneline(static_cast<X509_NAME*>(value), line, sizeof line);
            return {"DirName", line};
        }
        case GEN_EDIPARTY:
            return {"EdiPartyName", std::string(kUnsupported, sizeof kUnsupported)};
        case GEN_URI:
            return {"URI", bytesOf(static_cast<ASN1_STRING*>(value))};
        case GEN_IPADD: {
            const std::string bytes = bytesOf(static_cast<ASN1_STRING*>(value));
            // Only four-byte addresses are dotted. Other lengths, such as the 16 bytes of IPv6,
            // are handed out as raw bytes.
            if (bytes.size() != 4) return {"IP Address", bytes};
            char dotted[16];
            std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", static_cast<unsigned char>(bytes[0]),
                          static_cast<unsigned char>(bytes[1]), static_cast<unsigned char>(bytes[2]),
                          static_cast<unsigned char>(bytes[3]));
            return {"IP Address", dotted};
        }
        case GEN_RID: {
            char text[kTextMax] = {};
            // The 0 asks for the name of a known identifier and falls back to the dotted number.
            OBJ_obj2txt(text, sizeof text, static_cast<ASN1_OBJECT*>(value), 0);
            return {"Registered ID", text};
        }
        default:
            return {"<UNSUPPORTED>", std::string()};
    }
}
