// Shared set-up of the utility fuzz targets: console lines go nowhere, input becomes a C text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Silence the console once: the map display and the error lines print on every run.
inline void silenceConsole() {
    (void)freopen("/dev/null", "w", stdout);
}

inline std::string asText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size).c_str();
}
