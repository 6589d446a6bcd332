// Calls marked for the daemon's main thread: answered directly within the wait, heartbeats
// while a long call runs, and its result only to the page that asked for it.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "DaemonTest.h"
#include "TlsClient.h"

using KalmoraRig::post;

namespace {

constexpr const char* Page = "https://localhost:8443";
constexpr const char* OtherPage = "https://localhost:9443";

// The mark is a JSON true, which the text builder does not write.
std::string marked(const Members& members, const char* mark = "\"KeepAlive\":true") {
    std::string text = json(members);
    text.insert(text.size() - 1, std::string(",") + mark);
    return text;
}

size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

class MainThreadTest : public DaemonTest {};

TEST_F(MainThreadTest, ShortCallIsAnsweredDirectly) {
    for (const char* mark : {"\"KalmoraMainThread\":true", "\"mainTHREAD\":TRUE", "\"KeepAlive\":true"}) {
        Reply reply = post(marked(opening("Sleep", {{"ms", "300"}}), mark));
        EXPECT_EQ(reply.result(), "0") << mark;
        EXPECT_EQ(reply.json["SessionID"].size(), 12u) << mark;
    }
    std::string console = daemon->output();
    EXPECT_EQ(count(console, "Start main thread"), 3u);
    EXPECT_EQ(count(console, "send heartbeat"), 0u);

    // Not a mark: a blank before true, a longer name, or a quoted true.
    post(marked(opening("Sleep", {{"ms", "0"}}), "\"KeepAlive\": true"));
    post(marked(opening("Sleep", {{"ms", "0"}}), "\"xMainThread\":true"));
    post(json(opening("Sleep", {{"ms", "0"}, {"KeepAlive", "true"}})));
    EXPECT_EQ(count(daemon->output(), "Start main thread"), 3u);
}

TEST_F(MainThreadTest, LongCallSendsHeartbeatsAndItsResultOnlyToItsPage) {
    using namespace std::chrono;
    const std::string longCall = marked(opening("Sleep", {{"ms", "20000"}}));
    const std::string otherCall = marked(opening("Describe", {{"first", "other"}, {"count", "1"}}));
    std::string plainSession = openSession();

    auto start = steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return post(longCall, Page); });
    std::this_thread::sleep_for(milliseconds(500));
    // Another page's marked request waits, gets a heartbeat, and is not given the long call's result.
    // Each listener has one thread, which a waiting request occupies: the pages use other ports.
    auto other = std::async(std::launch::async, [&] { return post(otherCall, OtherPage, {}, 54530); });
    // Unmarked requests are served meanwhile.
    auto plainStart = steady_clock::now();
    EXPECT_EQ(post(json(onSession(plainSession, "Counter")), Page, {}, 54630).result(), "1");
    EXPECT_LT(steady_clock::now() - plainStart, seconds(3));

    EXPECT_EQ(first.get().result(), "heartbeat");
    EXPECT_GE(steady_clock::now() - start, seconds(5));
    EXPECT_EQ(other.get().result(), "heartbeat");

    Reply answer;
    int heartbeats = 1;
    for (int poll = 0; poll < 5; ++poll) {
        answer = post(longCall, Page);
        if (answer.result() != "heartbeat") break;
        ++heartbeats;
    }
    EXPECT_EQ(answer.result(), "0") << answer.body;
    EXPECT_EQ(answer.json["SessionID"].size(), 12u);
    EXPECT_EQ(answer.json["LibVersion"], "1.2.3.4");
    EXPECT_GE(steady_clock::now() - start, seconds(19));
    EXPECT_GE(heartbeats, 2);

    // Now the other page's repeat runs its own call.
    Reply repeated = post(otherCall, OtherPage, {}, 54530);
    EXPECT_EQ(repeated.result(), "other,1") << repeated.body;
}

// A page that sends marked calls back to back does not starve another page's call: the
// waiting pages are served in the order they first asked.
TEST_F(MainThreadTest, BusyPageDoesNotStarveAnother) {
    using KalmoraRig::TlsClient;
    const std::string busySession = openSession(Page);
    const std::string otherSession = openSession(OtherPage);
    // One marked call, repeated while it is answered "heartbeat"; its result.
    auto call = [](TlsClient& client, const std::string& request, int& polls) {
        int status = 0;
        std::string body;
        std::string result = "heartbeat";
        for (polls = 0; result == "heartbeat" && polls < 1000; ++polls) {
            if (!client.post(KalmoraRig::formBody(request), status, body)) return std::string("<no reply>");
            result = KalmoraRig::decodeReply(body)["result"];
        }
        return result;
    };
    std::atomic<int> busyCalls{0};
    std::atomic<bool> done{false};
    std::thread busy([&] {
        TlsClient client(54430, Page);
        const std::string request = marked(onSession(busySession, "Sleep", {{"ms", "20"}}));
        int polls = 0;
        while (!done && call(client, request, polls) == "0") ++busyCalls;
    });
    while (busyCalls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    TlsClient other(54530, OtherPage);
    const int before = busyCalls;
    int polls = 0;
    const std::string result =
        call(other, marked(onSession(otherSession, "Describe", {{"first", "other"}, {"count", "1"}})), polls);
    const int during = busyCalls - before;
    done = true;
    busy.join();
    EXPECT_EQ(result, "other,1");
    EXPECT_LE(during, 3) << "the busy page's calls while the other page waited";
    EXPECT_LE(polls, 4);
}

// The wall clock jumps back an hour (summer time ends) while a listener waits: the wait still
// ends after 7 seconds.
class ClockJumpTest : public FakedClockTest {};

TEST_F(ClockJumpTest, WaitEndsAfterSevenSecondsWhenTheWallClockGoesBack) {
    using namespace std::chrono;
    const std::string call = marked(opening("Sleep", {{"ms", "12000"}}));
    auto start = steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return post(call, Page); });
    std::this_thread::sleep_for(milliseconds(1000));
    setClock("-1h");
    EXPECT_EQ(first.get().result(), "heartbeat");
    EXPECT_LT(steady_clock::now() - start, seconds(10));

    Reply answer;
    for (int poll = 0; poll < 3 && answer.result() != "0"; ++poll) answer = post(call, Page);
    EXPECT_EQ(answer.result(), "0") << answer.body;
}

}  // namespace
