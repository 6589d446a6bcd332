// Test rig for GUI programs (see XRig.h): Xvfb, trayer and the programs under test run as
// children tied to this process, so a crashed test leaves no server behind.
#include "XRig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>  // last: its macros would clash with the headers above

#include "RigProcess.h"

namespace KalmoraRig {

namespace {

using namespace std::chrono_literals;

// A child under test's setup: its output descriptors, the extra one and the folder.
ChildSetup setupWith(std::vector<std::string> environment, int out, int err, int extra = -1,
                     const std::string& directory = "") {
    ChildSetup setup;
    setup.environment = std::move(environment);
    setup.out = out;
    setup.err = err;
    setup.extra = extra;
    setup.directory = directory;
    return setup;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string lastLineOf(const std::string& text) {
    std::string body = text;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    size_t cut = body.rfind('\n');
    return cut == std::string::npos ? body : body.substr(cut + 1);
}

XServer::XServer() : XServer(Options()) {}

XServer::XServer(const Options& options) {
    // -displayfd lets the server pick a free display and tell us its number.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    xvfb_ =
        spawnTied({"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-noreset", "-nolisten", "tcp"},
                  setupWith({}, quiet, quiet, fds[1]));
    close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (xvfb_ > 0 && number.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[16];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        stopChild(xvfb_);
        if (quiet >= 0) close(quiet);
        return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    if (options.windowManager) {
        windowManager_ = spawnTied({"openbox", "--sm-disable"}, setupWith(environment(), quiet, quiet));
        // The manager is in charge once it names its check window on the root.
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i) {
            ready = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
                    std::string::npos;
            if (!ready) std::this_thread::sleep_for(100ms);
        }
        if (!ready) stopChild(windowManager_);
    }
    if (options.tray) {
        trayer_ = spawnTied(
            {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
            setupWith(environment(), quiet, quiet));
        // The tray selection exists once trayer's panel window shows.
        if (findWindow("^panel$", 10).empty()) stopChild(trayer_);
    }
    if (quiet >= 0) close(quiet);
}

XServer::~XServer() {
    stopChild(trayer_);
    stopChild(windowManager_);
    stopChild(xvfb_);
}

std::vector<std::string> XServer::environment() const {
    // Under the sanitizers Qt's platform libraries (D-Bus, GL drivers unloaded at exit) leak
    // outside our code and would turn every GUI run into a failure; memory errors still count.
    return {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb",
            "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
}

XCommand XServer::run(std::vector<std::string> argv, const std::vector<std::string>& environment) const {
    ChildSetup setup;
    setup.environment = this->environment();
    setup.environment.insert(setup.environment.end(), environment.begin(), environment.end());
    return runCaptured(argv, setup);
}

XCommand XServer::xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

std::string XServer::findWindow(const std::string& namePattern, int seconds) const {
    return search("--name", namePattern, seconds);
}

std::string XServer::findClassWindow(const std::string& classPattern, int seconds) const {
    return search("--class", classPattern, seconds);
}

std::string XServer::search(const char* by, const std::string& pattern, int seconds) const {
    // Polled rather than "search --sync", which would wait forever for a window that never comes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        XCommand found = xdotool({"search", "--onlyvisible", by, pattern});
        if (found.status == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
}

bool XServer::windowShown(const std::string& namePattern) const {
    XCommand found = xdotool({"search", "--onlyvisible", "--name", namePattern});
    return found.status == 0 && !found.out.empty();
}

bool XServer::waitWindowGone(const std::string& namePattern, int seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (windowShown(namePattern)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

bool XServer::focus(const std::string& window) const {
    // windowfocus, not windowactivate: there is no window manager to honour activation.
    return xdotool({"windowfocus", "--sync", window}).status == 0;
}

bool XServer::type(const std::string& window, const std::string& text) const {
    // A character missing from the keymap is typed through a key that xdotool maps to it and
    // maps back after the delay: a client still busy by then reads the old mapping and loses
    // the character, so such text gets a longer delay.
    const bool remapped = std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
    return focus(window) && xdotool({"type", "--delay", remapped ? "150" : "30", text}).status == 0;
}

bool XServer::key(const std::string& window, const std::string& keys) const {
    return focus(window) && xdotool({"key", "--delay", "30", keys}).status == 0;
}

bool XServer::click(const std::string& window, int x, int y, int button) const {
    // No --sync: it waits 15 s when the pointer is already there. XTEST events keep their
    // order, so the click lands where the move went.
    return xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click",
                    std::to_string(button)})
               .status == 0;
}

bool XServer::clickScreen(int x, int y, int button) const {
    return xdotool(
               {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", std::to_string(button)})
               .status == 0;
}

bool XServer::closeWindow(const std::string& window) const {
    Display* connection = XOpenDisplay(display_.c_str());
    if (!connection) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(std::stoul(window));
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(connection, event.xclient.window, False, NoEventMask, &event) != 0;
    XSync(connection, False);
    XCloseDisplay(connection);
    return sent;
}

bool XServer::geometry(const std::string& window, int& x, int& y, int& width, int& height) const {
    XCommand shape = xdotool({"getwindowgeometry", "--shell", window});
    if (shape.status != 0) return false;
    std::istringstream lines(shape.out);
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        auto value = [&](const char* name, int& into) {
            if (line.rfind(name, 0) == 0) {
                into = atoi(line.c_str() + strlen(name));
                ++found;
            }
        };
        value("X=", x);
        value("Y=", y);
        value("WIDTH=", width);
        value("HEIGHT=", height);
    }
    return found == 4;
}

bool XServer::screenshot(const std::string& path) const {
    return run({"import", "-window", "root", path}).status == 0;
}

XProgram::XProgram(const XServer& server, const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const std::string& workingDirectory)
    : folder_("kalmora-xprogram") {
    std::vector<std::string> overrides = server.environment();
    overrides.insert(overrides.end(), environment.begin(), environment.end());
    int out = open(folder_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(folder_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawnTied(argv, setupWith(overrides, out, err, -1, workingDirectory));
    if (out >= 0) close(out);
    if (err >= 0) close(err);
}

XProgram::~XProgram() {
    if (running()) stopChild(pid_);
}

bool XProgram::running() {
    if (pid_ <= 0 || done_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    done_ = true;
    signalled_ = WIFSIGNALED(status);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

int XProgram::wait(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return done_ ? status_ : -1;
}

void XProgram::signal(int number) const {
    if (pid_ > 0 && !done_) kill(pid_, number);
}

std::string XProgram::output() const {
    return readWhole(folder_.file("out"));
}

std::string XProgram::errors() const {
    return readWhole(folder_.file("err"));
}

std::string XProgram::lastLine() const {
    return lastLineOf(output());
}

}  // namespace KalmoraRig
