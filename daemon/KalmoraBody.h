// A request's "Parameter" as it arrives: one heap block, sized once from the declared length
// where there is one, so that a body of many megabytes is never copied while it grows, and
// handed on whole to be decoded in place.
#pragma once

#include <cstddef>
#include <cstring>

class RequestBody {
  public:
    RequestBody() = default;
    ~RequestBody() { clear(); }
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    // Room for the given bytes beyond those held; false when memory is short.
    bool reserve(size_t bytes) { return capacity_ - size_ >= bytes || grow(bytes); }
    // False when memory is short; the bytes held are kept then. Inline: a request's body mostly
    // comes in one piece, into the room reserved for it.
    bool append(const char* bytes, size_t size) {
        if (!size) return true;
        if (!reserve(size)) return false;
        memcpy(data_ + size_, bytes, size);
        size_ += size;
        data_[size_] = '\0';
        return true;
    }
    size_t size() const { return size_; }
    // The block (NUL after the bytes, an empty text when nothing came) for free(), or null when
    // memory is short; the body is empty after.
    char* release();
    // Wipes and frees what is held.
    void clear();

  private:
    bool grow(size_t bytes);

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;  // bytes the block holds besides the closing NUL
};
