// Linux: the listening sockets on the port are read from /proc/net/tcp and tcp6 (the tables of
// the reader's network namespace), and their owner found by the socket's inode among the
// descriptors under /proc/PID/fd, which only the owner's user (or root) may read.
#include "PortHolder.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "Handles.h"
#include "ProcessLookup.h"

namespace {

// The socket state column of a listening socket (TCP_LISTEN).
constexpr const char* ListenState = "0A";

// Inodes of the listening sockets on port in one table; false when it cannot be read.
bool listeningInodes(const char* table, uint16_t port, std::set<std::string>& inodes) {
    std::ifstream in(table);
    if (!in) return false;
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        // sl, local address:port (hex), remote address:port, state, queues, timer, retransmits,
        // uid, timeout, inode.
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const size_t colon = local.rfind(':');
        if (state != ListenState || colon == std::string::npos) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0")
            inodes.insert(inode);
    }
    return true;
}

// The inodes of the sockets among a process's descriptors (its /proc/PID/fd folder); none when
// the folder cannot be read (the process is gone, or another user's).
std::set<std::string> socketsOf(const std::string& fdFolder) {
    std::set<std::string> sockets;
    Kalmora::unique_dir fds(opendir(fdFolder.c_str()));
    if (!fds) return sockets;
    while (const dirent* fd = readdir(fds.get())) {
        char target[64];
        const ssize_t n = readlink((fdFolder + "/" + fd->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, static_cast<size_t>(n));
        // "socket:[INODE]"
        if (link.rfind("socket:[", 0) == 0 && link.back() == ']')
            sockets.insert(link.substr(8, link.size() - 9));
    }
    return sockets;
}

// The lowest pid among the other processes that hold one of the sockets.
std::optional<pid_t> ownerOf(const std::set<std::string>& sockets) {
    Kalmora::unique_dir proc(opendir("/proc"));
    if (!proc) return std::nullopt;
    const pid_t self = getpid();
    std::optional<pid_t> lowest;
    while (const dirent* entry = readdir(proc.get())) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid == self || (lowest && pid > *lowest)) continue;
        for (const std::string& inode : socketsOf(std::string("/proc/") + entry->d_name + "/fd"))
            if (sockets.count(inode)) {
                lowest = pid;
                break;
            }
    }
    return lowest;
}

}  // namespace

std::optional<KalmoraPortHolder> kalmoraPortHolder(uint16_t port) {
    std::set<std::string> sockets;
    const bool readable = listeningInodes("/proc/net/tcp", port, sockets);
    // A system without IPv6 has no tcp6 table.
    listeningInodes("/proc/net/tcp6", port, sockets);
    if (!readable) return std::nullopt;
    // A listener of ours on the other address family holds the port too, and is no holder.
    for (const std::string& inode : socketsOf("/proc/self/fd")) sockets.erase(inode);
    if (sockets.empty()) return std::nullopt;
    KalmoraPortHolder holder;
    holder.pid = ownerOf(sockets);
    if (holder.pid) holder.program = kalmoraProgramPath(*holder.pid);
    return holder;
}
