// Linux: the executable's path is the target of /proc/self/exe.
#include "ExecutablePath.h"

#include <unistd.h>
#include <climits>
#include <cstring>

int kalmoraExecutablePath(char* buffer, size_t size, size_t* length) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // whole array may be cut short and is refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
        *length = 0;
        return -1;
    }
    *length = static_cast<size_t>(n);
    if (*length + 1 > size) return -1;
    std::memcpy(buffer, path, *length);
    buffer[*length] = '\0';
    return 0;
}

std::string kalmoraExecutableFolder() {
    char path[PATH_MAX];
    size_t length = 0;
    if (kalmoraExecutablePath(path, sizeof path, &length) != 0) return {};
    const std::string program(path, length);
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) return {};
    // "/usr/bin/app" gives "/usr/bin"; for "/app" the slash is at 0, and substr would give the
    // empty string that means unknown.
    return slash == 0 ? "/" : program.substr(0, slash);
}
