// Page-origin allow-list: which origins a pattern list accepts, and how the unlock
// flag moves between the calls.
#include <gtest/gtest.h>

#include <string>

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
