// Fuzzes the NB certificate and SecUser readers (layout picked by the first
// byte): no input may make them read past it or hand out a partial result.
#include <openssl/x509.h>

#include <cstddef>

#include "KvCryptNB.h"
#include "KvXCrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 1 || size > 0x10000) return 0;
    const int extended = data[0] & 1;
    void* out = nullptr;
    int length = 0;
    if (data[0] & 2) {
        // A SecUser file needs a certificate handle; a public key stands in, so
        // the readers run and the handle check stops only at the end.
        static KvXCryptHandle fake = {1, &fake, nullptr, nullptr};
        const int rc = KvXCrypt_NBSecUser2PFX(data + 1, static_cast<int>(size - 1), "pw", &fake, extended,
                                              &out, &length);
        if (rc == 0) __builtin_trap();
    } else if (KvXCrypt_NBCert2X509Cert(data + 1, static_cast<int>(size - 1), extended, &out, &length) == 0) {
        if (length > static_cast<int>(size - 1)) __builtin_trap();
        KvCryptMemFree(out);
    } else if (out) {
        __builtin_trap();
    }
    return 0;
}
