// The daemon's life cycle: a stop (SIGTERM) at any moment of start-up ends it cleanly.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTest.h"

namespace {

bool blocks(unsigned long long mask, int signal) {
    return (mask >> (signal - 1)) & 1;
}

// The daemon blocks SIGTERM and SIGINT; a sanitizer runtime briefly blocks every signal while
// it starts its own thread, and a stop then is still fatal.
bool isDaemonMask(unsigned long long mask) {
    return blocks(mask, SIGTERM) && blocks(mask, SIGINT) && !blocks(mask, SIGUSR1);
}

// True once the program's main thread blocks SIGTERM (its first act), waiting at most 10 s;
// polled without pause, as the first part of start-up takes about a millisecond.
bool waitSigtermBlocked(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0 && isDaemonMask(std::stoull(line.substr(7), nullptr, 16)))
                return true;
    }
    return false;
}

// A service manager's stop, a restart by the monitor or a logout may come at any moment while
// the daemon starts: every run must end by itself with status 0. Each stop is sent a given
// time after the program blocked the signal, so that the slower sanitizer builds sweep the
// same part of start-up.
TEST(LifeCycle, StopDuringStartUpEndsCleanly) {
    std::string why;
    if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
    Daemon::Options options;
    options.start = false;
    Daemon daemon(options);
    // Densely over the first 3 ms, where the session table is set up, then up to 50 ms.
    std::vector<int> delays;
    for (int us = 0; us < 3000; us += 100) delays.push_back(us);
    for (int us = 3000; us <= 50000; us += 2500) delays.push_back(us);
    for (int delay : delays) {
        SCOPED_TRACE("SIGTERM " + std::to_string(delay) + " us into start-up");
        ASSERT_TRUE(daemon.launch());
        ASSERT_TRUE(waitSigtermBlocked(daemon.pid()));
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.waitExit(10), 0) << "ended by signal " << daemon.exitSignal();
        if (daemon.running()) {
            ADD_FAILURE() << "still running";
            daemon.stop();
        }
    }
    EXPECT_EQ(KalmoraRig::sanitizerReport(daemon.output()), "");
}

}  // namespace
