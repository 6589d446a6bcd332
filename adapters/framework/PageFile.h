// Files a page names: never inside the folders the daemon runs its code and settings from,
// never the daemon's own output or a file of the kernel's, read only when they are regular
// files, and written whole or not at all.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Handles.h"

// The adapters' component codes for page files, beside the crypto library's 5902 (a file
// cannot be opened). 59xx is the family pages already read as file and dialog trouble;
// 5903 is the next number no component uses.
enum PageFileResult : int {
    // The file lies in the daemon's private or install folder, is one of the log's files, is
    // the same file (device and inode) as the daemon's descriptors 0 to 2 or a file the log
    // wrote to, or it or its folder lies on procfs, sysfs or devtmpfs.
    KVFILE_REFUSED = 5903,
};

namespace PageFile {

// Resolved absolute folders (no links, "." or "..") that no page file may be, or lie in.
using Folders = std::vector<std::string>;

// The daemon's private folder under /tmp (session copies of the adapters, the log INI) and
// the folder of the running executable: adapters, the PKCS#11 module and the dialog
// programs (Lib/ among them) are loaded or started from it or below it.
Folders daemonFolders();

// True when resolved is one of folders or lies below one.
bool isWithin(const std::string& resolved, const Folders& folders);

// A page's path as its opened folder and the name in it. The folder descriptor is what the
// judgement saw, so a link swapped afterwards cannot move the file somewhere else.
struct Target {
    Kalmora::unique_fd folder;  // O_PATH
    std::string folderPath;     // resolved
    std::string name;
    std::string path() const;
};
// 0; 5902 when the folder cannot be opened or the path names no file; KVFILE_REFUSED (with
// a console line) when the target is or lies in one of guarded.
int openTarget(const char* path, const Folders& guarded, Target& target);

// As KvXCrypt_ReadFileAndHash (the bytes or the digest of hash ids 1 to 6, in the crypto
// library's memory, 5005 for a null path), for regular files outside guarded only: anything
// else is 5902 at once.
int read(const char* path, int hashId, void** out, int* outLength, const Folders& guarded = daemonFolders());

// Replaces the file with the bytes through a temporary file beside it, flushed and renamed
// over it, so the file is always the old one or the whole new one. A new file gets the
// mode a plain create gives, an existing one keeps its permissions. 0; cannotCreate when
// the file cannot be created (or is not a writable regular file); 5902 when writing fails
// (no temporary file stays); KVFILE_REFUSED.
int write(const char* path, const unsigned char* bytes, size_t length, int cannotCreate,
          const Folders& guarded = daemonFolders());

// Removes the file (or an empty folder, as remove() does); a link itself, not its target.
// 0, 5902 or KVFILE_REFUSED.
int remove(const char* path, const Folders& guarded = daemonFolders());

}  // namespace PageFile
