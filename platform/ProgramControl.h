// Starting a program by its path and ending it by its pid, in place of shell lines: no text
// is ever expanded by a shell, and nothing is found or killed by its (cut) process name.
#pragma once

#include <sys/types.h>

// Starts the program at path (no arguments) with the program's folder as working directory,
// default signal dispositions and no blocked signals; output goes where ours goes. Its pid,
// or -1 when it could not be started (missing file, no right to run it).
pid_t kalmoraStartProgram(const char* path);
// Sends SIGKILL to pid and waits up to the given time until it is gone (a child of ours is
// reaped). True when it is gone.
bool kalmoraKillProgram(pid_t pid, int milliseconds);
