#include "HexArgument.h"

#include <cstring>

#include "KvXCrypt.h"

kvx_mem_ptr<char> widgetHexArgument(const char* hex) {
    unsigned char* data = nullptr;
    int length = 0;
    KvXCrypt_HexDecode(hex, static_cast<int>(std::strlen(hex)), &data, &length);
    return kvx_mem_ptr<char>(reinterpret_cast<char*>(data));
}

QByteArray qmlHexArgument(const char* text) {
    unsigned char* bytes = nullptr;
    int length = 0;
    int result = KvXCrypt_HexDecode(text, static_cast<int>(std::strlen(text)), &bytes, &length);
    QByteArray decoded;
    if (bytes) {
        decoded = QByteArray(reinterpret_cast<const char*>(bytes));
        KvCryptMemFree(bytes);
    }
    if (result != 0 && result != 5009) decoded.clear();
    return decoded;
}

bool wxHexArgument(const QString& hex, QByteArray& bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes = QByteArray::fromHex(hex.toLatin1());
    return bytes.size() * 2 == hex.size();
}
