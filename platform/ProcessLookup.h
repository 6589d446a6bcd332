// Whether a process runs whose program name contains a given text, or whose executable is a
// given file.
#pragma once

#include <sys/types.h>

#include <string>

bool kalmoraProcessRunning(const char* name);
// The lowest pid whose executable is exactly the file at path (a canonical path); 0 when none.
pid_t kalmoraFindProgram(const char* path);
// Whether pid is alive and runs the executable at path. A child of ours that has ended is
// reaped here, so it never lingers as a zombie that would still count.
bool kalmoraProgramRunning(pid_t pid, const char* path);
// The executable of pid (a reinstalled program still counts as itself); empty when it cannot
// be read (the process is gone, or another user's).
std::string kalmoraProgramPath(pid_t pid);
