/* The library's changed copies of OpenSSL routines: the raw RSA public-key
 * decoder and the cipher-context reset that keeps cipher and token binding. */
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "KvCryptLib.h"

EVP_PKEY* d2i_PUBKEY2(EVP_PKEY** key, const unsigned char** der, long length) {
    return d2i_PublicKey(EVP_PKEY_RSA, key, der, length);
}

int EVP_ResetContext(EVP_CIPHER_CTX* context) {
    if (!context) return 0;
    // OpenSSL 3 runs the cipher's cleanup on every reset, which would release
    // a token key's binding: a token cipher re-initialises itself on init.
    if (EVP_CIPHER_CTX_get_app_data(context)) {
        EVP_CIPHER_CTX_set_flags(context, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
        return 1;
    }
    // The reset frees a fetched cipher, so hold a reference across it.
    EVP_CIPHER* cipher = EVP_CIPHER_CTX_get1_cipher(context);
    EVP_CIPHER_CTX_reset(context);
    EVP_CIPHER_CTX_set_flags(context, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    const int ok = cipher ? EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, -1) : 0;
    EVP_CIPHER_free(cipher);
    return ok;
}
