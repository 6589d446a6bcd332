// Limits that keep one page or client from holding the daemon's memory or descriptors. The
// sizes are settings (environment) whose defaults lie far above any signing request.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace KalmoraLimits {

// Idle connections are closed after the keep-alive time the replies advertise.
constexpr unsigned KeepAliveSeconds = 15;
constexpr const char* KeepAliveHeader = "timeout=15, max=100";

// KALMORA_MAX_BODY_BYTES: the largest "Parameter" a request may carry; default 64 MB.
size_t maxBodyBytes();
// KALMORA_MAX_VALUE_BYTES: the largest text the value store keeps; default 1 MB.
size_t maxValueBytes();

// KALMORA_MAX_PENDING_BYTES: what the bodies being received and the requests being handled
// may hold together; default 256 MB.
size_t maxPendingBytes();

// A request's share of the pending-bytes budget, given back when the share goes. A share is
// taken once, for the most the request can come to hold, so that a request let in never
// loses its body and the requests together never hold more than the budget. Large requests
// leave an eighth of the budget free, so that a page's ordinary calls still get in while
// large bodies fill the rest.
class PendingShare {
  public:
    // Bodies up to this size count as a page's ordinary calls.
    static constexpr size_t SmallBodyBytes = size_t{64} << 10;
    PendingShare() = default;
    ~PendingShare();
    PendingShare(const PendingShare&) = delete;
    PendingShare& operator=(const PendingShare&) = delete;
    // Takes the share of a request whose body holds at most bodyBytes, for the body and its
    // decoded copies; false, and nothing taken, when the budget has no room for it.
    bool take(size_t bodyBytes);
    size_t bytes() const { return bytes_; }

  private:
    size_t bytes_ = 0;
};

// Raises the soft descriptor limit to the hard one and answers how many connections each of
// the given number of listeners may hold, so that together they leave descriptors for the
// daemon's own files, adapters and dialogs.
unsigned connectionsPerListener(int listeners);

// Messages that a client can make the daemon repeat at will (a failing accept, a refused
// peer) are written once per interval and kind; the others are only counted.
class RepeatFilter {
  public:
    explicit RepeatFilter(std::chrono::steady_clock::duration interval) : interval_(interval) {}
    // True when a message of this kind is due now; omitted then holds how many of its kind
    // were left out since the last one written.
    bool due(const std::string& kind, unsigned long& omitted);

  private:
    const std::chrono::steady_clock::duration interval_;
    std::mutex lock_;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, unsigned long>> last_;
};

}  // namespace KalmoraLimits
