// Scoped owner of one crypto-library blob: pass get() as an out argument and the
// library's memory is freed on every way out of the function.
#pragma once

#include "KvXCrypt.h"

// The object is the blob itself, so get() and this point at the same record.
class KvBlobWrapper : private KvXCryptBlob {
  public:
    KvBlobWrapper() : KvXCryptBlob{0, nullptr} {}
    ~KvBlobWrapper() { KvXCryptFreeBlob(this); }
    KvBlobWrapper(const KvBlobWrapper&) = delete;
    KvBlobWrapper& operator=(const KvBlobWrapper&) = delete;

    KvXCryptBlob* get() { return this; }
    KvXCryptBlob* operator->() { return this; }
    const unsigned char* c_str() const { return data; }
    uint64_t length() const { return KvXCryptBlob::length; }
    // The caller takes the data (to free with KvCryptMemFree); the length stays.
    unsigned char* release() {
        unsigned char* taken = data;
        data = nullptr;
        return taken;
    }
};
