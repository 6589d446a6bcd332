// Fuzzes DecodeObject for every kind (picked by the first byte, text input by
// its top bit) and encodes what decodes back to DER and to Base64 text.
#include <cstddef>

#include "KvXCrypt.h"

namespace {
constexpr int kKinds[] = {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 100, 101, 8};
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 1) return 0;
    const int kind = kKinds[(data[0] & 0x7F) % (sizeof kKinds / sizeof kKinds[0])];
    const int flags = (data[0] & 0x80) ? 0x2000 : 0;
    const char* password = (data[0] & 0x40) ? "secret" : nullptr;
    KvXCryptHandle* handle = nullptr;
    if (KvXCrypt_DecodeObject(&handle, kind, data + 1, size - 1, flags, password) != 0) {
        if (handle) __builtin_trap();
        return 0;
    }
    const int armour = 1;
    KvXCryptBlob der = {0, nullptr};
    KvXCrypt_EncodeObject(handle, kind, &der, 0, nullptr);
    KvXCryptFreeBlob(&der);
    KvXCryptBlob text = {0, nullptr};
    KvXCrypt_EncodeObject(handle, kind, &text, 0x1000, kind == 6 ? static_cast<const void*>("") : &armour);
    KvXCryptFreeBlob(&text);
    KvXCryptFreeHandle(handle);
    return 0;
}
