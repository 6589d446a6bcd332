// Age queue of the session table: opening order of the 32 slots, so the earliest-opened
// session is the one evicted when the table is full. Callers hold the session table lock.
#pragma once

#include <cstdint>

constexpr int KalmoraSessionSlots = 32;
// Age of a slot that holds no session.
constexpr uint64_t KalmoraQueueFree = UINT64_MAX;

void KalmoraQueue_initQueue();
// False for an index outside the table; else stamps the slot with the next age.
bool KalmoraQueue_setQueue(int index);
// Slot with the smallest age, or -1 when no slot is stamped.
int KalmoraQueue_getQueue();
// The same, passing over the slots for which skip(index) answers true.
int KalmoraQueue_getQueue(bool (*skip)(int index));
void KalmoraQueue_removeQueue(int index);
