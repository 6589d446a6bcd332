// Ownership and mode check of a shared-folder path (see PrivateFolder.h).
#include "PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// One lstat supplies type, owner and mode, tested in that order, so why names only the first
// failed check and stays untouched on success.
bool isPrivateFolder(const char* path, std::string& why) {
    if (path == nullptr || *path == '\0') {
        why = "no folder name";
        return false;
    }
    struct stat info;
    // stat would follow a link and report its target, so the link test below could never match.
    if (lstat(path, &info) != 0) {
        why = std::string("cannot be examined: ") + strerror(errno);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        why = "it is a link";
    } else if (!S_ISDIR(info.st_mode)) {
        why = "it is not a folder";
    } else if (info.st_uid != geteuid()) {
        why = "it belongs to another user";
    } else if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        // Mode 0775 ends here through S_IWGRP; 0755 passes, since read and search bits are not
        // tested.
        why = "group or others may write to it";
    } else {
        return true;
    }
    return false;
}
