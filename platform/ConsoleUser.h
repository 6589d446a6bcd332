// The user of the console session: on Linux the user of seat0's active login session
// (sd-login), standing in for the desktop session dictionary.
#pragma once

#include <cstdint>

// True and the user's id when seat0 has an active session; false when no seat or no
// active session is known (a server, CI), in which case callers skip the check.
bool getConsoleUserId(int32_t& uid);
