// The dialog programs' hex arguments over the crypto library's coder.
#include "HexArgument.h"

#include <cstring>

#include "KvCryptOwners.h"
#include "KvXCrypt.h"

std::optional<QByteArray> decodeHexArgument(const char* hex, HexNul nul) {
    if (!hex) return std::nullopt;
    unsigned char* data = nullptr;
    int length = 0;
    if (KvXCrypt_HexDecode(hex, static_cast<int>(std::strlen(hex)), &data, &length) != KVX_OK)
        return std::nullopt;
    const kvx_mem_ptr<unsigned char> owner(data);
    // The coder ends its bytes with a NUL of its own, so they read as a C text too.
    const char* bytes = reinterpret_cast<const char*>(data);
    return nul == HexNul::Kept ? QByteArray(bytes, length) : QByteArray(bytes);
}

std::string encodeHexArgument(const QByteArray& bytes) {
    char* text = nullptr;
    int length = 0;
    std::string hex;
    if (KvXCrypt_HexEncode(reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size(), &text,
                           &length) == KVX_OK)
        hex.assign(text, static_cast<size_t>(length));
    KvCryptMemFree(text);
    return hex;
}
