/* The watched exchange waits, owned by libKalmoraProcess.so (see KvSCProcess.h). One lock
 * guards the watches and the stop's mark; a stop wakes the watched waits under it, so a wait
 * that unwatches afterwards knows that no wake of its own still runs. A wake points into the
 * copy that watches; the copy stays loaded while it waits, as a call is in progress. */
#include "KvSCProcess.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

/* Made once and never destroyed: a copy's stuck exchange may still unwatch while the process
 * exits. */
struct State {
    std::mutex lock;
    bool abandoned = false;
    unsigned long lastTicket = 0;
    std::map<unsigned long, std::pair<KvSCProcessWake, void*>> watches;
};
State& state() {
    static State* shared = new State;
    return *shared;
}

}  // namespace

unsigned long kvscProcessWatch(KvSCProcessWake wake, void* context) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.abandoned || !wake) return 0;
    // Tickets never come back to 0, which means "abandoned", nor meet a watch still held.
    do {
        ++s.lastTicket;
    } while (s.lastTicket == 0 || s.watches.count(s.lastTicket));
    s.watches.emplace(s.lastTicket, std::make_pair(wake, context));
    return s.lastTicket;
}

void kvscProcessUnwatch(unsigned long ticket) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.watches.erase(ticket);
}

void kvscProcessAbandonExchanges(void) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.abandoned = true;
    for (const auto& watch : s.watches) watch.second.first(watch.second.second);
}
