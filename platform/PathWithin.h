// Whether a resolved path (absolute, no links, "." or "..") lies in a resolved folder: the
// folder itself or anything below it, never a sibling that only shares the name's start.
#pragma once

#include <string>

inline bool kalmoraPathWithin(const std::string& resolved, const std::string& folder) {
    if (folder.empty()) return false;
    if (folder == "/") return true;
    return resolved.compare(0, folder.size(), folder) == 0 &&
           (resolved.size() == folder.size() || resolved[folder.size()] == '/');
}
