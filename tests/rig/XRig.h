// Test rig for GUI programs: a private Xvfb server (optionally with a tray host), xdotool to
// find windows and press keys and buttons in them, root screenshots, and dialog programs run
// under the server with their standard output captured.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RigProcess.h"
#include "TempDir.h"

namespace KalmoraRig {

// What a finished helper program gave (the name of the older rig interface).
using XCommand = Command;

// Waits, polling, until the state holds, up to the given seconds (generous: the machine may be
// busy). The failure names what was waited for and, when given, how things stood at the end.
// Every wait of a window test goes through here instead of a fixed sleep.
::testing::AssertionResult waitFor(const std::string& what, const std::function<bool()>& holds, int seconds,
                                   const std::function<std::string()>& lastState = {});

// A part of the screen as it shows: 24-bit RGB pixels, row by row.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    bool empty() const { return pixels.empty(); }
    // No drawing in it: empty, or a single colour.
    bool blank() const;
    // The part at x, y (relative to this picture) of the given size, cut to what lies inside.
    Picture crop(int x, int y, int width, int height) const;
    // Pixels that differ from the other picture's; every pixel when the sizes differ.
    long difference(const Picture& other) const;
    bool operator==(const Picture& other) const {
        return width == other.width && height == other.height && pixels == other.pixels;
    }
    bool operator!=(const Picture& other) const { return !(*this == other); }
};

// An Xvfb server on a display that it picks itself (no clash with parallel runs), stopped
// with the object. Key state survives its clients (-noreset), so Caps Lock tests hold.
class XServer {
  public:
    struct Options {
        std::string screen = "1024x768x24";
        bool tray = false;           // start trayer as the system tray host
        bool windowManager = false;  // start openbox, so windows get frames and focus rules
    };
    XServer();
    explicit XServer(const Options& options);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool running() const { return xvfb_ > 0; }
    // Whether the window manager asked for in the options runs.
    bool managed() const { return windowManager_ > 0; }
    // ":N"
    const std::string& display() const { return display_; }
    // "DISPLAY=:N" and the settings a Qt program needs on this server (no leak check, characters
    // in UTF-8: see the source).
    std::vector<std::string> environment() const;

    // Runs a program (searched on PATH) against this display and captures its output, and its
    // errors with it when asked.
    XCommand run(std::vector<std::string> argv, const std::vector<std::string>& environment = {},
                 bool errorsToo = false) const;
    XCommand xdotool(const std::vector<std::string>& arguments) const;

    // The first visible window whose title matches the pattern, waiting up to the given
    // time; "" when none shows. The default allows for a start-up on a busy machine: a dialog
    // under a window manager was seen to take over 15 s to show.
    static constexpr int WindowSeconds = 60;
    std::string findWindow(const std::string& namePattern, int seconds = WindowSeconds) const;
    // The same by the program's window class (titles in CJK scripts do not match by name).
    std::string findClassWindow(const std::string& classPattern, int seconds = WindowSeconds) const;
    // Whether a visible window with that title exists now.
    bool windowShown(const std::string& namePattern) const;
    // For the failure message of a window that does not show: the window manager's state and
    // output, what a search for the title finds now (with its errors) and every window on the
    // display with its name, class and place.
    std::string whyNotShown(const std::string& namePattern) const;
    // Waits until no visible window with that title is left.
    bool waitWindowGone(const std::string& namePattern, int seconds = 10) const;
    bool focus(const std::string& window) const;
    // Types text, or presses key names ("Return", "ctrl+a"), into the focused window.
    bool type(const std::string& window, const std::string& text) const;
    bool key(const std::string& window, const std::string& keys) const;
    // Clicks at a position relative to the window's top left corner (button 1 left, 3 right).
    bool click(const std::string& window, int x, int y, int button = 1) const;
    bool rightClick(const std::string& window, int x, int y) const { return click(window, x, y, 3); }
    // Clicks at a position of the screen.
    bool clickScreen(int x, int y, int button = 1) const;
    // Asks the window to close the way a window manager's close box does (WM_DELETE_WINDOW).
    bool closeWindow(const std::string& window) const;
    // Window geometry: x, y, width, height; false when the window is unknown.
    bool geometry(const std::string& window, int& x, int& y, int& width, int& height) const;
    // The whole screen as an image file (PNG by its name).
    bool screenshot(const std::string& path) const;

    // What the window shows now (the part on screen); empty while it is not mapped.
    Picture picture(const std::string& window) const;
    // Waits until the window is mapped and painted: a picture that is not blank and stayed
    // the same from one look to the next, so a window still drawing its first frames is not
    // taken for done.
    ::testing::AssertionResult waitPainted(const std::string& window, int seconds = 30) const;
    // Waits until what the window shows differs from the picture taken before (a whole
    // picture of the window).
    ::testing::AssertionResult waitChanged(const std::string& window, const Picture& before,
                                           int seconds = 30) const;

  private:
    std::string search(const char* by, const std::string& pattern, int seconds) const;
    TempDir folder_{"kalmora-x"};
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t trayer_ = -1;
    pid_t windowManager_ = -1;
};

// A program (a dialog or the monitor) running under an X server with its standard output and
// error kept in files; killed with the object when it still runs.
class XProgram {
  public:
    XProgram(const XServer& server, const std::vector<std::string>& argv,
             const std::vector<std::string>& environment = {}, const std::string& workingDirectory = "");
    ~XProgram();
    XProgram(const XProgram&) = delete;
    XProgram& operator=(const XProgram&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to the given seconds for the end; the exit status, or -1 while it still runs
    // or when it ended by a signal.
    int wait(int seconds);
    // Sends a signal (SIGTERM to end it the way a desktop session does).
    void signal(int number) const;
    int status() const { return status_; }
    bool exited() const { return done_; }
    bool signalled() const { return signalled_; }
    std::string output() const;
    std::string errors() const;
    // The last line of standard output, as a caller that reads to the end keeps it.
    std::string lastLine() const;
    // Waits until the text shows on standard output (standard error) the given number of
    // times; a program that ends first fails the wait at once.
    ::testing::AssertionResult waitOutput(const std::string& text, int times = 1, int seconds = 30);
    ::testing::AssertionResult waitErrors(const std::string& text, int times = 1, int seconds = 30);

  private:
    ::testing::AssertionResult waitText(bool errors, const std::string& text, int times, int seconds);
    pid_t pid_ = -1;
    int status_ = -1;
    bool done_ = false;
    bool signalled_ = false;
    TempDir folder_;
};

// The last line of a text: one trailing line feed does not start an empty line.
std::string lastLineOf(const std::string& text);
// How often the part shows in the text (a window's trace lines, say).
int occurrences(const std::string& text, const std::string& part);

}  // namespace KalmoraRig
