// Fixture of the window tests: a private X server, the dialog program started under it with
// its standard output kept, and a frozen clock for the windows that draw from rand().
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "XRig.h"

namespace WidgetsTest {

using KalmoraRig::XProgram;
using KalmoraRig::XServer;

// The clock the frozen-time runs see: the seed of every srand(time) in the windows.
constexpr time_t kFrozenTime = 1767225600;  // 2026-01-01 00:00:00 UTC

inline std::vector<std::string> frozenClock() {
    return {"TZ=UTC", "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
            "FAKETIME=2026-01-01 00:00:00",
            // Qt's timers run on the monotonic clock: it keeps going.
            "FAKETIME_DONT_FAKE_MONOTONIC=1",
            // The sanitizer runtime need not come first in a faked-clock run.
            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
}

class WidgetDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<XServer>();
        ASSERT_TRUE(server_->running());
    }

    XServer& x() { return *server_; }

    // Starts the program with the command line; the window is looked up by its title.
    std::unique_ptr<XProgram> start(const std::vector<std::string>& args,
                                    const std::vector<std::string>& env = {},
                                    const std::string& program = KVMESS_PROGRAM) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<XProgram>(x(), argv, env);
    }

    std::string window(const std::string& title) {
        std::string w = x().findWindow(title, 15);
        EXPECT_FALSE(w.empty()) << "no window " << title;
        return w;
    }

    // Waits for the end and answers the whole standard output.
    std::string finish(XProgram& program, int seconds = 15) {
        int status = program.wait(seconds);
        EXPECT_EQ(status, 0) << program.errors();
        return program.output();
    }

    // Keeps a screenshot when KALMORA_SHOTS names a folder.
    void shot(const std::string& name) {
        if (const char* folder = std::getenv("KALMORA_SHOTS"))
            x().screenshot(std::string(folder) + "/" + name + ".png");
    }

  private:
    std::unique_ptr<XServer> server_;
};

}  // namespace WidgetsTest
