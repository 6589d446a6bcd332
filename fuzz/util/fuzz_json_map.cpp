// Parses arbitrary text as a request map and runs every map operation over the result.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Json.h"
#include "Tool.h"

// Checks the map parser and its operations against each other on one arbitrary text per run. A
// parsed map must keep its size limit and its order, each name must be found again, and the
// printing and adding calls then work on that same map before it is released.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = asText(data, size);
    KalmoraJsonMap* map = getKalmoraJsonMap(text.c_str());
    if (map) {
        if (map->count > 128) __builtin_trap();
        for (unsigned long i = 0; i < map->count; ++i) {
            // The binary search relies on ascending order; equal neighbours pass.
            if (i > 0 && compareKalmoraJsonUnit(&map->units[i - 1], &map->units[i]) > 0) __builtin_trap();
            // Every parsed name must be found again.
            char* value = BinarySearchKalmoraJsonMap(map, map->units[i], 0, static_cast<int>(map->count) - 1);
            if (!value) __builtin_trap();
            free(value);
        }
        free(getKalmoraMapString(map, true));
        free(getKalmoraMapString(map, false));
        showKalmoraJsonMap(map);
        addKalmoraJsonMapUnit(map, "result", 0);
        const unsigned char bytes[] = {0, 1, 2};
        // The length goes along because the first byte is zero, which would end a C text at once.
        addKalmoraJsonMapUnit(map, "bin", bytes, sizeof bytes);
        // The name points into the map's own storage while the map is being changed.
        if (map->count > 0) addKalmoraJsonMapUnit(map, map->units[0].name, "replaced");
        KalmoraJsonFinal(map);
    }
    // The single-key scanners take the same texts.
    const std::string key = text.substr(0, text.find_first_of("\":, "));
    free(getJsonCharValue(text.c_str(), key.c_str()));
    getJsonBoolValue(text.c_str(), "flag");
    getJsonLongValue(text.c_str(), "n");
    return 0;
}
