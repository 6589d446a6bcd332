// Linux: procfs and sysfs are told by their magic in fstatfs; devtmpfs reports tmpfs's magic,
// so a file on a tmpfs is looked up by its device in the mount table, which names the type.
#include "KernelFiles.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The file system type of the mount of device "major:minor", as /proc/self/mountinfo lists
// it: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE OPTIONS".
// A device bound at several points is devtmpfs when any of its lines says so.
std::optional<std::string> mountType(const std::string& device) {
    std::ifstream table("/proc/self/mountinfo");
    if (!table) return std::nullopt;
    std::optional<std::string> found;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (!(fields >> id >> parent >> numbers) || numbers != device) continue;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        if (!(rest >> type)) continue;
        if (type == "devtmpfs" || !found) found = type;
    }
    return found;
}

}  // namespace

std::optional<bool> kalmoraOnKernelFileSystem(int fd) {
    struct statfs fs {};
    int rc;
    do {
        rc = fstatfs(fd, &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::nullopt;
    if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC) return true;
    if (fs.f_type != TMPFS_MAGIC) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::nullopt;
    const std::optional<std::string> type =
        mountType(std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
    if (!type) return std::nullopt;
    return *type == "devtmpfs";
}
