/* Owners of what the crypto library hands out (handles, memory from KvCryptMemAlloc)
 * and of OpenSSL objects, for the library and for its callers alike. */
#pragma once

#include <openssl/crypto.h>

#include <memory>

#include "Handles.h"
#include "KvXCrypt.h"

/* std::unique_ptr with an OpenSSL free function: kvx_ptr<X509, X509_free>. */
template <class T, auto F>
using kvx_ptr = Kalmora::free_with_ptr<T, F>;
/* Memory that OpenSSL allocated for the caller (OPENSSL_free is a macro). */
inline void kvxOpensslFree(void* p) {
    OPENSSL_free(p);
}
template <class T>
using kvx_openssl_ptr = Kalmora::free_with_ptr<T, kvxOpensslFree>;
/* Memory from KvCryptMemAlloc. */
template <class T>
using kvx_mem_ptr = Kalmora::free_with_ptr<T, KvCryptMemFree>;
/* A handle owned until it is handed out. */
using kvx_handle_ptr = Kalmora::free_with_ptr<KvXCryptHandle, KvXCryptFreeHandle>;

/* Out-parameter adaptor: a call that writes a KvXCryptHandle** fills the owner:
 *   KvXCrypt_CertGetPublicKey(cert.get(), KvxHandleOut(key)); */
class KvxHandleOut {
  public:
    explicit KvxHandleOut(kvx_handle_ptr& owner) : owner_(owner) {}
    ~KvxHandleOut() { owner_.reset(raw_); }
    KvxHandleOut(const KvxHandleOut&) = delete;
    KvxHandleOut& operator=(const KvxHandleOut&) = delete;
    operator KvXCryptHandle**() { return &raw_; }

  private:
    kvx_handle_ptr& owner_;
    KvXCryptHandle* raw_ = nullptr;
};
