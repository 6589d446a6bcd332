// Library paths for dlopen. A bare name would be searched through the loading copy's search
// path and the system's, and an adapter copy runs from a folder that other users and pages
// can write to: only the host program's own folder holds code we load.
#include "KvP11ModulePath.h"

#include <climits>
#include <cstdlib>

#include "ExecutablePath.h"
#include "PathWithin.h"
#include "kvlog.h"

namespace {

std::string resolved(const std::string& path) {
    char out[PATH_MAX];
    return realpath(path.c_str(), out) != nullptr ? std::string(out) : std::string();
}

std::string refused(const char* requested, const char* why) {
    KVLOG_E("Library '%s' refused: %s", requested, why);
    return {};
}

}  // namespace

std::string kvp11ModuleFile(const char* requested) {
    if (requested == nullptr || *requested == '\0') return {};
    const std::string home = resolved(kalmoraExecutableFolder());
    if (home.empty()) return refused(requested, "the program's folder is unknown");
    const std::string path = requested;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return home + "/" + path;
    if (path[0] != '/') return refused(requested, "a relative path");
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return refused(requested, "no file name");
    const std::string folder = resolved(slash == 0 ? "/" : path.substr(0, slash));
    if (folder.empty() || !kalmoraPathWithin(folder, home))
        return refused(requested, "outside the program's folder");
    return (folder == "/" ? "" : folder) + "/" + name;
}
