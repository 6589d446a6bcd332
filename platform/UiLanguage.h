// The user's first interface language as a BCP 47 tag, from the POSIX locale settings.
#pragma once

#include <string>

// A POSIX locale name ("zh_TW.UTF-8", "de_DE@euro", "C") or tag as a tag with its script
// when the language is written in more than one: zh_TW gives "zh-Hant-TW", zh_CN "zh-Hans-CN".
std::string kalmoraLanguageTag(const std::string& locale);

// The tag of the first entry of LANGUAGE, else of LC_ALL, LC_MESSAGES or LANG (in that order).
std::string kalmoraUiLanguageTag();
