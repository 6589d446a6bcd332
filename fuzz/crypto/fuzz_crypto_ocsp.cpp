// Fuzzes the evaluation of OCSP responses and their readers: arbitrary DER as
// a response (status, basic response, signature, nonce, single responses) and,
// from the first byte, the responder URL split.
#include <cstddef>
#include <string>

#include "KvCryptOCSP.h"
#include "KvXCrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 1 || size > 0x10000) return 0;
    if (data[0] == 'U') {
        const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
        KvxOcspUrl parts;
        parseURL(url.c_str(), &parts);
        return 0;
    }
    KvXCryptOCSPVerifyResponse(nullptr, size, data, 0);
    KvXCryptHandle* response = nullptr;
    if (KvXCrypt_DecodeObject(&response, KVX_KIND_OCSP_RESPONSE, data, size, 0, nullptr) != 0) return 0;
    KvXCryptBlob serial = {0, nullptr};
    char time[20];
    int reason = 0;
    if (KvXCrypt_OCSPRspGetRevokedInfo(response, &serial, time, &reason, 0) == 0) KvXCryptFreeBlob(&serial);
    KvXCryptBlob value = {0, nullptr};
    if (KvXCrypt_OCSPRspGetRspExtension(response, "OCSP Nonce", 0, &value, nullptr) == 0)
        KvXCryptFreeBlob(&value);
    if (KvXCrypt_OCSPRspGetSingleRspExtensionByOID(response, "2.5.29.21", 0, &value, nullptr) == 0)
        KvXCryptFreeBlob(&value);
    KvXCryptFreeHandle(response);
    return 0;
}
