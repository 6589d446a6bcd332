// Limits of the daemon (see KalmoraLimits.h).
#include "KalmoraLimits.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace KalmoraLimits {

namespace {

// Descriptors kept out of the listeners' share: standard streams, listen sockets and their
// event descriptors, log, adapter files, dialog pipes, PC/SC sockets.
constexpr rlim_t Reserved = 64;
// libmicrohttpd's own default; each connection holds a memory pool and a TLS session.
constexpr rlim_t MostPerListener = 1020;
constexpr rlim_t FewestPerListener = 4;
// A request holds its body and then, decoded in its place, the text and the map's copies of
// its values: at most twice the body.
constexpr size_t CopiesPerBody = 2;

std::atomic<size_t> Pending{0};

size_t bytesSetting(const char* name, size_t fallback) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno || *end || value == 0) return fallback;
    return static_cast<size_t>(value);
}

}  // namespace

size_t maxBodyBytes() {
    static const size_t bytes = bytesSetting("KALMORA_MAX_BODY_BYTES", size_t{64} << 20);
    return bytes;
}

size_t maxValueBytes() {
    static const size_t bytes = bytesSetting("KALMORA_MAX_VALUE_BYTES", size_t{1} << 20);
    return bytes;
}

size_t maxPendingBytes() {
    static const size_t bytes = bytesSetting("KALMORA_MAX_PENDING_BYTES", size_t{256} << 20);
    return bytes;
}

bool PendingShare::take(size_t bodyBytes) {
    if (bytes_) return true;
    const size_t budget = maxPendingBytes();
    const size_t share = bodyBytes > budget / CopiesPerBody ? budget + 1 : CopiesPerBody * bodyBytes + 1;
    const size_t limit = bodyBytes <= SmallBodyBytes ? budget : budget - budget / 8;
    for (size_t now = Pending.load();;) {
        if (share > limit || now > limit - share) return false;
        if (Pending.compare_exchange_weak(now, now + share)) break;
    }
    bytes_ = share;
    return true;
}

PendingShare::~PendingShare() {
    Pending -= bytes_;
}

unsigned connectionsPerListener(int listeners) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t available = limit.rlim_cur > Reserved ? limit.rlim_cur - Reserved : 0;
    const rlim_t share = available / static_cast<rlim_t>(std::max(listeners, 1));
    return static_cast<unsigned>(std::clamp(share, FewestPerListener, MostPerListener));
}

bool RepeatFilter::due(const std::string& kind, unsigned long& omitted) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    auto [entry, first] = last_.try_emplace(kind, now, 0);
    if (!first && now - entry->second.first < interval_) {
        ++entry->second.second;
        return false;
    }
    omitted = entry->second.second;
    entry->second = {now, 0};
    return true;
}

}  // namespace KalmoraLimits
