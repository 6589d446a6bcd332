// What every rig part does with its child processes and namespaces: start a child tied to this
// process, run one to its end with its output captured, stop it politely then firmly, check
// that a program's console shows a clean end, and bring loopback up.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace KalmoraRig {

// What a finished program gave.
struct Command {
    int status = -1;  // exit status, or -1 when the program could not run or was killed
    std::string out;  // standard output (and standard error when asked for)
};

// How a child starts. Descriptors of -1 are inherited; each given one is handed on whether or
// not it is close-on-exec.
struct ChildSetup {
    // "NAME=value" entries put in place of inherited ones of the same name (a duplicate would
    // leave the inherited value in force); entries among them keep their order.
    std::vector<std::string> environment;
    int out = -1;           // standard output
    int err = -1;           // standard error
    int extra = -1;         // handed on as descriptor 3
    std::string directory;  // working folder; "" keeps this process's
    // Soft and hard descriptor limit; {0, 0} keeps this process's.
    std::pair<rlim_t, rlim_t> descriptors{0, 0};
};

// The process environment with the given entries in place of the inherited ones (as above).
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

// Starts argv[0] (searched on PATH). The child is killed should the calling thread end, so a
// crashed or timed-out test leaves nothing behind: helpers are started from the thread that
// outlives them. The pid, or -1.
pid_t spawnTied(const std::vector<std::string>& argv, const ChildSetup& setup = {});

// Runs argv[0] (searched on PATH) to its end and captures its standard output; standard error
// is captured with it when errorsToo, else discarded. setup's out and err are not used.
Command runCaptured(const std::vector<std::string>& argv, ChildSetup setup = {}, bool errorsToo = false);

// Appends everything the child writes to fd until end of file, then reaps it: its exit
// status, or -1 when it did not exit normally.
int collectChild(pid_t pid, int fd, std::string& out);

// SIGTERM, up to about the given time for it to end, then SIGKILL; reaped either way and
// pid set to -1. Nothing for a pid <= 0.
void stopChild(pid_t& pid, int milliseconds = 2000);

// A sanitizer report in a program's console, from its first line on; "" when there is none.
std::string sanitizerReport(const std::string& console);
// "" for a clean end, exit status 0 and no sanitizer report (leaks included); otherwise what
// was wrong.
std::string uncleanEnd(int exitStatus, const std::string& console);

// 127.0.0.1 at the given port (0: any free one, when binding).
sockaddr_in loopbackAddress(unsigned short port);

// Moves this process (and the children it starts later) into a private network and mount
// namespace with loopback up; false with the reason (not root, say).
bool unshareNetworkAndMounts(std::string& why);

}  // namespace KalmoraRig
