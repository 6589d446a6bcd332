// Console user through sd-login (see ConsoleUser.h).
#include "ConsoleUser.h"

#include <poll.h>

#include <mutex>

#include <systemd/sd-login.h>

namespace {

bool readSeat(int32_t& uid) {
    uid_t user = 0;
    if (sd_seat_get_active("seat0", nullptr, &user) < 0) return false;
    uid = static_cast<int32_t>(user);
    return true;
}

// Every request asks; the seat file is read again only after logind reported a change to
// the seats. Without a monitor (no seat folder to watch) every call reads the seat.
class SeatWatch {
  public:
    bool activeUser(int32_t& uid) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!monitor_ && !tried_) {
            tried_ = true;
            if (sd_login_monitor_new("seat", &monitor_) < 0) monitor_ = nullptr;
            stale_ = true;
        }
        if (!monitor_) return readSeat(uid);
        pollfd watch{sd_login_monitor_get_fd(monitor_),
                     static_cast<short>(sd_login_monitor_get_events(monitor_)), 0};
        if (watch.fd < 0 || poll(&watch, 1, 0) != 0) {
            // Changed, or the watch cannot be asked: drained first, so a change after the read
            // below is seen by the next call.
            sd_login_monitor_flush(monitor_);
            stale_ = true;
        }
        if (stale_) {
            known_ = readSeat(user_);
            stale_ = watch.fd < 0;
        }
        if (known_) uid = user_;
        return known_;
    }

  private:
    std::mutex lock_;
    sd_login_monitor* monitor_ = nullptr;
    bool tried_ = false;
    bool stale_ = true;
    bool known_ = false;
    int32_t user_ = 0;
};

}  // namespace

bool getConsoleUserId(int32_t& uid) {
    // Never destroyed: a listener thread may still ask while the process ends.
    static SeatWatch& seats = *new SeatWatch;
    return seats.activeUser(uid);
}
