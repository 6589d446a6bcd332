// Fuzzes the crypto coder: Base64 and PEM decoding into library and caller
// buffers, the PEM block walker, hex decoding, and encode/decode round trips.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvXCrypt.h"

namespace {

void decodeBoth(const char* text, size_t size, const char* labels, size_t capacity) {
    KvXCryptBlob owned = {0, nullptr};
    const int rc = KvXCrypt_Decode(text, size, &owned, labels);
    // A caller's buffer of any size is either filled or answered with 5003.
    // One spare byte keeps data non-null, so the library never allocates here.
    std::vector<unsigned char> buffer(capacity + 1);
    KvXCryptBlob caller = {capacity, buffer.data()};
    const int callerRc = KvXCrypt_Decode(text, size, &caller, labels);
    if (rc == 0 && callerRc == 0 &&
        (caller.length != owned.length || std::memcmp(buffer.data(), owned.data, owned.length)))
        std::abort();
    if (rc == 0 && callerRc == 5003 && caller.length != owned.length) std::abort();
    KvXCryptFreeBlob(&owned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 2) return 0;
    const unsigned char mode = data[0];
    const size_t capacity = data[1];
    const char* text = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;
    switch (mode % 4) {
        case 0:
            decodeBoth(text, length, nullptr, capacity);
            break;
        case 1:
            decodeBoth(text, length, "CERTIFICATE;X509 CERTIFICATE;PKCS7", capacity);
            break;
        case 2: {
            // The walker needs a NUL-terminated text.
            const std::string copy(text, length);
            const char* cursor = copy.c_str();
            unsigned char* der = nullptr;
            int derLength = 0;
            while (getDERfromPEM(&cursor, copy.c_str() + copy.size(), "CERTIFICATE", &der, &derLength) == 0)
                KvCryptMemFree(der);
            unsigned char* bytes = nullptr;
            int byteLength = 0;
            if (KvXCrypt_HexDecode(copy.c_str(), static_cast<int>(copy.size()), &bytes, &byteLength) == 0)
                KvCryptMemFree(bytes);
            break;
        }
        default: {
            if (length == 0) break;
            KvXCryptBlob lines = {0, nullptr};
            if (KvXCrypt_Encode(data + 2, length, &lines, (mode & 4) ? "CERTIFICATE" : nullptr) != 0)
                std::abort();
            KvXCryptBlob back = {0, nullptr};
            if (KvXCrypt_Decode(reinterpret_cast<char*>(lines.data), lines.length, &back, "CERTIFICATE") !=
                    0 ||
                back.length != length || std::memcmp(back.data, data + 2, length) != 0)
                std::abort();
            KvXCryptFreeBlob(&lines);
            KvXCryptFreeBlob(&back);
            break;
        }
    }
    return 0;
}
