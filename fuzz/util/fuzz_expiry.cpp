// Feeds arbitrary bytes to the DER walk (as an exact-size buffer) and to the PEM reader.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "CertExpiry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<unsigned char[]> der(new unsigned char[size]);
    std::copy(data, data + size, der.get());
    unsigned char* p = der.get();
    unsigned remaining = static_cast<unsigned>(size);
    const int length = getNotAfter(p, &remaining);
    if (length > 0 && (p < der.get() || p + length > der.get() + size)) __builtin_trap();

    // The reader prints its errors; keep the run quiet.
    static FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    getCertNotAfter(text);
    getCertNotAfter("-----BEGIN CERTIFICATE-----\n" + text + "\n-----END CERTIFICATE-----\n");
    return 0;
}
