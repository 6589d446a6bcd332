// The allow-list's rule spelled out as plain regular expressions: the reference against
// which the wildcard matcher is checked by the tests and the fuzzer.
#pragma once

#include <regex>
#include <string>

namespace utiltest {

// One non-empty pattern, completed, "*" -> "\S*", "." -> "\.", closed by an optional "/",
// against the host of a well-formed origin.
inline bool acceptedByRegex(std::string pattern, const std::string& origin) {
    if (pattern.front() == '.') pattern.insert(0, "*");
    if (pattern.back() == '.') pattern += "*";
    pattern = std::regex_replace(pattern, std::regex(R"(\*)"), R"(\S*)");
    pattern = std::regex_replace(pattern, std::regex(R"(\.)"), R"(\.)");
    if (pattern.back() == '/') pattern.pop_back();
    std::string host = std::regex_replace(origin, std::regex(R"(https?:\/\/)"), "");
    host = host.substr(0, host.find(':'));
    return std::regex_match(
        host, std::regex("(" + pattern + R"(\/?))", std::regex::ECMAScript | std::regex::icase));
}

}  // namespace utiltest
