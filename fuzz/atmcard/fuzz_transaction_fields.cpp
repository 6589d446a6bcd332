// The page's texts of a transaction (fields, confirmation, keyed request) through the split,
// the check per processing code, the compose step and the request formatter, and the hex
// reader of the PC/SC helpers: no crash, no read past a value, compose data of at most 255.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "KvSCUtil.h"
#include "KvXWebATM.h"
#include "KvXWebATMRequest.h"

namespace {

const int kCodes[] = {2500, 2510, 2520, 2521, 2531, 2532, 2561, 2566, 2568, 2590, 9999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The split prints every item; keep the run quiet.
    static FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size < 2) return 0;
    const int pcode = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
    const int flags = data[1] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    char* values[8] = {};
    if (SplitStr(text.c_str(), values, 8, ";", ":", 0) == 0) {
        char* account = nullptr;
        if (Check_TAC(values, pcode, flags, &account) == 0) {
            char* compose = nullptr;
            int length = 0;
            if (CombineComposeData(pcode, values, account, 0, &compose, &length) == 0 &&
                (length > 255 || strlen(compose) != static_cast<size_t>(length)))
                __builtin_trap();
            KvCryptMemFree(compose);
        }
        KvCryptMemFree(account);
    }
    for (char* value : values) KvCryptMemFree(value);

    char* hex = nullptr;
    if (ParseUserConirmData(text.c_str(), "R", &hex, 0) == 0 && strlen(hex) > 2 * (8191 + 4 * 15))
        __builtin_trap();
    KvCryptMemFree(hex);

    std::string request;
    Kv::WebATM::GetTacRequestApdu(request, Kv::WebATM::ParseTacRequestData(text, ";", "="), 0);
    Kv::WebATM::GetTacRequestApdu(request, Kv::WebATM::ParseTacRequestData(text, ";,", ""), 0);

    uint8_t bytes[16];
    size_t capacity = sizeof bytes;
    hex_to_bin(text.c_str(), bytes, &capacity);
    if (capacity > sizeof bytes) __builtin_trap();
    return 0;
}
