// The adapters' PKCS#12 parse over the crypto library.
#include "Pkcs12File.h"

#include "KvCryptCert.h"
#include "KvCryptOwners.h"
#include "KvCryptPKCS12.h"
#include "PageFile.h"

// Reads the raw bytes through the guarded page-file reader, decodes them into a PKCS#12 object and
// unpacks it before anything is taken out. The public key comes from the certificate, not from the
// private key. All three objects are fetched before the first blob is written, so a file without a
// key or certificate leaves the blobs untouched.
int kvParsePkcs12File(const char* path, const char* pass, const char* keyPass, KvXCryptBlob* cert,
                      KvXCryptBlob* publicKey, KvXCryptBlob* privateKey) {
    void* raw = nullptr;
    int length = 0;
    int rc = PageFile::read(path, 0, &raw, &length);
    // Owns the buffer from here on, so the early return below releases it as well.
    kvx_mem_ptr<void> bytes(raw);
    if (rc != 0) return rc;
    kvx_handle_ptr p12;
    rc = KvXCrypt_DecodeObject(KvxHandleOut(p12), KVX_KIND_PKCS12, static_cast<unsigned char*>(raw),
                               static_cast<uint64_t>(length), 0, nullptr);
    if (rc == 0) rc = KvXCrypt_P12Unpack(p12.get(), pass, 0);
    kvx_handle_ptr key;
    kvx_handle_ptr certificate;
    kvx_handle_ptr publicHandle;
    if (rc == 0) rc = KvXCrypt_P12GetPrivateKey(p12.get(), 0, 0, KvxHandleOut(key));
    if (rc == 0) rc = KvXCrypt_P12GetUserCertificate(p12.get(), 0, 0, KvxHandleOut(certificate));
    if (rc == 0) rc = KvXCrypt_CertGetPublicKey(certificate.get(), KvxHandleOut(publicHandle));
    if (rc == 0)
        rc = KvXCrypt_EncodeObject(certificate.get(), KVX_KIND_CERT, cert, KVX_ENC_BASE64_OUTPUT, nullptr);
    if (rc == 0)
        rc = KvXCrypt_EncodeObject(publicHandle.get(), KVX_KIND_PUBLIC_KEY, publicKey, KVX_ENC_BASE64_OUTPUT,
                                   nullptr);
    // The one output encoded under a password: keyPass, which may differ from the pass that opened
    // the file.
    if (rc == 0)
        rc = KvXCrypt_EncodeObject(key.get(), KVX_KIND_PRIVATE_KEY, privateKey, KVX_ENC_BASE64_OUTPUT,
                                   keyPass);
    return rc;
}
