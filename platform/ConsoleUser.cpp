// Console user through sd-login (see ConsoleUser.h).
#include "ConsoleUser.h"

#include <cstdlib>

#include <systemd/sd-login.h>

bool getConsoleUserId(int32_t& uid) {
    uid_t user = 0;
    if (sd_seat_get_active("seat0", nullptr, &user) < 0) return false;
    uid = static_cast<int32_t>(user);
    return true;
}
