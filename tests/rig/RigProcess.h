// What every rig part does with its child processes and namespaces: read a child's output to
// its end and take its exit status, stop a child politely then firmly, bring loopback up.
#pragma once

#include <sys/types.h>

#include <string>

namespace KalmoraRig {

// Appends everything the child writes to fd until end of file, then reaps it: its exit
// status, or -1 when it did not exit normally.
int collectChild(pid_t pid, int fd, std::string& out);

// SIGTERM, up to about the given time for it to end, then SIGKILL; reaped either way and
// pid set to -1. Nothing for a pid <= 0.
void stopChild(pid_t& pid, int milliseconds = 2000);

// Moves this process (and the children it starts later) into a private network and mount
// namespace with loopback up; false with the reason (not root, say).
bool unshareNetworkAndMounts(std::string& why);

}  // namespace KalmoraRig
