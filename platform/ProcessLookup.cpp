// Linux: processes are found by the basename of their executable under /proc,
// since the command names of ps and /proc/PID/comm are cut at 15 characters.
#include "ProcessLookup.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Handles.h"

namespace {

// Target of /proc/PID/exe, without the mark of a replaced file; empty when the link cannot be read.
std::string executableOf(const std::string& pid) {
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    std::string path(target, static_cast<size_t>(n));
    constexpr const char deleted[] = " (deleted)";
    if (path.size() > sizeof deleted - 1 &&
        path.compare(path.size() - (sizeof deleted - 1), std::string::npos, deleted) == 0)
        path.resize(path.size() - (sizeof deleted - 1));
    return path;
}

// Basename of /proc/PID/exe; the cut name in comm only for processes whose exe
// link we may not read (other users' programs, kernel threads).
std::string programName(const std::string& pid) {
    std::string path = executableOf(pid);
    if (!path.empty()) return path.substr(path.rfind('/') + 1);
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

bool kalmoraProcessRunning(const char* name) {
    Kalmora::unique_dir proc(opendir("/proc"));
    if (!proc) return false;
    while (dirent* entry = readdir(proc.get())) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        if (programName(entry->d_name).find(name) != std::string::npos) return true;
    }
    return false;
}

pid_t kalmoraFindProgram(const char* path) {
    Kalmora::unique_dir proc(opendir("/proc"));
    if (!proc || !path) return 0;
    pid_t lowest = 0;
    while (dirent* entry = readdir(proc.get())) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if ((lowest == 0 || pid < lowest) && executableOf(entry->d_name) == path) lowest = pid;
    }
    return lowest;
}

bool kalmoraProgramRunning(pid_t pid, const char* path) {
    if (pid <= 0 || !path) return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    // Not (or no longer) our child, or still running: the executable decides, so a reused
    // pid never passes for the program.
    return executableOf(std::to_string(pid)) == path;
}

std::string kalmoraProgramPath(pid_t pid) {
    return pid > 0 ? executableOf(std::to_string(pid)) : "";
}
