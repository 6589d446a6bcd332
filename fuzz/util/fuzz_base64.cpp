// Runs every Base64 and hex decoder on arbitrary input, each on an exactly sized buffer, and
// checks that decoding an encoding gives the text back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "Tool.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly sized copy: no terminator for the byte decoder to lean on.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size) memcpy(exact.get(), data, size);
    Base64Decode(exact.get(), size);

    const std::string text = asText(data, size);
    free(Base64Decode(text.c_str()));
    std::unique_ptr<char[]> plain(new char[Base64decode_len(text.c_str())]);
    _Base64decode(plain.get(), text.c_str());
    free(Base64DecodeFix(text.c_str()));
    free(HexDecode(text.c_str()));

    char* encoded = Base64Encode(text.c_str());
    if (!encoded) __builtin_trap();
    if (Base64Decode(encoded, strlen(encoded)) != text) __builtin_trap();
    char* decoded = Base64Decode(encoded);
    if (!decoded || text != decoded) __builtin_trap();
    free(decoded);
    free(encoded);

    char* hex = HexEncode(data, size);
    unsigned char* back = HexDecode(hex);
    if (!back || memcmp(back, data, size) != 0) __builtin_trap();
    free(back);
    free(hex);
    return 0;
}
