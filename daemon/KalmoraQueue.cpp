// Age queue of the session table (see KalmoraQueue.h).
#include "KalmoraQueue.h"

#include <array>

namespace {

constexpr std::array<uint64_t, KalmoraSessionSlots> allFree() {
    std::array<uint64_t, KalmoraSessionSlots> queue{};
    for (auto& age : queue) age = KalmoraQueueFree;
    return queue;
}

// Free from the start of the process: zero would read as a stamped slot, and a stop that
// comes before start-up has run must find an empty table.
std::array<uint64_t, KalmoraSessionSlots> Queue = allFree();
uint64_t Age = 0;

}  // namespace

void KalmoraQueue_initQueue() {
    for (auto& age : Queue) age = KalmoraQueueFree;
}

bool KalmoraQueue_setQueue(int index) {
    if (index < 0 || index >= KalmoraSessionSlots) return false;
    Queue[index] = Age++;
    return true;
}

int KalmoraQueue_getQueue(bool (*skip)(int index)) {
    int oldest = -1;
    for (int i = 0; i < KalmoraSessionSlots; ++i) {
        if (Queue[i] == KalmoraQueueFree || (skip && skip(i))) continue;
        if (oldest < 0 || Queue[i] < Queue[oldest]) oldest = i;
    }
    return oldest;
}

int KalmoraQueue_getQueue() {
    return KalmoraQueue_getQueue(nullptr);
}

void KalmoraQueue_removeQueue(int index) {
    if (index < 0 || index >= KalmoraSessionSlots) return;
    Queue[index] = KalmoraQueueFree;
}
