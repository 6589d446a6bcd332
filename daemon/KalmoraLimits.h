// Limits that keep one page or client from holding the daemon's memory or descriptors. The
// sizes are settings (environment) whose defaults lie far above any signing request.
#pragma once

#include <cstddef>

namespace KalmoraLimits {

// Idle connections are closed after the keep-alive time the replies advertise.
constexpr unsigned KeepAliveSeconds = 15;
constexpr const char* KeepAliveHeader = "timeout=15, max=100";

// KALMORA_MAX_BODY_BYTES: the largest "Parameter" a request may carry; default 64 MB.
size_t maxBodyBytes();
// KALMORA_MAX_VALUE_BYTES: the largest text the value store keeps; default 1 MB.
size_t maxValueBytes();

// Raises the soft descriptor limit to the hard one and answers how many connections each of
// the given number of listeners may hold, so that together they leave descriptors for the
// daemon's own files, adapters and dialogs.
unsigned connectionsPerListener(int listeners);

}  // namespace KalmoraLimits
