// The allow-list's rule spelled out as plain regular expressions: the reference against
// which the wildcard matcher is checked by the tests and the fuzzer.
#pragma once

#include <regex>
#include <string>
#include <utility>

namespace utiltest {

// One non-empty pattern, completed, "*" -> "\S*", "." -> "\.", closed by an optional "/",
// against the host of a well-formed origin. Compiled once for the many origins a sweep tries:
// compiled per check, the sweep outlasted its time limit on a busy machine.
class RegexRule {
  public:
    explicit RegexRule(std::string pattern)
        : expression_(expressionOf(std::move(pattern)), std::regex::ECMAScript | std::regex::icase) {}
    bool accepts(const std::string& origin) const {
        static const std::regex scheme(R"(https?:\/\/)");
        std::string host = std::regex_replace(origin, scheme, "");
        host = host.substr(0, host.find(':'));
        return std::regex_match(host, expression_);
    }

  private:
    static std::string expressionOf(std::string pattern) {
        static const std::regex star(R"(\*)"), dot(R"(\.)");
        if (pattern.front() == '.') pattern.insert(0, "*");
        if (pattern.back() == '.') pattern += "*";
        pattern = std::regex_replace(pattern, star, R"(\S*)");
        pattern = std::regex_replace(pattern, dot, R"(\.)");
        if (pattern.back() == '/') pattern.pop_back();
        return "(" + pattern + R"(\/?))";
    }
    std::regex expression_;
};

inline bool acceptedByRegex(const std::string& pattern, const std::string& origin) {
    return RegexRule(pattern).accepts(origin);
}

}  // namespace utiltest
