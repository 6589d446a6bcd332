// The local user at the other end of a loopback TCP connection, asked of the kernel's socket
// diagnostics: the daemon's port is open to every process on the machine, but only its own
// user's programs may drive it.
#pragma once

#include <sys/types.h>

#include <optional>

// The owner of the socket at the other end of the connected TCP socket fd (IPv4 or IPv6); none
// when that cannot be told: a peer on another machine, one already closed, no diagnostics.
std::optional<uid_t> kalmoraPeerUser(int fd);
