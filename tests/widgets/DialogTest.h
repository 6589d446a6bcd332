// Fixture of the window tests: a private X server, the dialog program started under it with
// its standard output kept, and a frozen clock for the windows that draw from rand().
#pragma once

#include <semaphore.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// Mesa's GL driver is unloaded before the sanitizer's leak check, which then cannot tell its
// memory from ours; loaded from the start it stays, and its memory stays reachable.
#define KALMORA_GL_DRIVER "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"

inline std::vector<std::string> frozenClock() {
    return {"TZ=UTC", "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1:" KALMORA_GL_DRIVER,
            "FAKETIME=2026-01-01 00:00:00",
            // Qt's timers run on the monotonic clock: it keeps going.
            "FAKETIME_DONT_FAKE_MONOTONIC=1",
            // The sanitizer runtime need not come first in a faked-clock run.
            "ASAN_OPTIONS=verify_asan_link_order=0:exitcode=99"};
}

// libfaketime cannot start in a program built with the address sanitizer (its clock calls
// recurse before it is set up): the frozen-clock runs belong to the plain build.
#ifdef KALMORA_SANITIZED
#define SKIP_UNLESS_CLOCK_CAN_FREEZE() GTEST_SKIP() << "libfaketime does not start under the sanitizers"
#else
#define SKIP_UNLESS_CLOCK_CAN_FREEZE() static_cast<void>(0)
#endif

// A sanitizer finding ends the program with 99, which no window answers with.
inline std::vector<std::string> sanitizerChecks() {
    return {"LD_PRELOAD=" KALMORA_GL_DRIVER, "ASAN_OPTIONS=verify_asan_link_order=0:exitcode=99",
            "UBSAN_OPTIONS=halt_on_error=1:exitcode=99:print_stacktrace=1",
            "LSAN_OPTIONS=suppressions=" KALMORA_SOURCE_DIR "/tests/widgets/foreign-leaks.supp"};
}

// Types a path into a file dialog's name field and accepts it. The field's completer may
// take the first Return, so Return is pressed again while the dialog is still there.
inline bool acceptPath(const XServer& x, const std::string& w, const std::string& title,
                       const std::string& path) {
    if (!x.type(w, path)) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        x.key(w, "Return");
        if (x.waitWindowGone(title, 5)) return true;
    }
    return false;
}

// The focus mark's inner colour, which no picture of ours uses.
inline bool isFocusMark(uint32_t pixel) {
    const int red = (pixel >> 16) & 0xFF, green = (pixel >> 8) & 0xFF, blue = pixel & 0xFF;
    return std::abs(red - 255) < 12 && std::abs(green - 214) < 12 && blue < 40;
}
inline bool showsFocusMark(const KalmoraRig::Picture& picture) {
    return std::any_of(picture.pixels.begin(), picture.pixels.end(), isFocusMark);
}

class WidgetDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        // Parallel tests can race for a display number; a lost race is run again.
        for (int attempt = 0; attempt < 3 && (!server_ || !server_->running()); ++attempt)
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
#ifdef FAKE_DEVICES_PROGRAM
        // The software token's named semaphores outlive a program that a test ended while it
        // held one, and the next program would wait minutes for it.
        if (program == FAKE_DEVICES_PROGRAM)
            for (const char* name :
                 {"/VID_32a3_PID_3201_bus_1,_device_5_apdu", "/VID_32a3_PID_3201_bus_1,_device_5_begin"})
                sem_unlink(name);
#endif
        std::vector<std::string> settings = sanitizerChecks();
        settings.insert(settings.end(), env.begin(), env.end());
        return std::make_unique<XProgram>(x(), argv, settings);
    }

    std::string window(const std::string& title) {
        std::string w = x().findWindow(title);
        EXPECT_FALSE(w.empty()) << "no window " << title;
        return w;
    }

    // Waits for the end and answers the whole standard output.
    std::string finish(XProgram& program, int seconds = 15) {
        int status = program.wait(seconds);
        EXPECT_EQ(status, 0) << program.errors();
        return program.output();
    }

    // Waits for the window to be painted and keeps a screenshot when KALMORA_SHOTS names a
    // folder.
    void shot(const std::string& w, const std::string& name) {
        ASSERT_TRUE(x().waitPainted(w)) << name;
        if (const char* folder = std::getenv("KALMORA_SHOTS"))
            x().screenshot(std::string(folder) + "/" + name + ".png");
    }
    // Waits for the next lines with the text on the program's standard output (a look of the
    // window's poll, say).
    static ::testing::AssertionResult next(XProgram& program, const std::string& text, int lines = 1) {
        return program.waitOutput(text, KalmoraRig::occurrences(program.output(), text) + lines);
    }

  private:
    std::unique_ptr<XServer> server_;
};

}  // namespace WidgetsTest
