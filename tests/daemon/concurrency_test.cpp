// Six parallel clients on the three ports hammer opening, adapter calls and release on their
// own and on one shared session while a long marked call runs and its session is released
// under it: no crash, every reply belongs to its own request, nothing left behind.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTest.h"
#include "TlsClient.h"

using KalmoraRig::decodeReply;
using KalmoraRig::formBody;
using KalmoraRig::post;
using KalmoraRig::TlsClient;

namespace {

constexpr int Clients = 6;
constexpr int Rounds = 40;
constexpr auto Budget = std::chrono::seconds(20);

class ConcurrencyTest : public DaemonTest {};

struct Tally {
    int requests = 0;
    std::vector<std::string> faults;
};

// One client: each round opens a session, calls it, calls the shared session, releases its own.
Tally hammer(int client, const std::string& shared, std::chrono::steady_clock::time_point deadline) {
    Tally tally;
    TlsClient connection(static_cast<unsigned short>(54430 + 100 * (client % 3)));
    auto ask = [&](const std::string& request) {
        int status = 0;
        std::string body;
        ++tally.requests;
        if (!connection.post(formBody(request), status, body) || status != 200) {
            tally.faults.push_back("no reply to " + request);
            return std::map<std::string, std::string>();
        }
        return decodeReply(body);
    };
    auto expect = [&](const std::map<std::string, std::string>& reply, const std::string& result,
                      const std::string& what) {
        auto it = reply.find("result");
        std::string got = it == reply.end() ? "<none>" : it->second;
        if (got != result) tally.faults.push_back(what + ": expected " + result + ", got " + got);
    };
    for (int round = 0; round < Rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        std::string mark = "c" + std::to_string(client) + "r" + std::to_string(round);
        auto opened = ask(json(opening("Describe", {{"first", mark}, {"count", "1"}})));
        expect(opened, mark + ",1", "opening");
        std::string own = opened.count("SessionID") ? opened.at("SessionID") : "";
        expect(ask(json(onSession(own, "Describe", {{"first", mark + "own"}, {"count", "2"}}))),
               mark + "own,2", "own");
        expect(ask(json(onSession(shared, "Describe", {{"first", mark + "shared"}, {"count", "3"}}))),
               mark + "shared,3", "shared");
        expect(ask(json(onSession(shared, "KalmoraEcho"))), "0", "shared echo");
        auto released = ask(json(onSession(own, "KalmoraRelease")));
        if (!released.empty()) tally.faults.push_back("release answered " + released.begin()->first);
    }
    return tally;
}

TEST_F(ConcurrencyTest, ParallelClientsWhileALongCallRuns) {
    std::string shared = openSession();
    std::string longSession = openSession();
    auto deadline = std::chrono::steady_clock::now() + Budget;

    std::string longCall = json(onSession(longSession, "Sleep", {{"ms", "5000"}}));
    longCall.insert(longCall.size() - 1, ",\"KalmoraMainThread\":true");
    auto longReply = std::async(std::launch::async, [&] { return post(longCall); });

    std::vector<std::future<Tally>> clients;
    for (int client = 0; client < Clients; ++client)
        clients.push_back(std::async(std::launch::async, hammer, client, shared, deadline));
    // Released while its call runs: the call finishes on the loaded library first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(post(json(onSession(longSession, "KalmoraForceRelease"))).body, "{}");

    int requests = 0;
    for (auto& client : clients) {
        Tally tally = client.get();
        requests += tally.requests;
        for (const auto& fault : tally.faults) ADD_FAILURE() << fault;
    }
    EXPECT_GT(requests, Clients * 5);
    EXPECT_EQ(longReply.get().result(), "0");
    EXPECT_EQ(post(json(onSession(longSession, "KalmoraEcho"))).result(), "61001");
    EXPECT_EQ(post(json(onSession(shared, "Counter"))).result(), "1");

    EXPECT_EQ(daemon->stop(), 0);
    EXPECT_TRUE(std::filesystem::is_empty("/tmp/BankRendwickKalmora"));
}

}  // namespace
