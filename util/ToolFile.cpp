// Files, paths, processes and time: whole-file reads and writes, the program's
// folders, lock files, commands, process lookup, file digests and clock texts.
#include "ToolFile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "Console.h"
#include "DaemonFolder.h"
#include "ExecutablePath.h"
#include "Handles.h"
#include "Json.h"
#include "ProcessLookup.h"
#include "Tool.h"
#include "ToolText.h"

namespace {

constexpr KalmoraToolSource kSource{};

// Size of both the shared buffer and the block getCopyPath builds, so the whole-block copy between
// them stays in bounds.
constexpr size_t CopyPathSize = 4096;
// Holds the last path getCopyPath built, and getMutexLock puts its lock files under it. It starts
// out empty, so getCopyPath has to run first: until then the name "x" would give "/x.lock".
char CopyPathBuffer[CopyPathSize];

std::condition_variable cv;
std::mutex cv_lock;
// Goes from false to true once, in cv_finalize, and is not set back; from then on cv_sleep returns
// at once.
std::atomic<bool> isFinal{false};

// Uses localtime_r, which fills the caller's own struct, so threads asking for the time do not
// overwrite each other's result.
bool localNow(std::tm& now) {
    std::time_t t = std::time(nullptr);
    return localtime_r(&t, &now) != nullptr;
}

}  // namespace

// Appends to out without clearing it. An empty file still answers 0; -1 means a null path or a
// file that cannot be opened.
int KalmoraReadFile(const char* path, std::string& out) {
    if (path == nullptr) return -1;
    std::ifstream in(path);
    if (!in.good()) return -1;
    // Splitting at '\r' and joining the pieces drops every carriage return but keeps line feeds:
    // "a\r\nb" becomes "a\nb".
    for (std::string piece; std::getline(in, piece, '\r');) out += piece;
    return 0;
}

std::optional<std::string> KalmoraParseCert(const std::filesystem::path& path) {
    std::string text;
    if (KalmoraReadFile(path.c_str(), text) == -1) return std::nullopt;
    printfColorLine("KalmoraParseCert cert: ", text.c_str());
    return text;
}

// Null stands for an empty file as well as for one that cannot be opened, so a caller cannot tell
// the two apart by the result. The receiver frees the text.
char* readFile(const char* path, const char* mode) {
    if (KALMORA_NULL_ARGUMENT(path, "inputPath")) return nullptr;
    if (mode == nullptr || *mode == '\0') {
        printfColorWarningLine("inputMode is empty", "");
        return nullptr;
    }
    Kalmora::unique_file file(std::fopen(path, mode));
    if (!file) {
        printfColorWarningLine("Read file pointer is null", "");
        return nullptr;
    }
    std::string text;
    char piece[512];
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr) text += piece;
    return text.empty() ? nullptr : newMem(text.c_str());
}

// The mode decides whether old content is replaced or added to; an empty text is allowed, while an
// empty path or mode is refused.
bool writeFile(const char* path, const char* text, const char* mode) {
    if (text == nullptr || path == nullptr || *path == '\0' || mode == nullptr || *mode == '\0') return false;
    Kalmora::unique_file file(std::fopen(path, mode));
    if (!file) return false;
    bool written = std::fputs(text, file.get()) >= 0;
    // The close stands first so that it runs even when fputs failed; buffered text may reach the
    // disk only then, so its result counts too.
    return Kalmora::closeFile(file) && written;
}

// Without copy options an existing target is an error and is not overwritten. The error code
// overload reports failures here instead of throwing.
bool Kalmora_CopyFile(const char* from, const char* to) {
    if (KALMORA_NULL_ARGUMENT(from, "from") || KALMORA_NULL_ARGUMENT(to, "to")) return false;
    std::error_code error;
    if (std::filesystem::copy_file(from, to, error)) return true;
    printfColorErrorLine("Copyfile failed: ", error.message().c_str());
    return false;
}

bool deleteFile(const char* path) {
    if (KALMORA_NULL_ARGUMENT(path, "inputFilePath")) return false;
    return std::remove(path) == 0;
}

// Makes the folders leading to a path, outermost first, since mkdir creates one level at a time.
// The part after the last separator is taken as a file name: "a/b/c.txt" makes "a" and "a/b",
// while "a/b/c/" makes "c" too. True does not prove that the folders exist.
bool createHoldPath(const char* path) {
    if (KALMORA_NULL_ARGUMENT(path, "inputPath")) return false;
    std::string folder(path);
    for (size_t i = 0; i < folder.size(); ++i) {
        if (folder[i] != '/' && folder[i] != '\\') continue;
        mkdir(folder.substr(0, i).c_str(), 0777);  // an existing folder is no error
    }
    return true;
}

// True for folders too. stat follows links, so a link whose target is gone counts as missing.
bool isFileExist(const char* path) {
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0;
}

bool isDirectoryExists(const char* path) {
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

char* getExecutePath() {
    char path[512];
    size_t length = 0;
    if (kalmoraExecutablePath(path, sizeof path, &length) != 0 && length > 0) {
        printfColorWarningLine("getExecutePath: ", "Buffer too small");
        return nullptr;
    }
    if (length <= 5) {
        printfColorWarningLine("getExecutePath: ", "Unknow error");
        return nullptr;
    }
    // Cuts at the first "/./" if there is one, so "/opt/app/./bin/x" gives "/opt/app"; otherwise
    // only the file name goes. A program directly under the root keeps its whole path, as the cut
    // would leave an empty text.
    if (char* dot = std::strstr(path, "/./")) {
        *dot = '\0';
    } else if (char* slash = std::strrchr(path, '/'); slash != nullptr && slash != path) {
        *slash = '\0';
    }
    return newMem(path);
}

char* getCopyPath(const char* name) {
    char* path = newMemSize(CopyPathSize);
    if (path == nullptr) return nullptr;
    if (name != nullptr)
        std::snprintf(path, CopyPathSize, "%s/%s", Kalmora::kProgramsRoot, name);
    else
        std::snprintf(path, CopyPathSize, "%s", Kalmora::kProgramsRoot);
    // Copies the full block, not just the text, so no rest of a longer earlier path stays behind
    // the NUL.
    std::memcpy(CopyPathBuffer, path, CopyPathSize);
    return path;
}

// Tries for the lock twice, with one sleep between, and never blocks on it. The returned stream
// holds the lock and belongs to the caller until releaseMutexLock. lockf locks belong to the
// process, so they keep out other processes, not other threads of this one.
FILE* getMutexLock(const char* name, int retryMilliseconds) {
    if (name == nullptr) {
        // The lock reports in the other sources' style under the name Tool, as log readers know it.
        reportNullArgument("inputMutexLock", "Tool", __LINE__);
        return nullptr;
    }
    std::string path = std::string(CopyPathBuffer) + "/" + name + ".lock";
    // The daemon's folder is writable by everyone: never follow a link planted
    // there, and do not truncate (the lock file holds nothing anyway).
    Kalmora::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    // If fdopen fails, the descriptor still belongs to fd, which closes it on return.
    Kalmora::unique_file file(fd ? fdopen(fd.get(), "w") : nullptr);
    if (!file) {
        printfColorWarningLine("Open lock file fail", "");
        return nullptr;
    }
    const int lockFd = fd.release();  // the stream owns it now
    if (lockf(lockFd, F_TLOCK, 0) == 0) return file.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(retryMilliseconds));
    if (lockf(lockFd, F_TLOCK, 0) == 0) return file.release();
    printfColorWarningLine("Retry lock fail", "");
    return nullptr;
}

// Unlocks before closing, as the descriptor is gone afterwards. The lock file itself stays on disk
// for the next taker.
void releaseMutexLock(FILE* handle) {
    if (handle == nullptr) return;
    lockf(fileno(handle), F_ULOCK, 0);
    std::fclose(handle);
}

// Answers 1 for a null command, otherwise the raw status of system(): on Linux an exit code of 1
// comes back as 256. With background set, the status is that of the shell that started the
// command, not of the command.
int _hideCommand(const char* commandLine, bool unused, unsigned long background) {
    if (commandLine == nullptr) return 1;
    printfColorLine("exec: ", commandLine);
    std::string command(commandLine);
    if (background != 0) command += " & ";  // the shell returns at once
    int status = std::system(command.c_str());
    printfColorLine("hideWaitCommand finish", "");
    return status;
}

int hideWaitCommand(const char* commandLine, bool unused, unsigned long background) {
    return _hideCommand(commandLine, unused, background);
}

void hideNOWaitCommand(const char* commandLine) {
    _hideCommand(commandLine, false, 0);
}

bool isProcessRunning(const char* processName) {
    if (KALMORA_NULL_ARGUMENT(processName, "processName")) return false;
    return kalmoraProcessRunning(processName);
}

// A null handle counts as already released and answers true.
bool CP_FreeLibrary(void* handle) {
    if (handle == nullptr) {
        printfColorWarningLine("FreeLibrary: ", "NULL");
        return true;
    }
    if (dlclose(handle) != 0) {
        if (const char* error = dlerror()) {
            printfColorWarningLine("Free library error code: ", error);
            return false;
        }
    }
    return true;
}

// Gives the SHA-256 of the file as 64 lower-case hex digits, read in chunks so that a large file
// is never held whole. The receiver frees the text.
char* getFileHash(const char* path, int unused) {
    if (KALMORA_NULL_ARGUMENT(path, "FilePath")) return nullptr;
    Kalmora::unique_file file(std::fopen(path, "rb"));
    if (!file) return nullptr;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (KALMORA_ALLOC_FAILED(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1)) return nullptr;
    unsigned char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), chunk, n) != 1) return nullptr;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // fread answers 0 at the end and on an error alike; without the ferror check a broken read
    // would pass as the digest of a shorter file.
    if (std::ferror(file.get()) || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return nullptr;
    char* hex = HexEncode(digest, length);
    if (hex != nullptr) {
        for (char* p = hex; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    return hex;
}

// The format receives six int values in the order year, month, day, hour, minute, second, and its
// conversions must match them. The result is cut to 63 characters.
char* getTime(const char* format) {
    if (KALMORA_NULL_ARGUMENT(format, "format")) return nullptr;
    std::tm now{};
    if (!localNow(now)) return newMem("Unknow time");
    char* text = newMemSize(64);
    if (text == nullptr) return nullptr;
    std::snprintf(text, 64, format, now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min,
                  now.tm_sec);
    return text;
}

char* getTime() {
    return getTime("[%d-%02d-%02d %02d:%02d:%02d]");
}

long getTimeValue() {
    std::tm now{};
    if (!localNow(now)) return 0;
    // The leap rule is applied to the year since 1900, as the value always was.
    const int y = now.tm_year;
    const long yearSeconds = (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 31622400L : 31536000L;
    // Local time, not Unix time. Midnight on 1 January 2024 gives 9 * 31622400 + 1 * 86400 =
    // 284688000; tm_yday counts from 0, hence the added day.
    return (now.tm_year + 1900L - 2015) * yearSeconds + (now.tm_yday + 1L) * 86400 + now.tm_hour * 3600L +
           now.tm_min * 60L + now.tm_sec;
}

// The value as lower-case hex without a prefix: 284688000 becomes "10f7fe80". An unreadable clock
// gives "0".
char* getTimeValueStr() {
    char* text = newMemSize(32);
    if (text != nullptr) std::snprintf(text, 32, "%llx", static_cast<long long>(getTimeValue()));
    return text;
}

// Unlike getTime, answers null when the local time cannot be read.
char* getDate() {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm now{};
    if (!localNow(now)) return nullptr;
    const char* month = now.tm_mon >= 0 && now.tm_mon < 12 ? months[now.tm_mon] : "???";
    auto day = Kalmora::to_c_unique(PaddingWith(now.tm_mday, 2, ' '));
    char* text = day ? newMemSize(32) : nullptr;
    if (text != nullptr) std::snprintf(text, 32, "%s %s %d", month, day.get(), now.tm_year + 1900);
    return text;
}

void showParamterFromBrowser(const char* jsonText) {
    if (KALMORA_NULL_ARGUMENT(jsonText, "inputBase64DecodedJsonStr")) return;
    KalmoraJsonMap* map = getKalmoraJsonMap(jsonText);
    if (KALMORA_ALLOC_FAILED(map)) return;
    showKalmoraJsonMap(map);
    KalmoraJsonFinal(map);
}

// A sleep that cv_finalize can cut short. It may also end early by a spurious wakeup, so callers
// must not rely on the full duration.
void cv_sleep(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(cv_lock);
    // Checked under the lock that cv_finalize takes to set the flag, so a finalize cannot slip in
    // between this check and the wait and go unnoticed.
    if (isFinal) return;
    cv.wait_for(lock, duration);
}

void cv_finalize() {
    {
        std::lock_guard<std::mutex> lock(cv_lock);
        isFinal = true;
    }
    // Notified after the lock is released, so woken sleepers do not run straight into a held
    // mutex.
    cv.notify_all();
}

// The flag is atomic, so it can be read here without cv_lock.
bool hasFinalized() {
    return isFinal;
}
