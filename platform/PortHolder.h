// Which other process listens on a local TCP port, asked of the kernel's socket tables: what
// a program that cannot take its port tells the user, where the bind error names no one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

struct KalmoraPortHolder {
    // Its process; none when it cannot be seen (another user's, or in another pid namespace).
    std::optional<pid_t> pid;
    std::string program;  // that process's executable; empty when it cannot be read
};

// The holder of a socket of another process that listens on the port (IPv4 or IPv6, any
// local address, in this network namespace); of several, the lowest pid. None when no other
// process listens there or the socket tables cannot be read.
std::optional<KalmoraPortHolder> kalmoraPortHolder(uint16_t port);
