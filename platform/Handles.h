// Owners of the system's handles (file descriptor, FILE*, DIR*): closed on every exit path.
// Header only, beneath every other layer, so platform, util and the rest share one set.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace Kalmora {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;
using unique_dir = std::unique_ptr<DIR, DirCloser>;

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
