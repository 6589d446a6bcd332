// Text, number and version helpers of the utility library: decimal conversion
// with a remembered error code, replacing and splitting, ranges, padding, ids.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A letter in the C locale's lower case, as strcasecmp compares letters; other bytes as they are.
constexpr char lowerLetter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text starts with word, the text's letters compared ignoring case (word is lower case):
// strncasecmp's answer in the C locale, without a call for the few bytes it usually looks at.
constexpr bool startsWithWord(const char* text, std::string_view word) {
    for (const char c : word)
        if (lowerLetter(*text++) != c) return false;
    return true;
}

// A null pointer or the empty text.
inline bool isEmpty(const char* text) {
    return text == nullptr || *text == '\0';
}

long charToLong(const char* text);
// strict: only an optional leading '-' and decimal digits are accepted.
long charToLong(const char* text, bool strict);
// base 2 to 36, or 0 for the prefix rules of strtol.
long charToLong(const char* text, int base);
bool isCharToLongError();

// Owned copy with every occurrence of pattern replaced; NULL for a NULL text.
char* replace(const char* text, const char* pattern, const char* replacement);
// Non-empty runs between any of the delimiter characters, as views into text.
std::vector<std::string_view> split(std::string_view text, std::string_view delimiters);
// Appends the pieces between occurrences of separator (empty pieces included,
// a trailing empty rest left out).
void splitString(std::string_view text, std::vector<std::string>& out, std::string_view separator);
// Owned NULL-terminated array of owned pieces; the caller frees each and the array.
char** getSubStringList(const char* text, const char* separator);

// The pattern comes first. Inline: the request path asks with fixed prefixes, which the
// compiler then compares in place.
inline bool startsWith(const char* prefix, const char* text) {
    if (prefix == nullptr) return true;
    if (text == nullptr) return false;
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
bool endsWith(const char* suffix, const char* text);

// Owned copy of text[begin, end); NULL when end < begin.
char* getRangeValue(const char* text, unsigned long begin, unsigned long end);
std::unique_ptr<char[]> getRangeValue(std::string_view view);

char* UpToLow(const char* text);
// Owned text of width characters: text right-aligned over fill.
char* PaddingWith(const char* text, int width, char fill);
char* PaddingWith(int value, int width, char fill);

// Owned page session id: eight characters of 0-9 and A-Z, then "_SID".
char* genUUID();

// -1 when a < b, 0 when equal, 1 when a > b, 3 for unlike or bad formats,
// KALMORA_ERR_BAD_ARGUMENT for a NULL argument.
int checkVersion(const char* a, const char* b);
void remove_substring(std::string& s, const char* pattern);
