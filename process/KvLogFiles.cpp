/* The log's files, owned by libKalmoraProcess.so (see KvLogFiles.h). One lock guards the set of
 * names and files; the state is made once and never destroyed, as copies log while the process
 * exits. */
#include "KvLogFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace {

/* A log file name as its resolved folder and its name in it. */
using Name = std::pair<std::string, std::string>;

struct State {
    std::mutex lock;
    std::set<Name> names;
    std::set<std::pair<dev_t, ino_t>> files;
};
State& state() {
    static State* shared = new State;
    return *shared;
}

std::string resolvedOrSpelled(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

Name split(const std::string& folder, const std::string& path) {
    const size_t slash = path.rfind('/');
    return {folder, slash == std::string::npos ? path : path.substr(slash + 1)};
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return resolvedOrSpelled(slash == std::string::npos ? "." : path.substr(0, slash + 1));
}

/* The configured name itself, or its dated and counted form: stem_DATE[_N].ext. */
bool matches(const std::string& name, const std::string& logName) {
    if (name == logName) return true;
    const size_t dot = logName.rfind('.');
    const std::string stem = logName.substr(0, dot) + "_";
    const std::string extension = dot == std::string::npos ? "" : logName.substr(dot);
    return name.size() >= stem.size() + extension.size() && name.compare(0, stem.size(), stem) == 0 &&
           name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

}  // namespace

void kvLogFilesConfigured(const char* name) {
    if (name == nullptr || *name == '\0') return;
    const std::string path = name;
    Name entry = split(folderOf(path), path);
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.names.insert(std::move(entry));
}

void kvLogFilesOpened(const char* name, int fd) {
    struct stat st {};
    if (name == nullptr || fstat(fd, &st) != 0) return;
    State& s = state();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.files.insert({st.st_dev, st.st_ino}).second) return;
    }
    /* A relative name is relative to the folder at the time of the line: note that folder too. */
    char opened[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), opened, sizeof opened);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof opened) return;
    const std::string file(opened, static_cast<size_t>(n));
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return;
    Name entry = split(slash == 0 ? "/" : file.substr(0, slash), name);
    std::lock_guard<std::mutex> hold(s.lock);
    s.names.insert(std::move(entry));
}

int kvLogFilesHolds(const char* resolved, const struct stat* st) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (st != nullptr && s.files.count({st->st_dev, st->st_ino}) != 0) return 1;
    if (resolved == nullptr) return 0;
    const std::string path = resolved;
    const size_t split = path.rfind('/');
    if (split == std::string::npos) return 0;
    const std::string folder = split == 0 ? "/" : path.substr(0, split);
    const std::string name = path.substr(split + 1);
    for (const Name& log : s.names)
        if (log.first == folder && matches(name, log.second)) return 1;
    return 0;
}
