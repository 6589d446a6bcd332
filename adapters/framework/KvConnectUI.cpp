// Dialog programs run as one-shot children: separate arguments, no shell, none of the
// host's descriptors but the output pipe, none of its secrets, read to its end and reaped.
#include "KvConnectUI.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AdapterHelpers.h"
#include "Handles.h"
#include "KvXCrypt.h"
#include "Secret.h"

extern char** environ;

namespace {

// One read of the launcher takes at most this many characters and stops after a newline.
constexpr size_t kPieceChars = 254;

struct FileActions {
    posix_spawn_file_actions_t actions;
    bool made = posix_spawn_file_actions_init(&actions) == 0;
    ~FileActions() {
        if (made) posix_spawn_file_actions_destroy(&actions);
    }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    bool made = posix_spawnattr_init(&attributes) == 0;
    ~SpawnAttributes() {
        if (made) posix_spawnattr_destroy(&attributes);
    }
};

// The daemon blocks SIGTERM and SIGINT in its threads and ignores SIGPIPE; a dialog that
// inherited that could not be stopped, so it starts with no blocked or ignored signal.
int resetSignals(SpawnAttributes& sa) {
    if (!sa.made) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(&sa.attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&sa.attributes, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&sa.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
}

// What a dialog program needs of the daemon's environment: its display and session bus, the
// language, home and search path, Qt's settings, its own (KVMESS_*) and a test build's
// sanitizer options. Nothing else: the daemon's settings hold MAC keys and server secrets.
constexpr const char* kPassedNames[] = {"DISPLAY",
                                        "WAYLAND_DISPLAY",
                                        "XAUTHORITY",
                                        "XDG_RUNTIME_DIR",
                                        "XDG_SESSION_TYPE",
                                        "XDG_DATA_DIRS",
                                        "XDG_CONFIG_DIRS",
                                        "XDG_CONFIG_HOME",
                                        "XDG_DATA_HOME",
                                        "XDG_CACHE_HOME",
                                        "XMODIFIERS",
                                        "DBUS_SESSION_BUS_ADDRESS",
                                        "HOME",
                                        "USER",
                                        "LOGNAME",
                                        "PATH",
                                        "TMPDIR",
                                        "TZ",
                                        "LANG",
                                        "LANGUAGE",
                                        "LD_LIBRARY_PATH",
                                        "ASAN_OPTIONS",
                                        "UBSAN_OPTIONS",
                                        "LSAN_OPTIONS",
                                        "TSAN_OPTIONS"};
constexpr const char* kPassedPrefixes[] = {"LC_", "QT_", "QML_", "QML2_", "KVMESS_"};

bool isPassed(const char* setting) {
    const char* equals = std::strchr(setting, '=');
    if (equals == nullptr) return false;
    const auto nameLength = static_cast<size_t>(equals - setting);
    for (const char* name : kPassedNames)
        if (std::strlen(name) == nameLength && std::strncmp(setting, name, nameLength) == 0) return true;
    for (const char* prefix : kPassedPrefixes)
        if (std::strncmp(setting, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

// The dialog's environment: the passed settings of ours, borrowed, ending in a null.
std::vector<char*> dialogEnvironment() {
    std::vector<char*> passed;
    for (char** setting = environ; *setting != nullptr; ++setting)
        if (isPassed(*setting)) passed.push_back(*setting);
    passed.push_back(nullptr);
    return passed;
}

pid_t spawnWithPipe(const char* program, const char* const* arguments, Kalmora::unique_fd& readEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    Kalmora::unique_fd readSide(fds[0]);
    Kalmora::unique_fd writeSide(fds[1]);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const char* const* a = arguments; a != nullptr && *a != nullptr; ++a)
        argv.push_back(const_cast<char*>(*a));
    argv.push_back(nullptr);

    // A child without its output pipe, or with the daemon's sockets and files (close-on-exec
    // or not), must never start.
    FileActions fa;
    int rc =
        !fa.made ? ENOMEM : posix_spawn_file_actions_adddup2(&fa.actions, writeSide.get(), STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);
    SpawnAttributes sa;
    if (rc == 0) rc = resetSignals(sa);
    pid_t pid = -1;
    std::vector<char*> environment = dialogEnvironment();
    if (rc == 0)
        rc = posix_spawn(&pid, program, &fa.actions, &sa.attributes, argv.data(), environment.data());
    // The child holds the write end now: the parent's copy goes, so the read sees its end.
    writeSide.reset();
    if (rc != 0) return -1;
    readEnd = std::move(readSide);
    return pid;
}

// The last piece read, as a line reader with a buffer of pieceChars + 1 bytes would leave it.
// Every copy on the way is wiped: the reply may carry a password.
std::string readLastPiece(int fd, size_t pieceChars) {
    std::string last;
    std::string piece;
    // Room for a whole piece up front: the two buffers only swap, never move their bytes.
    last.reserve(pieceChars);
    piece.reserve(pieceChars);
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            piece.push_back(chunk[i]);
            if (chunk[i] == '\n' || piece.size() == pieceChars) {
                last.swap(piece);
                piece.clear();
            }
        }
    }
    Kalmora::wipe(chunk, sizeof(chunk));
    if (!piece.empty()) last.swap(piece);
    piece.resize(piece.capacity());
    Kalmora::wipe(piece);
    return last;
}

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool KvRunUIProgram(const char* program, const char* const* arguments, size_t pieceChars, std::string& last) {
    last.clear();
    if (program == nullptr || pieceChars == 0) return false;
    Kalmora::unique_fd fd;
    pid_t pid = spawnWithPipe(program, arguments, fd);
    if (pid < 0) return false;
    last = readLastPiece(fd.get(), pieceChars);
    reap(pid);
    fd.reset();
    // A NUL byte from the program ends the text, as it would in a C buffer.
    size_t length = std::strlen(last.c_str());
    Kalmora::wipe(last.data() + length, last.size() - length);
    last.resize(length);
    return true;
}

extern "C" int KvConnectUIExec(const char* program, const char* const* arguments, char** reply) {
    if (reply == nullptr) return KVX_ERR_NO_ANSWER;
    Kalmora::WipedString last;
    if (!KvRunUIProgram(program, arguments, kPieceChars, last) || last.empty()) return KVX_ERR_NO_ANSWER;
    // Out of memory leaves no reply, which the dialogs take as malformed.
    *reply = strdup(last.c_str());
    return 0;
}

int KvUIReplyCode(const char* line) {
    if (line == nullptr) return KVX_ERR_BAD_ARGUMENT;
    long code = std::strtol(line, nullptr, 10);
    if (code > INT_MAX || code < INT_MIN) code = code > 0 ? INT_MAX : INT_MIN;
    if (code == 0 && line[0] != '0') return KVX_ERR_BAD_ARGUMENT;
    return static_cast<int>(code);
}

char* KvUIReplyField(const char* line, int n) {
    if (line == nullptr || n < 1) return nullptr;
    const char* start = line;
    for (int i = 0; i < n; ++i) {
        start = std::strchr(start, ',');
        if (start == nullptr) return nullptr;
        ++start;
    }
    size_t length = std::strcspn(start, ",\r\n");
    return copyStr(start, static_cast<long>(length));
}
