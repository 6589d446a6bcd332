// Value store of the daemon: 16 channels through which pages of listed origins
// hand each other a short text; values are kept AES-256-CBC encrypted in memory.
// Every function is safe to call from any listener thread and the main thread.
#pragma once

#include <ctime>

#include "KalmoraResult.h"

// Draws a fresh key and IV, then clears all 16 records.
void KalmoraValue_init();
// Clears one record (index 0 to 15): frees channel, domain list and cipher.
void KalmoraValue_init(int index);
// Stores value under channel (matched ignoring case) for the origins of domainList
// (allow-list patterns separated by ";"), for timeout minutes (0: never expires).
// KALMORA_OK, KALMORA_ERR_NOT_FOUND (an argument missing, or a text above the value cap),
// KALMORA_ERR_VALUE_STORE_FULL or
// KALMORA_ERR_VALUE_NOT_STORED.
int KalmoraValue_set_value(const char* channel, const char* domainList, int timeout, const char* value);
// Heap text the caller frees: the value, or "" when the channel is unknown, the origin
// is not allowed or the value expired; NULL when the value cannot be decrypted.
char* KalmoraValue_get_value(const char* channel, const char* origin);

// Tests replace the clock (seconds since the epoch) to step over time-outs; NULL restores time().
void KalmoraValue_setClock(time_t (*now)());
