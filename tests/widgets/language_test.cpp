// Language setting: locale names to tags, tags and arguments to language words, and the
// module's status.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <string>

#include "DialogResult.h"
#include "Language.h"
#include "UiLanguage.h"

namespace {

// A locale name as the system gives it, and the language tag expected from it.
struct TagCase {
    const char* name;
    const char* locale;
    const char* tag;
};
void PrintTo(const TagCase& c, std::ostream* os) {
    *os << c.name;
}

class WidgetLanguageTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(WidgetLanguageTag, FromLocale) {
    EXPECT_EQ(kalmoraLanguageTag(GetParam().locale), GetParam().tag);
}

// For Chinese the region decides the script: TW, HK and MO give Hant, CN and SG give Hans, and zh
// alone gives Hans. A script already in the name wins, so zh-Hant-CN stays Hant. Encoding and
// modifier are dropped, which turns sr_RS@latin into sr-RS, and C or an empty name falls back to
// en-US.
INSTANTIATE_TEST_SUITE_P(
    Locales, WidgetLanguageTag,
    ::testing::Values(TagCase{"taiwan", "zh_TW.UTF-8", "zh-Hant-TW"},
                      TagCase{"hong_kong", "zh_HK", "zh-Hant-HK"},
                      TagCase{"macao", "zh_MO.UTF-8", "zh-Hant-MO"},
                      TagCase{"china", "zh_CN.UTF-8", "zh-Hans-CN"},
                      TagCase{"singapore", "zh_SG", "zh-Hans-SG"}, TagCase{"chinese_alone", "zh", "zh-Hans"},
                      TagCase{"script_given", "zh-Hant-CN", "zh-Hant-CN"},
                      TagCase{"japan", "ja_JP.UTF-8", "ja-JP"}, TagCase{"modifier", "de_DE@euro", "de-DE"},
                      TagCase{"latin_serbian", "sr_RS@latin", "sr-RS"}, TagCase{"posix_c", "C", "en-US"},
                      TagCase{"c_utf8", "C.UTF-8", "en-US"}, TagCase{"empty", "", "en-US"}),
    [](const auto& info) { return std::string(info.param.name); });

struct WordCase {
    const char* name;
    const char* argument;  // what the command line carries
    const char* lang;      // LANG of the system
    const char* word;
};
void PrintTo(const WordCase& c, std::ostream* os) {
    *os << c.name;
}

class WidgetLanguageArgument : public ::testing::TestWithParam<WordCase> {};

TEST_P(WidgetLanguageArgument, ResolvesToWord) {
    // These variables take precedence over LANG, so a value from the tester's own session would
    // otherwise decide the result.
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", GetParam().lang, 1);
    // A copy, because setLanguange takes a writable character pointer.
    std::string argument = GetParam().argument;
    setLanguange(argument.data());
    EXPECT_EQ(getlanguage2().toStdString(), GetParam().word);
}

// The lower-case word english is taken as it stands, whatever LANG says. ENGLISH, Big5, default
// and 0 all follow the system instead, so 0 gives big5 under zh_TW and english under fr_CA.
INSTANTIATE_TEST_SUITE_P(
    Words, WidgetLanguageArgument,
    ::testing::Values(WordCase{"english_word", "english", "zh_TW.UTF-8", "english"},
                      WordCase{"capitals_follow_system", "ENGLISH", "zh_TW.UTF-8", "big5"},
                      WordCase{"big5_capital_follows_system", "Big5", "ja_JP.UTF-8", "japanese"},
                      WordCase{"default_follows_system", "default", "zh_CN.UTF-8", "gb"},
                      WordCase{"number_on_taiwan", "0", "zh_TW.UTF-8", "big5"},
                      WordCase{"number_on_china", "0", "zh_CN.UTF-8", "gb"},
                      WordCase{"number_on_japan", "0", "ja_JP.UTF-8", "japanese"},
                      WordCase{"number_on_germany", "0", "de_DE.UTF-8", "english"},
                      WordCase{"number_on_canadian_french", "0", "fr_CA.UTF-8", "english"},
                      WordCase{"number_on_britain", "0", "en_GB.UTF-8", "english"}),
    [](const auto& info) { return std::string(info.param.name); });

// Needs a process in which no language has been set yet, and its steps must keep their order,
// since each starts from the word and status the previous one left.
TEST(WidgetLanguageModule, StatusAndFallback) {
    EXPECT_EQ(getlanguage2(), QStringLiteral("default"));
    // Capitals are accepted on this path, unlike on the command line. The status is kFailed even
    // though the word is taken, so only getlanguage2 shows the effect.
    EXPECT_EQ(KvQBHO_setLanguage("BIG5"), QCode::kFailed);
    EXPECT_EQ(getlanguage2(), QStringLiteral("big5"));
    EXPECT_EQ(KvQBHO_setLanguage("french"), QCode::kBadArgument);
    EXPECT_EQ(getlanguage2(), QStringLiteral("default"));
    // An unknown word leaves its mark on the status for good.
    EXPECT_EQ(KvQBHO_setLanguage("gb"), QCode::kBadArgument);
    EXPECT_EQ(getlanguage2(), QStringLiteral("gb"));
    // With the status stuck at kBadArgument, the return values from here on cannot tell an
    // accepted word from a refused one; the stored word can.
    EXPECT_EQ(KvQBHO_setLanguage(""), QCode::kBadArgument);
    EXPECT_EQ(getlanguage2(), QStringLiteral("default"));
    EXPECT_EQ(KvQBHO_setLanguage(nullptr), QCode::kBadArgument);
    EXPECT_EQ(KvQBHO_setLanguage("Default"), QCode::kBadArgument);
    EXPECT_EQ(getlanguage2(), QStringLiteral("default"));
}

}  // namespace
