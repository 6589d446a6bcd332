// Page files: every path is opened as its folder first and judged on what the kernel
// resolved, then used only relative to that folder descriptor.
#include "PageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Console.h"
#include "DaemonFolder.h"
#include "ExecutablePath.h"
#include "KernelFiles.h"
#include "KvCryptString.h"
#include "KvLogFiles.h"
#include "KvXCrypt.h"
#include "PathWithin.h"

namespace {

// Links followed from a written name before giving up, as the kernel's own limit does.
constexpr int kMaxLinkHops = 40;
// Room left in a file name for the temporary file's decoration.
constexpr size_t kTempNameKeep = 200;

std::string fdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// What the kernel resolved for an open descriptor; empty when unknown.
std::string resolvedPath(int fd) {
    char path[PATH_MAX];
    const ssize_t n = readlink(fdPath(fd).c_str(), path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return {};
    return std::string(path, static_cast<size_t>(n));
}

// A path resolved as far as it exists; the spelling itself when nothing of it does.
std::string resolvedOrSpelled(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A resolved path no page file may be: in or below a guarded folder, or one of the names of
// the log's files, which at the debug level hold every origin's requests and answers. The
// names are what any copy in the process logs to, not only this copy's settings.
bool isGuarded(const std::string& resolved, const PageFile::Folders& guarded) {
    return PageFile::isWithin(resolved, guarded) || kvLogFilesHolds(resolved.c_str(), nullptr) != 0;
}

// The daemon's console (descriptors 0 to 2, a file when redirected: every origin's requests)
// or a log file, under whatever name: a hard link or a /proc spelling reaches the same file.
bool isDaemonOutput(const struct stat& file) {
    if (kvLogFilesHolds(nullptr, &file) != 0) return true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) return true;
    }
    return false;
}

// Anything on procfs, sysfs or devtmpfs, and whatever cannot be told.
bool isKernelFile(int fd) {
    return kalmoraOnKernelFileSystem(fd).value_or(true);
}

int refuse(const std::string& resolved) {
    printfColorWarningLine("Page file refused: ", resolved.c_str());
    return KVFILE_REFUSED;
}

bool isRegularName(int folder, const char* name) {
    struct stat st {};
    return fstatat(folder, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

// The final target of a name that may be a link, each hop judged again.
int openWriteTarget(const char* path, const PageFile::Folders& guarded, PageFile::Target& target,
                    struct stat& existing, bool& exists) {
    std::string next = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        if (int rc = PageFile::openTarget(next.c_str(), guarded, target)) return rc;
        exists = fstatat(target.folder.get(), target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists) return errno == ENOENT ? 0 : KVX_ERR_FILE;
        if (!S_ISLNK(existing.st_mode)) return isDaemonOutput(existing) ? refuse(target.path()) : 0;
        char link[PATH_MAX];
        const ssize_t n = readlinkat(target.folder.get(), target.name.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return KVX_ERR_FILE;
        next.assign(link, static_cast<size_t>(n));
        if (next[0] != '/') next = joined(target.folderPath, next);
    }
    return KVX_ERR_FILE;
}

bool writeAll(int fd, const unsigned char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Created beside the target, never over anything that is already there.
Kalmora::unique_fd createTemporary(const PageFile::Target& target, mode_t mode, std::string& name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = "." + target.name.substr(0, kTempNameKeep) + "." + std::to_string(getpid()) + "-" +
               std::to_string(++counter) + ".tmp";
        Kalmora::unique_fd fd(openat(target.folder.get(), name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd || errno != EEXIST) return fd;
    }
    return Kalmora::unique_fd();
}

// The rename is only durable once the folder's entry is on disk too.
bool syncFolder(const PageFile::Target& target) {
    Kalmora::unique_fd folder(openat(target.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !folder || fsync(folder.get()) == 0;
}

}  // namespace

namespace PageFile {

std::string Target::path() const {
    return joined(folderPath, name);
}

Folders daemonFolders() {
    Folders folders{resolvedOrSpelled(Kalmora::kDaemonFolder)};
    const std::string program = kalmoraExecutableFolder();
    if (!program.empty()) folders.push_back(resolvedOrSpelled(program));
    return folders;
}

bool isWithin(const std::string& resolved, const Folders& folders) {
    for (const std::string& folder : folders)
        if (kalmoraPathWithin(resolved, folder)) return true;
    return false;
}

int openTarget(const char* path, const Folders& guarded, Target& target) {
    if (path == nullptr || *path == '\0') return KVX_ERR_FILE;
    const std::string spelled = path;
    const size_t slash = spelled.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : spelled.substr(0, slash);
    target.name = slash == std::string::npos ? spelled : spelled.substr(slash + 1);
    if (target.name.empty() || target.name == "." || target.name == "..") return KVX_ERR_FILE;
    target.folder.reset(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!target.folder) return KVX_ERR_FILE;
    target.folderPath = resolvedPath(target.folder.get());
    if (target.folderPath.empty()) return KVX_ERR_FILE;
    // /dev/fd, /proc/self/fd and the like hold links to the daemon's own open files.
    if (isGuarded(target.path(), guarded) || isKernelFile(target.folder.get())) return refuse(target.path());
    return 0;
}

int read(const char* path, int hashId, void** out, int* outLength, const Folders& guarded) {
    if (path == nullptr || out == nullptr || outLength == nullptr) return KVX_ERR_BAD_ARGUMENT;
    Target target;
    if (int rc = openTarget(path, guarded, target)) return rc;
    // Devices, FIFOs and sockets could be read or hashed for ever: refused before and after
    // the open, which does not wait for a FIFO's writer.
    if (!isRegularName(target.folder.get(), target.name.c_str())) return KVX_ERR_FILE;
    Kalmora::unique_fd file(
        openat(target.folder.get(), target.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return KVX_ERR_FILE;
    // A link as the last name may point anywhere: judged on the file it opened.
    const std::string opened = resolvedPath(file.get());
    if (opened.empty()) return KVX_ERR_FILE;
    if (isGuarded(opened, guarded) || isKernelFile(file.get()) || isDaemonOutput(st)) return refuse(opened);
    // The library reads it through the descriptor, so it reads exactly the judged file.
    return KvXCrypt_ReadFileAndHash(fdPath(file.get()).c_str(), hashId, 0, out, outLength);
}

int write(const char* path, const unsigned char* bytes, size_t length, int cannotCreate,
          const Folders& guarded) {
    Target target;
    struct stat existing {};
    bool exists = false;
    if (int rc = openWriteTarget(path, guarded, target, existing, exists))
        return rc == KVFILE_REFUSED ? rc : cannotCreate;
    const int folder = target.folder.get();
    const char* name = target.name.c_str();
    // The file is replaced, not truncated: keep a truncation's refusals (a folder, a device,
    // a file the user made read-only) and its permissions.
    if (exists && (!S_ISREG(existing.st_mode) || faccessat(folder, name, W_OK, AT_EACCESS) != 0))
        return cannotCreate;
    const mode_t mode = exists ? existing.st_mode & 0777 : 0666;
    std::string temporary;
    Kalmora::unique_fd file = createTemporary(target, mode, temporary);
    if (!file) return cannotCreate;
    bool done = (!exists || fchmod(file.get(), mode) == 0) && writeAll(file.get(), bytes, length) &&
                fsync(file.get()) == 0;
    done = file.close() && done;
    done = done && renameat(folder, temporary.c_str(), folder, name) == 0;
    if (!done) {
        unlinkat(folder, temporary.c_str(), 0);
        return KVX_ERR_FILE;
    }
    return syncFolder(target) ? 0 : KVX_ERR_FILE;
}

int remove(const char* path, const Folders& guarded) {
    Target target;
    if (int rc = openTarget(path, guarded, target)) return rc;
    const int folder = target.folder.get();
    const char* name = target.name.c_str();
    struct stat st {};
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && isDaemonOutput(st))
        return refuse(target.path());
    if (unlinkat(folder, name, 0) == 0) return 0;
    return errno == EISDIR && unlinkat(folder, name, AT_REMOVEDIR) == 0 ? 0 : KVX_ERR_FILE;
}

}  // namespace PageFile
