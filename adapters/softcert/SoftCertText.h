// Small helpers the component functions share: empty-text checks, answers copied out of
// the crypto library's memory, and owners for its handles and memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "AdapterHelpers.h"
#include "KvBlobWrapper.h"
#include "KvXCrypt.h"
#include "Tool.h"

namespace SoftCert {

inline bool isEmpty(const char* text) {
    return text == nullptr || *text == '\0';
}

// Frees with KvXCryptFreeHandle.
struct HandleFree {
    void operator()(KvXCryptHandle* handle) const { KvXCryptFreeHandle(handle); }
};
using Handle = std::unique_ptr<KvXCryptHandle, HandleFree>;

// Memory the crypto library handed out (KvCryptMemAlloc).
struct LibraryFree {
    void operator()(void* memory) const { KvCryptMemFree(memory); }
};
template <class T>
using LibraryMemory = std::unique_ptr<T, LibraryFree>;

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

// The daemon frees answers with free(): the library's texts are copied out.
inline char* answerCopy(const char* text) {
    return text != nullptr ? newMem(text) : nullptr;
}
inline char* answerCopy(KvBlobWrapper& blob) {
    return answerCopy(reinterpret_cast<const char*>(blob.c_str()));
}

// Base64 lines of bytes (no label), copied out for the daemon; 0 or the coder's code.
int base64Answer(const unsigned char* bytes, uint64_t length, char** answer);

}  // namespace SoftCert
