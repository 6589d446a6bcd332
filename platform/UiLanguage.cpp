// Interface language from the environment, the way desktop programs read it on Linux.
// Linux locales name Chinese by territory only, so the script is derived from it.
#include "UiLanguage.h"

#include <cstdlib>

namespace {

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string upperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

const char* firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return nullptr;
}

}  // namespace

std::string kalmoraLanguageTag(const std::string& locale) {
    // Drop the encoding and the modifier: "zh_TW.UTF-8@radical" names zh_TW.
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return "en-US";
    std::string language;
    std::string script;
    std::string territory;
    size_t start = 0;
    for (int part = 0; start <= name.size(); ++part) {
        size_t end = name.find_first_of("_-", start);
        std::string piece = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == 0) {
            language = lowerAscii(piece);
        } else if (piece.size() == 4 && script.empty() && territory.empty()) {
            script = upperAscii(piece.substr(0, 1)) + lowerAscii(piece.substr(1));
        } else if (territory.empty()) {
            territory = upperAscii(piece);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (language == "zh" && script.empty()) {
        // Taiwan, Hong Kong and Macao write Traditional characters; elsewhere Simplified.
        script = (territory == "TW" || territory == "HK" || territory == "MO") ? "Hant" : "Hans";
    }
    std::string tag = language;
    if (!script.empty()) tag += "-" + script;
    if (!territory.empty()) tag += "-" + territory;
    return tag;
}

std::string kalmoraUiLanguageTag() {
    if (const char* list = firstSet({"LANGUAGE"})) {
        std::string first(list);
        first = first.substr(0, first.find(':'));
        if (!first.empty()) return kalmoraLanguageTag(first);
    }
    const char* locale = firstSet({"LC_ALL", "LC_MESSAGES", "LANG"});
    return kalmoraLanguageTag(locale != nullptr ? locale : "C");
}
