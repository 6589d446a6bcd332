// Request body block (see KalmoraBody.h).
#include "KalmoraBody.h"

#include <cstdlib>
#include <cstring>

#include "Secret.h"

bool RequestBody::grow(size_t bytes) {
    if (bytes > static_cast<size_t>(-1) / 2 - size_) return false;
    // Grown by half again at least, so that a body without a declared length is copied only
    // a few times; the old block is wiped, as it holds the page's data.
    const size_t grown = capacity_ + capacity_ / 2;
    const size_t capacity = size_ + bytes > grown ? size_ + bytes : grown;
    auto* block = static_cast<char*>(malloc(capacity + 1));
    if (!block) return false;
    if (data_) {
        memcpy(block, data_, size_);
        Kalmora::wipe(data_, size_);
        free(data_);
    }
    data_ = block;
    capacity_ = capacity;
    return true;
}

char* RequestBody::release() {
    char* block = data_ ? data_ : static_cast<char*>(calloc(1, 1));
    data_ = nullptr;
    size_ = capacity_ = 0;
    return block;
}

void RequestBody::clear() {
    if (!data_) return;
    Kalmora::wipe(data_, size_);
    free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}
