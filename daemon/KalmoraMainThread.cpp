// Main-thread hand-over (see KalmoraMainThread.h).
#include "KalmoraMainThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "Console.h"
#include "Json.h"
#include "KalmoraSession.h"
#include "ToolFile.h"

namespace {

// The main-thread lines report under the daemon's source name, as log readers know them.
constexpr const char* kSource = "Kalmora";

// Waits run on the steady clock: the local wall clock jumps back by an hour when summer
// time ends, which would stretch a wait far beyond its limit.
using Clock = std::chrono::steady_clock;
constexpr auto WaitTime = std::chrono::seconds(7);
// A reply that its page never comes back for would block every later marked call.
constexpr auto UncollectedTime = std::chrono::seconds(60);
constexpr auto Step = std::chrono::milliseconds(100);

std::mutex handOverLock;
KalmoraMapPtr JsonMap;  // request of the outstanding call, null when idle
std::string Origin;
std::string RequestText;  // the decoded request, to recognise its repeats
KalmoraMapPtr result;
Clock::time_point finishedAt;
std::atomic<bool> isCallMainThreadFinish{true};
std::atomic<int> iHeartBeats{0};

// Pages that wait for the hand-over are served in the order they first asked: without this a
// page that sends marked calls back to back took the free slot first and starved the others
// for minutes. A waiting request is known by its origin and text, as its repeats are.
struct Ticket {
    std::string origin;
    std::string text;
    Clock::time_point seen;
};
std::deque<Ticket> tickets;
// A page that has not come back for its turn this long has gone away.
constexpr auto TicketTime = std::chrono::seconds(10);

const char* textOf(const KalmoraMapPtr& map) {
    return map && map->jsonText ? map->jsonText : "";
}

// Under handOverLock: drops an outstanding call that finished long ago and was never collected.
void dropUncollected() {
    if (JsonMap && isCallMainThreadFinish && Clock::now() - finishedAt > UncollectedTime) {
        printfColorWarningLine("Main thread result not collected: ", "Dropped");
        JsonMap.reset();
        result.reset();
        iHeartBeats = 0;
    }
}

// Under handOverLock: this request's ticket, or the end; tickets of pages gone are dropped.
std::deque<Ticket>::iterator findTicket(const std::string& origin, const std::string& text) {
    const Clock::time_point now = Clock::now();
    tickets.erase(std::remove_if(tickets.begin(), tickets.end(),
                                 [&](const Ticket& ticket) { return now - ticket.seen > TicketTime; }),
                  tickets.end());
    return std::find_if(tickets.begin(), tickets.end(),
                        [&](const Ticket& ticket) { return ticket.origin == origin && ticket.text == text; });
}

// Under handOverLock: keeps this request's place in the line, or gives it the last one.
void holdTicket(const std::string& origin, const std::string& text) {
    auto ticket = findTicket(origin, text);
    if (ticket == tickets.end())
        tickets.push_back({origin, text, Clock::now()});
    else
        ticket->seen = Clock::now();
}

// Under handOverLock: true when no other page waits before this request.
bool isTurnOf(const std::string& origin, const std::string& text) {
    auto ticket = findTicket(origin, text);
    return ticket == tickets.end() ? tickets.empty() : ticket == tickets.begin();
}

}  // namespace

void KalmoraMainThread_loop(bool (*closing)()) {
    while (!closing()) {
        if (isCallMainThreadFinish) {
            cv_sleep(Step);
            continue;
        }
        printfColorLine("", "Main thread mode call start");
        // Read without the lock: the flag is cleared only after JsonMap and Origin are written,
        // and neither changes again until the flag is set below.
        KalmoraMapPtr reply(KalmoraSession_Process(JsonMap.get(), Origin.c_str()));
        {
            std::lock_guard<std::mutex> hold(handOverLock);
            result = std::move(reply);
            finishedAt = Clock::now();
        }
        printfColorLine("", "Main thread mode call finish");
        isCallMainThreadFinish = true;
    }
}

KalmoraMapPtr KalmoraMainThread_call(KalmoraMapPtr request, const char* origin) {
    bool owner = false;
    const std::string text = textOf(request);
    {
        std::lock_guard<std::mutex> hold(handOverLock);
        dropUncollected();
        if (!JsonMap && isTurnOf(origin, text)) {
            auto ticket = findTicket(origin, text);
            if (ticket != tickets.end()) tickets.erase(ticket);
            RequestText = text;
            Origin = origin;
            JsonMap = std::move(request);
            iHeartBeats = 0;
            owner = true;
            isCallMainThreadFinish = false;
            printfColorLine("", "Start main thread");
        } else {
            owner = JsonMap && Origin == origin && RequestText == text;
            if (!owner) holdTicket(origin, text);
            printfColorLine("", "Wait main thread result");
        }
    }
    request.reset();

    const Clock::time_point deadline = Clock::now() + WaitTime;
    for (;;) {
        if (owner && isCallMainThreadFinish) {
            printfColorLine("", "Main thread mode finish!");
            break;
        }
        if (!owner) {
            // Another page's request waits until the call is collected and its turn has come,
            // then repeats and runs.
            std::lock_guard<std::mutex> hold(handOverLock);
            holdTicket(origin, text);
            if (!JsonMap && isTurnOf(origin, text)) break;
        }
        if (hasFinalized() || Clock::now() >= deadline) break;
        cv_sleep(Step);
    }

    if (owner && isCallMainThreadFinish) {
        std::lock_guard<std::mutex> hold(handOverLock);
        // A twin poll may have collected it a moment ago: then there is nothing to send.
        if (!JsonMap || !isCallMainThreadFinish || Origin != origin || RequestText != text) return nullptr;
        KalmoraMapPtr reply = std::move(result);
        JsonMap.reset();
        iHeartBeats = 0;
        return reply;
    }
    printfColorLine("", "No result from component yet send heartbeat");
    KalmoraMapPtr reply = newKalmoraJsonMap();
    if (KALMORA_ALLOC_FAILED(reply)) return nullptr;
    addKalmoraJsonMapUnit(reply.get(), "result", "heartbeat");
    if (owner) ++iHeartBeats;
    return reply;
}

void KalmoraMainThread_final() {
    std::lock_guard<std::mutex> hold(handOverLock);
    result.reset();
}
