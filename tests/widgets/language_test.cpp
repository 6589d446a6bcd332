// Language setting: locale names to tags, tags and arguments to language words, and the
// module's status.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <string>

#include "Language.h"
#include "DialogResult.h"
#include "UiLanguage.h"

namespace {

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

INSTANTIATE_TEST_SUITE_P(
    Locales, WidgetLanguageTag,
    ::testing::Values(
        TagCase{"Taiwan", "zh_TW.UTF-8", "zh-Hant-TW"}, TagCase{"HongKong", "zh_HK", "zh-Hant-HK"},
        TagCase{"Macao", "zh_MO.UTF-8", "zh-Hant-MO"}, TagCase{"China", "zh_CN.UTF-8", "zh-Hans-CN"},
        TagCase{"Singapore", "zh_SG", "zh-Hans-SG"}, TagCase{"ChineseAlone", "zh", "zh-Hans"},
        TagCase{"ScriptGiven", "zh-Hant-CN", "zh-Hant-CN"}, TagCase{"Japan", "ja_JP.UTF-8", "ja-JP"},
        TagCase{"Modifier", "de_DE@euro", "de-DE"}, TagCase{"LatinSerbian", "sr_RS@latin", "sr-RS"},
        TagCase{"PosixC", "C", "en-US"}, TagCase{"CUtf8", "C.UTF-8", "en-US"}, TagCase{"Empty", "", "en-US"}),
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
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", GetParam().lang, 1);
    std::string argument = GetParam().argument;
    setLanguange(argument.data());
    EXPECT_EQ(getlanguage2().toStdString(), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Words, WidgetLanguageArgument,
                         ::testing::Values(WordCase{"EnglishWord", "english", "zh_TW.UTF-8", "english"},
                                           WordCase{"CapitalsFollowSystem", "ENGLISH", "zh_TW.UTF-8", "big5"},
                                           WordCase{"Big5CapitalFollowsSystem", "Big5", "ja_JP.UTF-8",
                                                    "japanese"},
                                           WordCase{"DefaultFollowsSystem", "default", "zh_CN.UTF-8", "gb"},
                                           WordCase{"NumberOnTaiwan", "0", "zh_TW.UTF-8", "big5"},
                                           WordCase{"NumberOnChina", "0", "zh_CN.UTF-8", "gb"},
                                           WordCase{"NumberOnJapan", "0", "ja_JP.UTF-8", "japanese"},
                                           WordCase{"NumberOnGermany", "0", "de_DE.UTF-8", "english"},
                                           WordCase{"NumberOnCanadianFrench", "0", "fr_CA.UTF-8", "english"},
                                           WordCase{"NumberOnBritain", "0", "en_GB.UTF-8", "english"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WidgetLanguageModule, StatusAndFallback) {
    EXPECT_EQ(getlanguage2(), QStringLiteral("default"));
    EXPECT_EQ(KvQBHO_setLanguage("BIG5"), QCode::kFailed);
    EXPECT_EQ(getlanguage2(), QStringLiteral("big5"));
    EXPECT_EQ(KvQBHO_setLanguage("french"), QCode::kBadArgument);
    EXPECT_EQ(getlanguage2(), QStringLiteral("default"));
    // An unknown word leaves its mark on the status for good.
    EXPECT_EQ(KvQBHO_setLanguage("gb"), QCode::kBadArgument);
    EXPECT_EQ(getlanguage2(), QStringLiteral("gb"));
    EXPECT_EQ(KvQBHO_setLanguage(""), QCode::kBadArgument);
    EXPECT_EQ(getlanguage2(), QStringLiteral("default"));
    EXPECT_EQ(KvQBHO_setLanguage(nullptr), QCode::kBadArgument);
    EXPECT_EQ(KvQBHO_setLanguage("Default"), QCode::kBadArgument);
    EXPECT_EQ(getlanguage2(), QStringLiteral("default"));
}

}  // namespace
