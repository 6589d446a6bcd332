// Page-origin allow-list: patterns become regular expressions, matched ignoring case against
// the host of a strictly formed origin.
#include "checkURL.h"

#include <re2/re2.h>

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "Console.h"

namespace {

constexpr const char kSource[] = "checkURL";
// A DNS name has at most 253 characters: a longer text is no origin, whatever its shape.
constexpr size_t kMaxOriginLength = 300;

std::vector<std::string> vecDomainRegexs;
bool bIsUnlock = false;

// Patterns come from pages too (the value store's domain lists), so they run on RE2, whose
// time is linear in pattern and host: a backtracking engine let one nested pattern hold the
// daemon for hours. Latin-1 takes every byte as one character, as the patterns are written,
// and a pattern RE2 cannot run (back-references, look-ahead) is refused like a broken one.
RE2::Options expressionOptions() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    return options;
}

bool isLabelCharacter(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A host name of dot-separated labels, each of 1 to 63 letters, digits and inner hyphens (a
// dotted IPv4 address is one too); the end of the name, or null when there is none.
const char* skipHostName(const char* p) {
    for (;;) {
        const char* label = p;
        while (isLabelCharacter(static_cast<unsigned char>(*p)) || *p == '-') ++p;
        const size_t length = static_cast<size_t>(p - label);
        if (length == 0 || length > 63 || *label == '-' || p[-1] == '-') return nullptr;
        if (*p != '.') return p;
        ++p;
    }
}

// A strictly formed origin: "http" or "https" in any letter case, "://", a host name, an
// optional "/" and an optional ":" with digits. Checked by hand: every new adapter copy
// would otherwise compile this expression anew at its first unlock, a large part of the
// session's opening.
bool isOriginShape(const char* url) {
    if (strncasecmp(url, "http", 4) != 0) return false;
    const char* p = url + 4;
    if (*p == 's' || *p == 'S') ++p;
    if (strncmp(p, "://", 3) != 0) return false;
    p = skipHostName(p + 3);
    if (!p) return false;
    if (*p == '/') ++p;
    if (*p == ':') {
        const char* digits = ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (p == digits) return false;
    }
    return *p == '\0';
}

void replaceEvery(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

void ltrim(std::string& s) {
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); }));
}

void rtrim(std::string& s) {
    s.erase(std::find_if(s.rbegin(), s.rend(), [](unsigned char c) { return !std::isspace(c); }).base(),
            s.end());
}

void trim(std::string& s) {
    rtrim(s);
    ltrim(s);
}

void setUnlockURL(const char* patterns) {
    if (!patterns || !*patterns) return;
    std::vector<std::string> pieces;
    const std::string list(patterns);
    for (size_t from = 0;;) {
        const size_t at = list.find(';', from);
        pieces.push_back(list.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    printfColorLine("Enable url check list", "");

    std::vector<std::string> expressions;
    for (std::string& piece : pieces) {
        trim(piece);
        if (piece.empty()) continue;
        if (piece.front() == '.') piece.insert(0, "*");
        if (piece.back() == '.') piece += "*";
        expressions.push_back(piece);
    }
    bIsUnlock = false;
    try {
        for (std::string& pattern : expressions) {
            printfColorLine("Url check list: ", pattern.c_str());
            replaceEvery(pattern, "*", "\\S*");
            replaceEvery(pattern, ".", "\\.");
        }
        vecDomainRegexs = std::move(expressions);
    } catch (const std::exception& e) {
        printfColorWarningLine("setUnlockURL exception: ", e.what());
    }
}

void unlock(const char* url) {
    if (KALMORA_NULL_ARGUMENT(url, "domain")) return;
    try {
        if (strlen(url) > kMaxOriginLength || !isOriginShape(url)) {
            printfColorWarningLine("[Warning] ", "Input domain is not url");
            return;
        }
        if (bIsUnlock || vecDomainRegexs.empty()) return;
        printfColorLine("Unlock original domain input: ", url);

        std::string alternatives;
        for (std::string pattern : vecDomainRegexs) {
            if (pattern.back() == '/') pattern.pop_back();
            alternatives += "(" + pattern + "\\/?)|";
        }
        alternatives.pop_back();
        const RE2 allowed(alternatives, expressionOptions());
        if (!allowed.ok()) {
            printfColorWarningLine("unlock exception: ", allowed.error().c_str());
            return;
        }

        // Only a lower-case scheme is removed, so an upper-case one never matches a host pattern.
        std::string host = url;
        for (const char* scheme : {"https://", "http://"})
            if (host.rfind(scheme, 0) == 0) {
                host.erase(0, strlen(scheme));
                break;
            }
        const size_t port = host.find(':');
        if (port != std::string::npos) host.erase(port);
        if (RE2::FullMatch(host, allowed)) bIsUnlock = true;
    } catch (const std::exception& e) {
        printfColorWarningLine("unlock exception: ", e.what());
    }
}

bool checkDomain(const char* url) {
    if (KALMORA_NULL_ARGUMENT(url, "domain")) return false;
    bIsUnlock = false;
    unlock(url);
    return bIsUnlock;
}

bool isUrlUnlock() {
    return bIsUnlock;
}

void freeCheckURL() {
    vecDomainRegexs.clear();
}
