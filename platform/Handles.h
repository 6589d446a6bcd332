// Owners of the system's handles (file descriptor, FILE*, DIR*): closed on every exit path.
// Header only, beneath every other layer, so platform, util and the rest share one set.
// A library object with its own free function takes FreeWith instead of a deleter of its own.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <stdio.h>  // ::fclose for the owner

#include <cstdio>
#include <memory>

namespace Kalmora {

// Deleter that hands the pointer to a library's free function: free_with_ptr<X509, X509_free>.
template <auto Fn>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Fn(p);
    }
};
template <class T, auto Fn>
using free_with_ptr = std::unique_ptr<T, FreeWith<Fn>>;

using unique_file = free_with_ptr<FILE, ::fclose>;
using unique_dir = free_with_ptr<DIR, ::closedir>;

// Closes a written file now: false when the close failed, as the last write error shows there.
inline bool closeFile(unique_file& file) {
    return file && std::fclose(file.release()) == 0;
}

// A file descriptor; -1 holds none.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now: false when the close failed (for a written file, its last write error).
    bool close() {
        const int fd = release();
        return fd >= 0 && ::close(fd) == 0;
    }

  private:
    int fd_ = -1;
};

}  // namespace Kalmora
