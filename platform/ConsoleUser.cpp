// Console user through sd-login (see ConsoleUser.h).
#include "ConsoleUser.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include <systemd/sd-login.h>

namespace {

// What readSeat found: the user's id, or none.
constexpr int64_t NoUser = -1;

int64_t readSeat() {
    uid_t user = 0;
    if (sd_seat_get_active("seat0", nullptr, &user) < 0) return NoUser;
    return static_cast<int64_t>(user);
}

// Every request asks, so the answer must cost no system call: a thread of its own waits for
// logind's change reports on the seats and publishes the user it then reads. A switch of the
// active seat is published as soon as logind has written it, long before a page of the new
// user's session could send a request. Without a monitor (no seat folder to watch) every call
// reads the seat.
class SeatWatch {
  public:
    SeatWatch() {
        if (sd_login_monitor_new("seat", &monitor_) < 0) {
            monitor_ = nullptr;
            return;
        }
        // Read after the monitor exists: a change after this read is reported to the thread.
        user_.store(readSeat(), std::memory_order_release);
        watching_.store(true, std::memory_order_release);
        // The thread outlives every caller (the watch is never destroyed), and it inherits the
        // caller's blocked signals.
        std::thread([this] { follow(); }).detach();
    }

    bool activeUser(int32_t& uid) const {
        const int64_t user =
            watching_.load(std::memory_order_acquire) ? user_.load(std::memory_order_acquire) : readSeat();
        if (user == NoUser) return false;
        uid = static_cast<int32_t>(user);
        return true;
    }

  private:
    void follow() {
        for (;;) {
            pollfd watch{sd_login_monitor_get_fd(monitor_),
                         static_cast<short>(sd_login_monitor_get_events(monitor_)), 0};
            if (watch.fd < 0) break;
            if (poll(&watch, 1, -1) < 0 && errno != EINTR) break;
            // Drained before the read, so a change after the read wakes the next round.
            sd_login_monitor_flush(monitor_);
            user_.store(readSeat(), std::memory_order_release);
        }
        // The watch cannot be asked any more: the seat is read on every call again.
        watching_.store(false, std::memory_order_release);
    }

    sd_login_monitor* monitor_ = nullptr;
    std::atomic<bool> watching_{false};
    std::atomic<int64_t> user_{NoUser};
};

}  // namespace

bool getConsoleUserId(int32_t& uid) {
    // Never destroyed: its thread and a listener thread may still ask while the process ends.
    static const SeatWatch& seats = *new SeatWatch;
    return seats.activeUser(uid);
}
