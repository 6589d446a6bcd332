// The page-input pieces the components of every adapter share.
#include "PageInput.h"

#include <algorithm>
#include <cstring>

#include "KvBlobWrapper.h"
#include "KvCryptCert.h"
#include "KvCryptOwners.h"
#include "Tool.h"
#include "ToolText.h"

namespace Kalmora {

// Turns what a page sends into secrets, byte buffers and hex text. The functions do not call each
// other and share no state; each passes back 0 or the code of the step that stopped it. A secret
// the page gives skips the dialog entirely.
int pageSecret(const char* given, SecretDialog dialog, WipedString& secret) {
    if (!isEmpty(given)) {
        secret = given;
        return 0;
    }
    char* typed = nullptr;
    int rc = dialog(&typed);
    // Taken over before the code is looked at, so that text left by a failing dialog is covered
    // too.
    auto owned = wipedText(typed);
    if (rc == 0 && typed != nullptr) secret = typed;
    return rc;
}

// Without base64 the bytes end at the first NUL, and data must not be null on either path.
int pageBytes(const char* data, bool base64, WipedBytes& bytes) {
    if (!base64) {
        bytes.assign(data, data + std::strlen(data));
        return 0;
    }
    KvBlobWrapper decoded;
    int rc = KvXCrypt_Decode(data, std::strlen(data), decoded.get(), nullptr);
    if (rc == 0) bytes.assign(decoded.c_str(), decoded.c_str() + decoded.length());
    wipe(decoded->data, decoded.length());
    return rc;
}

int certSerialHex(const char* cert, int flags, size_t maxBytes, char** hex) {
    kvx_handle_ptr certificate;
    int rc = KvXCrypt_DecodeObject(KvxHandleOut(certificate), KVX_KIND_CERT,
                                   reinterpret_cast<const unsigned char*>(cert), std::strlen(cert),
                                   KVX_ENC_TEXT_INPUT, nullptr);
    KvBlobWrapper serial;
    if (rc == 0) rc = KvXCrypt_CertGetSerialNumber(certificate.get(), flags, serial.get());
    char* text = nullptr;
    int length = 0;
    // The length is capped before it is narrowed to int. With maxBytes 20, a 32-byte serial gives
    // its first 20 bytes, 40 hex digits.
    if (rc == 0)
        rc = KvXCrypt_HexEncode(
            serial.c_str(), static_cast<int>(std::min<uint64_t>(serial.length(), maxBytes)), &text, &length);
    kvx_mem_ptr<char> owned(text);
    // The daemon frees answers with free(): the library's text is copied out.
    if (rc == 0) *hex = newMem(text);
    return rc;
}

}  // namespace Kalmora
