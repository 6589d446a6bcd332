// Page-origin allow-list: which origins a pattern list accepts, and how the unlock
// flag moves between the calls.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <iterator>
#include <string>
#include <vector>

#include "AllowListRegex.h"
#include "UtilTestSupport.h"
#include "checkURL.h"

namespace {

struct OriginCase {
    const char* name;
    const char* patterns;
    const char* origin;
    bool accepted;
};

const OriginCase kOrigins[] = {
    {"subdomain", "*.example.com", "https://app.example.com", true},
    {"upper_case_host_and_port", "*.example.com", "https://APP.EXAMPLE.COM:8443", true},
    {"deeper_subdomain_with_slash", "*.example.com", "https://a.b.example.com/", true},
    {"plain_http", "*.example.com", "http://app.example.com", true},
    {"slash_then_port", "*.example.com", "https://app.example.com/:443", true},
    {"bare_domain_not_covered_by_wildcard", "*.example.com", "https://example.com", false},
    {"look_alike_suffix", "*.example.com", "https://app.example.com.evil", false},
    {"look_alike_prefix", "*.example.com", "https://appexample.com", false},
    {"look_alike_label", "*.example.com", "https://evil-example.com", false},
    {"path", "*.example.com", "https://app.example.com/path", false},
    {"user_part", "*.example.com", "https://evil.com@app.example.com", false},
    {"user_part_reversed", "*.example.com", "https://app.example.com@evil.com", false},
    {"upper_case_scheme", "*.example.com", "HTTPS://app.example.com", false},
    {"other_scheme", "*.example.com", "ftp://app.example.com", false},
    {"no_scheme", "*.example.com", "app.example.com", false},
    {"slash_after_port", "*.example.com", "https://app.example.com:8443/", false},
    {"ipv6", "*", "https://[::1]:443", false},
    {"exact_host", "example.com", "https://example.com", true},
    {"exact_host_refuses_subdomain", "example.com", "https://www.example.com", false},
    {"dot_is_literal", "example.com", "https://examplexcom", false},
    {"pattern_with_final_slash", "example.com/", "https://example.com", true},
    {"ipv4_pattern", "127.0.0.1", "http://127.0.0.1:8080", true},
    {"ipv4_other_address", "127.0.0.1", "http://127.0.0.2", false},
    {"second_of_two_patterns", "*.example.com; example.org", "https://EXAMPLE.org", true},
    {"leading_dot_means_any_prefix", ".example.org", "https://www.example.org", true},
    {"trailing_dot_means_any_suffix", ".example.org.", "https://www.example.org.tw", true},
    {"trailing_dot_needs_the_dot", ".example.org.", "https://www.example.org", false},
    {"origin_longer_than_a_host_name", "*", nullptr, false},
    // Patterns with other regular-expression characters keep their regex meaning.
    {"regex_alternative", "(app|www).example.com", "https://www.example.com", true},
    {"regex_alternative_refuses_others", "(app|www).example.com", "https://api.example.com", false},
    {"regex_class_beside_wildcard", "*.example.com; [0-9]+.example.org", "https://42.example.org", true},
    {"regex_class_refuses_letters", "*.example.com; [0-9]+.example.org", "https://ab.example.org", false},
    {"many_wildcards_accept", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*.example.com",
     "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example.com", true},
    // A backtracking engine takes longer than the test run on these: the match must not backtrack.
    {"many_wildcards_refuse", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
     "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example.com", false},
    {"nested_quantifiers_refuse", "((((((((((a+)+)+)+)+)+)+)+)+)+)+b",
     "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    {"nested_quantifiers_accept", "((((((((((a+)+)+)+)+)+)+)+)+)+)+b",
     "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
};

class AllowList : public testing::TestWithParam<OriginCase> {};

TEST_P(AllowList, AcceptsOnlyListedHosts) {
    const OriginCase& c = GetParam();
    // A null origin stands for a well-formed one far longer than any host name.
    std::string origin = c.origin ? c.origin : "https://";
    if (!c.origin) {
        for (int i = 0; i < 20000; ++i) origin += "a.";
        origin += "com";
    }
    utiltest::captureStdout([&] {
        setUnlockURL(c.patterns);
        EXPECT_EQ(checkDomain(origin.c_str()), c.accepted);
        EXPECT_EQ(isUrlUnlock(), c.accepted);
    });
}

INSTANTIATE_TEST_SUITE_P(CheckUrl, AllowList, testing::ValuesIn(kOrigins),
                         [](const testing::TestParamInfo<OriginCase>& info) {
                             return std::string(info.param.name);
                         });

// Every pattern of up to four wildcard-pattern characters against origins that exercise
// case, ports, a final "/", and an upper-case scheme: the list answers as the regex does.
TEST(CheckUrl, WildcardPatternsAnswerAsTheirRegex) {
    const char alphabet[] = {'a', 'B', '*', '.', '-', '/'};
    std::vector<std::string> patterns, level = {""};
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> next;
        for (const std::string& stem : level)
            for (char c : alphabet) next.push_back(stem + c);
        patterns.insert(patterns.end(), next.begin(), next.end());
        level = std::move(next);
    }
    const char* const origins[] = {
        "https://a",       "http://A.b",  "https://ab.a:8443", "https://a-b.ba/", "https://b.a.a",
        "https://aaa/:80", "HTTPS://a.b", "http://1.2.3.4",    "https://ba",      "https://a.ab.b",
    };
    size_t accepted = 0;
    std::string differing;  // checked outside the capture, which would swallow the message
    utiltest::captureStdout([&] {
        for (const std::string& pattern : patterns) {
            setUnlockURL(pattern.c_str());
            const utiltest::RegexRule rule(pattern);
            for (const char* origin : origins) {
                const bool expected = rule.accepts(origin);
                if (checkDomain(origin) != expected && differing.empty())
                    differing = pattern + " with " + origin;
                accepted += expected;
            }
        }
    });
    EXPECT_EQ(differing, "");
    // The sweep means something only when both answers occur.
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, patterns.size() * std::size(origins));
}

// The origin's shape is checked by hand; it must accept exactly what the expression it
// stands for accepts. Random texts of the shape's own characters and pieces find any case in
// which the two part (labels of 63 and 64 characters, hyphens at a label's ends, ports).
TEST(CheckUrl, OriginShapeAsItsExpression) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_case_sensitive(false);
    const RE2 expression(
        R"(https?:\/\/(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3})|(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*))\/?(:\d+)?)",
        options);
    ASSERT_TRUE(expression.ok());
    const std::string pieces[] = {
        "http://", "HTTPS://", "hTtPs://", "https:/", "http:///",           "a", "Z", "9", "-", ".", "/", ":",
        "443",     "255",      "\xe9",     " ",       std::string(62, 'b'), "_"};
    uint32_t seed = 99;
    auto next = [&seed](size_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    setUnlockURL("*");
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string url = next(4) ? pieces[next(3)] : "";
        for (size_t n = next(8); n > 0; --n) url += pieces[3 + next(std::size(pieces) - 3)];
        const bool expected = RE2::FullMatch(url, expression);
        ASSERT_EQ(checkDomain(url.c_str()), expected) << url;
        accepted += expected;
    }
    // Both answers came up often.
    EXPECT_GT(accepted, 1000);
    EXPECT_LT(accepted, 19000);
    freeCheckURL();
}

TEST(CheckUrl, PatternListIsTrimmedAndCompleted) {
    const std::string printed = utiltest::captureStdout([] {
        setUnlockURL("*.example.com; ;.example.org. ;");
        EXPECT_TRUE(checkDomain("https://a.example.com"));
        EXPECT_TRUE(checkDomain("https://www.example.org.tw"));
    });
    EXPECT_NE(printed.find("Enable url check list"), std::string::npos);
    EXPECT_NE(printed.find("*.example.org.*"), std::string::npos) << printed;
    size_t entries = 0;
    for (size_t at = printed.find("Url check list: "); at != std::string::npos;
         at = printed.find("Url check list: ", at + 1))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(CheckUrl, FlagLifecycle) {
    utiltest::captureStdout([] {
        setUnlockURL("*.example.com");
        EXPECT_FALSE(isUrlUnlock());
        unlock("https://evil.com");
        EXPECT_FALSE(isUrlUnlock());
        unlock("https://app.example.com");
        EXPECT_TRUE(isUrlUnlock());
        // Once set, unlock tests nothing more.
        unlock("https://evil.com");
        EXPECT_TRUE(isUrlUnlock());
        // An empty list changes nothing; a new list clears the flag.
        setUnlockURL("");
        setUnlockURL(nullptr);
        EXPECT_TRUE(isUrlUnlock());
        setUnlockURL("*.example.com");
        EXPECT_FALSE(isUrlUnlock());
        unlock("https://app.example.com");
        EXPECT_TRUE(isUrlUnlock());
        // Releasing empties the list but keeps the flag; checkDomain clears it first.
        freeCheckURL();
        EXPECT_TRUE(isUrlUnlock());
        EXPECT_FALSE(checkDomain("https://app.example.com"));
        EXPECT_FALSE(isUrlUnlock());
    });
}

TEST(CheckUrl, BadInputLeavesTheFlag) {
    utiltest::captureStdout([] {
        setUnlockURL("*.example.com");
        unlock("https://app.example.com");
        ASSERT_TRUE(isUrlUnlock());
    });
    std::string printed = utiltest::captureStdout([] { unlock("not a url"); });
    EXPECT_NE(printed.find("Input domain is not url"), std::string::npos);
    EXPECT_TRUE(isUrlUnlock());
    printed = utiltest::captureStdout([] { unlock(nullptr); });
    EXPECT_NE(printed.find("Parameter domain is null at checkURL"), std::string::npos) << printed;
    EXPECT_TRUE(isUrlUnlock());
    printed = utiltest::captureStdout([] { EXPECT_FALSE(checkDomain(nullptr)); });
    EXPECT_TRUE(isUrlUnlock());

    // A pattern that is no regular expression is reported when it is used.
    printed = utiltest::captureStdout([] {
        setUnlockURL("exa(mple.com");
        unlock("https://example.com");
    });
    EXPECT_NE(printed.find("unlock exception: "), std::string::npos) << printed;
    EXPECT_FALSE(isUrlUnlock());

    // So is one that needs backtracking (a back-reference): it refuses every origin.
    printed = utiltest::captureStdout([] {
        setUnlockURL("(a)\\1.example.com;*.example.org");
        unlock("https://aa.example.com");
        unlock("https://www.example.org");
    });
    EXPECT_NE(printed.find("unlock exception: "), std::string::npos) << printed;
    EXPECT_FALSE(isUrlUnlock());
}

// A page's deeply nested pattern works like a flat one without exhausting the stack, and
// one beyond the engine's memory budget gives the unusable-pattern warning.
TEST(CheckUrl, DeepAndHugePatterns) {
    const auto nested = [](size_t depth) {
        return std::string(depth, '(') + "app.example.com" + std::string(depth, ')');
    };
    struct {
        const char* name;
        std::string patterns;
        bool accepted;
    } cases[] = {
        {"400 deep", nested(400), true},
        {"100000 deep", nested(100000), true},
        {"100000 deep beside a plain pattern", "*.example.com;" + nested(100000), true},
        {"too large to compile", "*.example.com;(((app{1000}){1000}){1000})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool accepted = false;
        const std::string printed = utiltest::captureStdout([&] {
            setUnlockURL(c.patterns.c_str());
            accepted = checkDomain("https://app.example.com");
        });
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(printed.find("unlock exception: ") != std::string::npos, !c.accepted);
    }
}

TEST(CheckUrl, TrimHelpers) {
    std::string both = " \t a b \n", left = both, right = both;
    trim(both);
    ltrim(left);
    rtrim(right);
    EXPECT_EQ(both, "a b");
    EXPECT_EQ(left, "a b \n");
    EXPECT_EQ(right, " \t a b");
}

}  // namespace
