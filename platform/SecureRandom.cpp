// Linux: the kernel's random device stands in for the desktop platform's random source.
#include "SecureRandom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "Handles.h"

bool getSecureRandom(void* buffer, int n) {
    Kalmora::unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    const size_t wanted = n > 0 ? static_cast<size_t>(n) : 0;
    while (done < wanted) {
        ssize_t got = read(fd.get(), bytes + done, wanted - done);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // Zeros are no random bytes: fill them in, but answer the failure so no
            // caller takes them for key material or a session id.
            std::memset(bytes + done, 0, wanted - done);
            break;
        }
    }
    return done == wanted;
}
