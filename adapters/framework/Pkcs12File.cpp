// The adapters' PKCS#12 parse over the crypto library.
#include "Pkcs12File.h"

#include <memory>

#include "KvCryptCert.h"
#include "KvCryptPKCS12.h"
#include "KvCryptString.h"
#include "PageFile.h"

namespace {

struct HandleFree {
    void operator()(KvXCryptHandle* handle) const { KvXCryptFreeHandle(handle); }
};
using Handle = std::unique_ptr<KvXCryptHandle, HandleFree>;
struct MemoryFree {
    void operator()(void* block) const { KvCryptMemFree(block); }
};

// Out-parameter adaptor: fills a Handle from a KvXCryptHandle** argument.
class HandleOut {
  public:
    explicit HandleOut(Handle& owner) : owner_(owner) {}
    ~HandleOut() { owner_.reset(raw_); }
    operator KvXCryptHandle**() { return &raw_; }

  private:
    Handle& owner_;
    KvXCryptHandle* raw_ = nullptr;
};

}  // namespace

int kvParsePkcs12File(const char* path, const char* pass, const char* keyPass, KvXCryptBlob* cert,
                      KvXCryptBlob* publicKey, KvXCryptBlob* privateKey) {
    void* raw = nullptr;
    int length = 0;
    int rc = PageFile::read(path, 0, &raw, &length);
    std::unique_ptr<void, MemoryFree> bytes(raw);
    if (rc != 0) return rc;
    Handle p12;
    rc = KvXCrypt_DecodeObject(HandleOut(p12), KVX_KIND_PKCS12, static_cast<unsigned char*>(raw),
                               static_cast<uint64_t>(length), 0, nullptr);
    if (rc == 0) rc = KvXCrypt_P12Unpack(p12.get(), pass, 0);
    Handle key;
    Handle certificate;
    Handle publicHandle;
    if (rc == 0) rc = KvXCrypt_P12GetPrivateKey(p12.get(), 0, 0, HandleOut(key));
    if (rc == 0) rc = KvXCrypt_P12GetUserCertificate(p12.get(), 0, 0, HandleOut(certificate));
    if (rc == 0) rc = KvXCrypt_CertGetPublicKey(certificate.get(), HandleOut(publicHandle));
    if (rc == 0)
        rc = KvXCrypt_EncodeObject(certificate.get(), KVX_KIND_CERT, cert, KVX_ENC_BASE64_OUTPUT, nullptr);
    if (rc == 0)
        rc = KvXCrypt_EncodeObject(publicHandle.get(), KVX_KIND_PUBLIC_KEY, publicKey, KVX_ENC_BASE64_OUTPUT,
                                   nullptr);
    if (rc == 0)
        rc = KvXCrypt_EncodeObject(key.get(), KVX_KIND_PRIVATE_KEY, privateKey, KVX_ENC_BASE64_OUTPUT,
                                   keyPass);
    return rc;
}
