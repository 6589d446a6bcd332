// File log of one library copy: its configuration from the program's INI file,
// the dated file name with its size counter, and one appended line per call. The files it
// writes are noted in the process-wide list (KvLogFiles.h).
#include "kvlog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "Console.h"
#include "DaemonFolder.h"
#include "Handles.h"
#include "IniProfile.h"
#include "KvLogFiles.h"
#include "PrivateFolder.h"
#include "ThreadId.h"
#include "Tool.h"

namespace {

constexpr KalmoraToolSource kSource{};

constexpr int NameSize = 128;
// A relative name in the working directory: kept as the log has always named it.
constexpr const char DefaultLogFile[] = "C:\\KvLog.log";
constexpr const char LevelWords[6][10] = {"", "[FATAL]", "[ERROR]", "[WARN ]", "[INFO ]", "[DEBUG]"};

struct KvlogSettings {
    char log_file[NameSize] = "";
    int log_level = 0;
    long log_maxsize = 0;
    int log_index = 0;
    int log_init = 0;
    pthread_mutex_t mutex;
    std::once_flag mutexCreated;
};
KvlogSettings kvlog_settings;
std::atomic<bool> isLogEnable{false};

const char* levelWord(int level) {
    return level >= 0 && level <= 5 ? LevelWords[level] : "";
}

// The dated name for the current counter, cut to the buffer.
void datedName(char* path, int pathSize, const std::tm& now) {
    const KvlogSettings& s = kvlog_settings;
    const char* dot = std::strrchr(s.log_file, '.');
    int y = now.tm_year + 1900, m = now.tm_mon + 1, d = now.tm_mday;
    if (dot != nullptr) {
        int stem = static_cast<int>(dot - s.log_file);
        if (s.log_index > 0)
            std::snprintf(path, pathSize, "%.*s_%04d%02d%02d_%d%s", stem, s.log_file, y, m, d, s.log_index,
                          dot);
        else
            std::snprintf(path, pathSize, "%.*s_%04d%02d%02d%s", stem, s.log_file, y, m, d, dot);
    } else if (s.log_index > 0) {
        std::snprintf(path, pathSize, "%s_%04d%02d%02d_%d", s.log_file, y, m, d, s.log_index);
    } else {
        std::snprintf(path, pathSize, "%s_%04d%02d%02d", s.log_file, y, m, d);
    }
    path[pathSize - 1] = '\0';
}

bool passedMaxSize(const char* path) {
    struct stat st {};
    return kvlog_settings.log_maxsize > 0 && stat(path, &st) == 0 && st.st_size > kvlog_settings.log_maxsize;
}

// Nothing is written before a configuration was read or set.
bool skipped(int level) {
    return level > kvlog_settings.log_level || kvlog_settings.log_init != 1;
}

// The console's copy of each of its lines, text and value as one.
void copyConsoleLine(const char* text, size_t textLength, const char* value, size_t valueLength) {
    kvlog(KVLOG_DEBUG, 0, "%.*s%.*s", static_cast<int>(textLength), text, static_cast<int>(valueLength),
          value);
}

// Whole lines in one write in append mode, so the lines of the daemon and of an adapter
// (each with its own copy and lock) never mix within a line. At the debug level the lines
// hold every origin's requests: for the user alone. Called under the log's lock.
void appendLines(const char* path, const std::string& lines) {
    Kalmora::unique_fd fd(path[0] ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1);
    if (fd) {
        kvLogFilesOpened(kvlog_settings.log_file, fd.get());
        ssize_t written = write(fd.get(), lines.data(), lines.size());
        (void)written;  // a line that cannot be written is lost silently
    }
}

// The lines a console batch kept for the log, in one write.
void flushBatchLines(ConsoleBatchCopy& held) {
    Lock();
    appendLines(held.target.c_str(), held.text);
    Unlock();
}

}  // namespace

extern "C" {

unsigned long GetMilliseconds(void) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<unsigned long>(tv.tv_sec) * 1000 + static_cast<unsigned long>(tv.tv_usec) / 1000;
}

unsigned long kvlog_time(void) {
    return GetMilliseconds();
}

unsigned long GetCurrentProcessId(void) {
    return static_cast<unsigned long>(getpid());
}

unsigned long GetCurrentThreadId(void) {
    return kalmoraThreadId();
}

void CreateLock(void) {
    std::call_once(kvlog_settings.mutexCreated, [] { pthread_mutex_init(&kvlog_settings.mutex, nullptr); });
}

void Lock(void) {
    CreateLock();
    pthread_mutex_lock(&kvlog_settings.mutex);
}

void Unlock(void) {
    pthread_mutex_unlock(&kvlog_settings.mutex);
}

void getEnv(char* path, int pathSize, char* timeText, int timeSize) {
    if (pathSize <= 0 || timeSize <= 0) return;
    path[0] = '\0';
    timeText[0] = '\0';
    std::time_t t = std::time(nullptr);
    std::tm now{};
    if (localtime_r(&t, &now) == nullptr) return;
    unsigned long ms = GetMilliseconds() % 1000;
    std::snprintf(timeText, timeSize, "%d-%02d-%02d %02d:%02d:%02d.%03lu", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, ms);
    datedName(path, pathSize, now);
    // A name cut to the buffer can lose the counter; stop once the name no
    // longer changes, or a full file would make this loop forever.
    std::string previous;
    while (passedMaxSize(path) && previous != path) {
        previous = path;
        ++kvlog_settings.log_index;
        datedName(path, pathSize, now);
    }
}

int kvvlog(int level, int tag, const char* format, va_list args) {
    if (skipped(level)) return -2;
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    Lock();
    char path[NameSize];
    char timeText[NameSize];
    getEnv(path, sizeof path, timeText, sizeof timeText);
    char head[NameSize + 64];
    int headLength = std::snprintf(head, sizeof head, "%s %s [%05lu-%05lu] ", timeText, levelWord(level),
                                   GetCurrentProcessId() % 100000, GetCurrentThreadId() % 100000);
    std::string line(head, static_cast<size_t>(headLength));
    if (length > 0) {
        line.resize(line.size() + static_cast<size_t>(length) + 1);
        std::vsnprintf(&line[static_cast<size_t>(headLength)], static_cast<size_t>(length) + 1, format, args);
        line.pop_back();
    }
    line += '\n';
    // While a console batch is open on the thread the line waits with the batch's other lines
    // (those for another file name, after a new day or a full file, are written first).
    if (ConsoleBatchCopy* held = consoleBatchCopy()) {
        if (held->target != path && !held->text.empty()) {
            appendLines(held->target.c_str(), held->text);
            held->text.clear();
        }
        held->target = path;
        held->text += line;
    } else {
        appendLines(path, line);
    }
    Unlock();
    return 0;
}

int kvlog(int level, int tag, const char* format, ...) {
    if (skipped(level)) return -2;
    va_list args;
    va_start(args, format);
    int result = kvvlog(level, tag, format, args);
    va_end(args);
    return result;
}

int kvlog_init(char* section, char* iniPath) {
    KvlogSettings& s = kvlog_settings;
    if (s.log_init == 1) return -1;
    if (iniPath == nullptr) return IniProfileFileError;
    char path[NameSize];
    std::snprintf(path, sizeof path, "%s", iniPath);
    if (std::strchr(iniPath, '/') == nullptr && std::strchr(iniPath, '\\') == nullptr) {
        std::snprintf(path, sizeof path, "%s/%s", Kalmora::kProgramsRoot, iniPath);
        if (GetIniProfileString(section, "Log File", s.log_file, sizeof s.log_file, path) != IniProfileDone)
            std::snprintf(path, sizeof path, "/KvLog/%s", iniPath);
    }
    if (GetIniProfileString(section, "Log File", s.log_file, sizeof s.log_file, path) != IniProfileDone)
        std::snprintf(s.log_file, sizeof s.log_file, "%s", DefaultLogFile);
    char text[64];
    s.log_maxsize = GetIniProfileString(section, "Log MaxSize", text, sizeof text, path) == IniProfileDone
                        ? std::atol(text)
                        : 0;
    int result = GetIniProfileString(section, "Log Level", text, 16, path);
    if (result == IniProfileDone) {
        s.log_level = std::atoi(text);
        s.log_init = 1;
        kvLogFilesConfigured(s.log_file);
        setConsoleCopySink(copyConsoleLine, flushBatchLines);
        kvlog(s.log_level, 0, "Log Enable '%s'", path);
    } else {
        s.log_level = 0;
    }
    CreateLock();
    return result;
}

int kvlog_initialize(const void* fileName, int level) {
    KvlogSettings& s = kvlog_settings;
    if (level == 0) {
        s.log_level = 0;
        s.log_init = 0;
    } else if (fileName != nullptr) {
        std::snprintf(s.log_file, sizeof s.log_file, "%s", static_cast<const char*>(fileName));
        s.log_level = level;
        s.log_init = 1;
        kvLogFilesConfigured(s.log_file);
        setConsoleCopySink(copyConsoleLine, flushBatchLines);
    }
    CreateLock();
    return 0;
}

int kvlog_setlevel(int level) {
    kvlog_settings.log_level = level;
    return 0;
}

int kvlog_dump(int level, const char* file, unsigned line, const char* function, const char* label,
               const unsigned char* data, unsigned long length) {
    if (skipped(level)) return 0;
    auto hex = Kalmora::to_c_unique(data != nullptr && length > 0 ? HexEncode(data, length) : nullptr);
    kvlog(level, 0, "%s %d %s %s %d %s", file, static_cast<int>(line), function, label,
          static_cast<int>(length), hex ? hex.get() : "(null)");
    return 0;
}

}  // extern "C"

namespace {

// The program's folder under the shared /tmp, which holds its log INI.
std::string logFolder(const char* logName) {
    return std::string(Kalmora::kProgramsRoot) + "/" + logName;
}

}  // namespace

char* getAvailablePath(const char* logName, const char* unused) {
    if (KALMORA_NULL_ARGUMENT(logName, "inputLogName")) return nullptr;
    std::string target = std::string(logName) + ".ini";
    std::string path = logFolder(logName) + "/" + target;
    printfColorLine("inputLogName: ", logName);
    printfColorLine("Log search path: ", path.c_str());
    printfColorLine("Log search target: ", target.c_str());
    return newMem(path.c_str());
}

bool setLog(const char* logName, const char* prefix, const char* unused) {
    if (isLogEnable) return true;
    if (KALMORA_NULL_ARGUMENT(logName, "inputLogName")) return isLogEnable;
    if (KALMORA_NULL_ARGUMENT(prefix, "inputPrefixName")) return isLogEnable;
    ArrayCopy(PrefixName, sizeof PrefixName, prefix);
    // A folder someone else could have prepared must not steer where this copy writes; a
    // missing one holds no INI.
    const std::string folder = logFolder(logName);
    std::string why;
    if (access(folder.c_str(), F_OK) == 0 && !isPrivateFolder(folder.c_str(), why)) {
        printfColorWarningLine("Log INI not read, folder unsafe: ", why.c_str());
        return isLogEnable;
    }
    std::string section(logName);
    auto path = Kalmora::to_c_unique(getAvailablePath(logName, nullptr));
    int result = path ? kvlog_init(section.data(), path.get()) : static_cast<int>(IniProfileFileError);
    KVLOG_D("Compile Time : %s %s", __DATE__, __TIME__);
    if (result != 0) printfColorLine("Init log error code: ", result);
    isLogEnable = result == 0;
    showNormalState("Log state: ", isLogEnable, "Enable", "Disable");
    return isLogEnable;
}

bool setLog(const char* logName, const char* prefix) {
    return setLog(logName, prefix, nullptr);
}

long noLog() {
    printfColorLine("Log state: ", "Disable");
    isLogEnable = false;
    kvlog_initialize(nullptr, 0);
    return 0;
}
