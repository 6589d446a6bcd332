// The order of JSON map names ignoring case, shared by the map and its getters.
#pragma once

#include <ctype.h>
#include <cstdint>

// The order of two names by their first letters ignoring case, as strcasecmp judges them;
// 0 when those tie or either is a byte above 127, which only the library call judges. Names
// of a map mostly differ in their first letter, and the call costs more than the rest of
// placing a name. The letters are looked up in the locale's own table, the one strcasecmp
// and tolower read (the C++ library declares no inline tolower).
inline int firstLetterOrder(const char* a, const char* b) {
    const unsigned char first = static_cast<unsigned char>(*a);
    const unsigned char other = static_cast<unsigned char>(*b);
    if (first >= 0x80 || other >= 0x80) return 0;
    const int32_t* lower = *__ctype_tolower_loc();
    return lower[first] - lower[other];
}
