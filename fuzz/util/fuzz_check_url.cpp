// Feeds arbitrary pattern lists and origins to the allow-list, and checks the answer for
// a short wildcard pattern against the same pattern run as a regular expression.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "AllowListRegex.h"
#include "checkURL.h"

namespace {

bool isWildcardCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '*' || c == '/';
}

bool isShortWildcardPattern(const std::string& p) {
    // The regex reference backtracks per "*", so only a few keep it quick.
    return !p.empty() && p.size() <= 40 && std::all_of(p.begin(), p.end(), isWildcardCharacter) &&
           std::count(p.begin(), p.end(), '*') <= 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    // The origin up to the first line end, the pattern list after it; both are C texts.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    if (split == std::string::npos || input.find('\0') != std::string::npos) return 0;
    const std::string origin = input.substr(0, split), patterns = input.substr(split + 1);

    setUnlockURL(patterns.c_str());
    const bool accepted = checkDomain(origin.c_str());
    if (!isShortWildcardPattern(patterns) || origin.size() > 64) return 0;

    setUnlockURL("*");  // accepts exactly the well-formed origins
    const bool wellFormed = checkDomain(origin.c_str());
    if (accepted != (wellFormed && utiltest::acceptedByRegex(patterns, origin))) __builtin_trap();
    return 0;
}
