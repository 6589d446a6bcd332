/* Distinguished names and general names as text, both ways: the CR LF name
 * text of the accessors, one field picked from it, the KEY=VALUE input of
 * names and the TAB-separated input of general-name lists. */
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "KvXCrypt.h"

/* Bits that pick one field of a name text; tried in the order CN, OU, O, C, Email. */
enum KvXCryptNameFieldFlags {
    KVX_NAME_CN = 0x10000,
    KVX_NAME_EMAIL = 0x20000,
    KVX_NAME_O = 0x40000,
    KVX_NAME_OU = 0x80000,
    KVX_NAME_C = 0x100000,
};

/* Name text of the name in a new KvCryptMemAlloc string: 0, 5001 (no entries),
 * 5002; *out is untouched on failure. */
KVXCRYPT_API int kvxGetCertX509Name(X509_NAME* name, int unused, char** out);
/* A name from KEY=VALUE lines (LF, CR trimmed), one RDN per line; null on any
 * failure, an empty name for the empty text. */
KVXCRYPT_API X509_NAME* kvxCrypt_GetX509Name(const char* text);
/* General names from TAB-separated KEY=VALUE entries; null on any failure, an
 * empty stack for the empty text. */
KVXCRYPT_API GENERAL_NAMES* kvxCrypt_GetGeneralName(const char* text);
/* A KvCryptMemAlloc copy of the text; null for null or when memory runs out. */
KVXCRYPT_API char* kvxstrdup(const char* text);

#ifdef __cplusplus
#include <string>

/* ---- The KEY=VALUE line reader shared with the certificate filters ---- */
/* Longest line or entry read; one more fails the whole text. */
constexpr std::size_t kKvxMaxEntry = 1023;
/* How a value is trimmed: name values lose blanks, tabs and line ends only,
 * general names and filters every isspace character. */
enum class KvxValueTrim { NameValue, Space };
/* KEY=VALUE split at the first "=", both sides trimmed; false for a line too
 * long, without "=" or with an empty key. */
bool kvxCryptSplitEntry(const std::string& entry, std::string* key, std::string* value, KvxValueTrim trim);
/* Calls take(piece) for each piece of text between separators until it answers
 * false; a final separator ends the text when allowFinal, else it gives one
 * last empty piece. The empty text has no pieces. False when take refused. */
template <class Take>
bool kvxCryptForEachPiece(const char* text, char separator, bool allowFinal, Take take) {
    const std::string all(text);
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find(separator, start);
        if (!take(all.substr(start, end == std::string::npos ? std::string::npos : end - start)))
            return false;
        if (end == std::string::npos) return true;
        start = end + 1;
        if (start == all.size() && !allowFinal) return take(std::string());
    }
    return true;
}

/* The value of the first field that flags pick in a name text, in a new
 * string (empty when none matches): 0 or 5002. */
int kvxCryptSelectNameField(const char* text, int flags, char** out);

/* How a decoded general name is shown: its node name and value bytes. */
struct KvxShownName {
    const char* node;
    std::string value;
};
KvxShownName kvxCryptShowGeneralName(const GENERAL_NAME* name);
#endif
