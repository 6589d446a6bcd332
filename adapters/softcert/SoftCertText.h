// Small helpers the component functions share: answers copied out of the crypto library's
// memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "AdapterHelpers.h"
#include "KvBlobWrapper.h"
#include "KvCryptOwners.h"
#include "KvXCrypt.h"
#include "Tool.h"
#include "ToolText.h"

namespace SoftCert {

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
