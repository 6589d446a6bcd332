// The hexadecimal text that dialog command lines carry (two upper-case digits per byte),
// written apart from the coder under test so the tests check it against their own.
#pragma once

#include <string>

namespace KalmoraRig {

inline std::string commandHex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace KalmoraRig
