// Reads a key through every typed getter with a fuzzed set of modifiers, secret and value, then
// runs the getters over every name of the input parsed as a request map.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "Json.h"
#include "Tool.h"

namespace {

void readAll(const KalmoraJsonMap* map, const char* key) {
    free(getKalmoraJsonCharType(map, key));
    getKalmoraJsonLongType(map, key);
    getKalmoraJsonIntType(map, key);
    getKalmoraJsonBoolType(map, key);
    hasKalmoraJsonKey(map, key);
    try {
        getKalmoraJsonFloatType(map, key);
    } catch (const std::logic_error&) {
    }
    try {
        getKalmoraJsonDoubleType(map, key);
    } catch (const std::logic_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceConsole();
    return 0;
}

// Input: one byte of modifier bits, then the value, a line feed and the page's secret.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kModifiers[] = {
        "k_KalmoraEncryptFlag",     "k_KalmoraFlag", "k_KalmoraSlashFlag",
        "k_KalmoraBase64Flag",      "k_KalmoraHide", "k_KalmoraHide_KalmoraEncryptFlag",
        "k_KalmoraHide_KalmoraFlag"};
    const std::string rest = asText(data + 1, size - 1);
    const size_t split = rest.find('\n');
    const std::string value = rest.substr(0, split);
    const std::string secret = split == std::string::npos ? std::string() : rest.substr(split + 1);

    auto* map = static_cast<KalmoraJsonMap*>(calloc(1, sizeof(KalmoraJsonMap)));
    if (!map) return 0;
    addKalmoraJsonMapUnit(map, "k", value.c_str());
    for (unsigned bit = 0; bit < sizeof kModifiers / sizeof *kModifiers; ++bit) {
        if (data[0] & (1u << bit))
            addKalmoraJsonMapUnit(map, kModifiers[bit], bit == 4 ? value.c_str() : "true");
    }
    if (data[0] & 0x80) addKalmoraJsonMapUnit(map, getKalmoraModifierKeyName(), secret.c_str());
    setJsonCheck(data[0] & 0x40);
    readAll(map, "k");
    showKalmoraJsonMap(map);
    KalmoraJsonFinal(map);

    KalmoraJsonMap* parsed = getKalmoraJsonMap(rest.c_str());
    if (parsed) {
        for (unsigned long i = 0; i < parsed->count; ++i) readAll(parsed, parsed->units[i].name);
        KalmoraJsonFinal(parsed);
    }
    setJsonCheck(false);
    return 0;
}
