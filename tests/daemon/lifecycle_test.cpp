// The daemon's life cycle: a stop (SIGTERM) at any moment of start-up ends it cleanly.
#include <signal.h>

#include <chrono>
#include <thread>

#include "DaemonTest.h"

namespace {

// A service manager's stop, a restart by the monitor or a logout may come while the daemon
// starts: every run must end by itself with status 0. Only a signal that comes before the
// program has blocked it may end it by the default action.
TEST(LifeCycle, StopDuringStartUpEndsCleanly) {
    std::string why;
    if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
    Daemon::Options options;
    options.start = false;
    Daemon daemon(options);
    int clean = 0;
    for (int delay = 0; delay <= 50; delay += 2) {
        SCOPED_TRACE("SIGTERM after " + std::to_string(delay) + " ms");
        ASSERT_TRUE(daemon.launch());
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        kill(daemon.pid(), SIGTERM);
        const int status = daemon.waitExit(10);
        if (daemon.running()) {
            ADD_FAILURE() << "still running";
            daemon.stop();
            continue;
        }
        if (daemon.exitSignal() == 0) {
            EXPECT_EQ(status, 0);
            clean += status == 0;
        } else {
            EXPECT_EQ(daemon.exitSignal(), SIGTERM);
        }
    }
    // Many stops land after the program blocked the signal (fewer in the slower sanitizer
    // builds), so the test means something.
    EXPECT_GE(clean, 5);
    const std::string console = daemon.output();
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(console.find(report), std::string::npos) << console.substr(console.find(report), 4000);
}

}  // namespace
