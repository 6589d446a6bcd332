// Page-origin allow-list: patterns become regular expressions, or plain wildcard forms
// where they hold only host characters, matched ignoring case against the host of a
// strictly formed origin.
#include "checkURL.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Console.h"

namespace {

constexpr const char kSource[] = "checkURL";

// A DNS name has at most 253 characters; longer texts are no origin, and the
// regular-expression engine recurses once per character, so a page-sized header
// would exhaust the stack.
constexpr size_t kMaxOriginLength = 300;
// std::regex also compiles and matches by recursion, so a page's pattern of some ten
// thousand brackets overflows the stack; a host pattern never comes near this length.
constexpr size_t kMaxExpressionLength = 1000;

std::vector<std::string> vecDomainRegexs;
// Per pattern, in the order of vecDomainRegexs: the wildcard form of a pattern made only of
// host characters, "*" and ".", which is matched without std::regex; std::regex backtracks
// over every "\S*" against every split of the host, so a page's list of a few wildcards
// stalls a listener thread for seconds. Empty for patterns that need the regex.
std::vector<std::optional<std::string>> vecDomainGlobs;
bool bIsUnlock = false;

const std::regex& originExpression() {
    static const std::regex expression(
        R"(^https?:\/\/(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3})|(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*))\/?(:\d+)?$)",
        std::regex::ECMAScript | std::regex::icase);
    return expression;
}

void replaceEvery(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

bool isGlobCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '*' || c == '/';
}

std::optional<std::string> globOf(const std::string& pattern) {
    if (!std::all_of(pattern.begin(), pattern.end(), isGlobCharacter)) return std::nullopt;
    std::string glob = pattern;
    if (glob.back() == '/') glob.pop_back();  // as in the regex, one final "/" is optional
    return glob;
}

// Wildcard match ignoring ASCII case, "*" standing for any run: on failure only the last
// "*" takes one more character, so the work stays within pattern length x host length.
// A "*" here equals "\S*" because an origin host holds no blanks.
bool globMatch(const std::string& glob, const char* host, size_t length) {
    size_t g = 0, h = 0, star = std::string::npos, resume = 0;
    while (h < length) {
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            resume = h;
        } else if (g < glob.size() && std::tolower(static_cast<unsigned char>(glob[g])) ==
                                          std::tolower(static_cast<unsigned char>(host[h]))) {
            ++g, ++h;
        } else if (star != std::string::npos) {
            g = star + 1;
            h = ++resume;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

// The host, with its possible trailing "/", against one wildcard pattern closed by an optional "/".
bool globAccepts(const std::string& glob, const std::string& host) {
    return globMatch(glob, host.data(), host.size()) ||
           (!host.empty() && host.back() == '/' && globMatch(glob, host.data(), host.size() - 1));
}

bool isOrigin(const char* url) {
    return std::char_traits<char>::length(url) <= kMaxOriginLength &&
           std::regex_match(url, originExpression());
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
        std::vector<std::optional<std::string>> globs;
        for (std::string& pattern : expressions) {
            printfColorLine("Url check list: ", pattern.c_str());
            globs.push_back(globOf(pattern));
            replaceEvery(pattern, "*", "\\S*");
            replaceEvery(pattern, ".", "\\.");
        }
        vecDomainRegexs = std::move(expressions);
        vecDomainGlobs = std::move(globs);
    } catch (const std::exception& e) {
        printfColorWarningLine("setUnlockURL exception: ", e.what());
    }
}

void unlock(const char* url) {
    if (KALMORA_NULL_ARGUMENT(url, "domain")) return;
    try {
        if (!isOrigin(url)) {
            printfColorWarningLine("[Warning] ", "Input domain is not url");
            return;
        }
        if (bIsUnlock || vecDomainRegexs.empty()) return;
        printfColorLine("Unlock original domain input: ", url);

        // The expression of the patterns that need the regex is built first, so that one
        // pattern that is no regular expression still refuses every origin.
        std::string alternatives;
        for (size_t i = 0; i < vecDomainRegexs.size(); ++i) {
            if (vecDomainGlobs[i]) continue;
            std::string pattern = vecDomainRegexs[i];
            if (pattern.size() > kMaxExpressionLength)
                throw std::regex_error(std::regex_constants::error_complexity);
            if (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
            alternatives += "(" + pattern + "\\/?)|";
        }
        std::optional<std::regex> allowed;
        if (!alternatives.empty()) {
            alternatives.pop_back();
            allowed.emplace(alternatives, std::regex::ECMAScript | std::regex::icase);
        }

        // Only a lower-case scheme is removed, so an upper-case one never matches a host pattern.
        std::string host = std::regex_replace(std::string(url), std::regex(R"(https?:\/\/)"), "");
        const size_t port = host.find(':');
        if (port != std::string::npos) host.erase(port);
        const bool globbed = std::any_of(vecDomainGlobs.begin(), vecDomainGlobs.end(),
                                         [&](const auto& glob) { return glob && globAccepts(*glob, host); });
        if (globbed || (allowed && std::regex_match(host, *allowed))) bIsUnlock = true;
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
    vecDomainGlobs.clear();
}
