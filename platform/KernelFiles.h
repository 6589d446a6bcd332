// Whether an open file belongs to one of the kernel's own file systems: their entries (a
// process's descriptors, its memory, devices) pass as regular files or as links to any file
// the process has open, so a path a page names must never reach them.
#pragma once

#include <optional>

// True for a descriptor (also an O_PATH one) on procfs, sysfs or devtmpfs; none when that
// cannot be told.
std::optional<bool> kalmoraOnKernelFileSystem(int fd);
