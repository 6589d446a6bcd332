// Test rig for GUI programs (see XRig.h): Xvfb, trayer and the programs under test run as
// children tied to this process, so a crashed test leaves no server behind.
#include "XRig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <xcb/xcb.h>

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

::testing::AssertionResult waitFor(const std::string& what, const std::function<bool()>& holds, int seconds,
                                   const std::function<std::string()>& lastState) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            auto failure = ::testing::AssertionFailure() << "waited " << seconds << " s for " << what;
            if (lastState) failure << "; at the end: " << lastState();
            return failure;
        }
        std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionSuccess();
}

bool Picture::blank() const {
    return std::all_of(pixels.begin(), pixels.end(), [&](uint32_t p) { return p == pixels.front(); });
}

Picture Picture::crop(int x, int y, int w, int h) const {
    Picture part;
    const int left = std::max(x, 0), top = std::max(y, 0);
    const int right = std::min(x + w, width), bottom = std::min(y + h, height);
    if (right <= left || bottom <= top) return part;
    part.width = right - left;
    part.height = bottom - top;
    part.pixels.reserve(static_cast<size_t>(part.width) * static_cast<size_t>(part.height));
    for (int row = top; row < bottom; ++row) {
        auto begin = pixels.begin() + static_cast<long>(row) * width;
        part.pixels.insert(part.pixels.end(), begin + left, begin + right);
    }
    return part;
}

long Picture::difference(const Picture& other) const {
    if (width != other.width || height != other.height)
        return static_cast<long>(std::max(pixels.size(), other.pixels.size()));
    long differing = 0;
    for (size_t i = 0; i < pixels.size(); ++i) differing += pixels[i] != other.pixels[i];
    return differing;
}

int occurrences(const std::string& text, const std::string& part) {
    int found = 0;
    for (size_t at = text.find(part); !part.empty() && at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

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
        // Its output is kept for the message of a window that never shows.
        int log = open(folder_.file("window-manager.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        windowManager_ = spawnTied({"openbox", "--sm-disable"}, setupWith(environment(), log, log));
        if (log >= 0) close(log);
        // The manager is in charge once it names its check window on the root.
        const bool ready =
            windowManager_ > 0 &&
            waitFor(
                "the window manager's check window",
                [&] {
                    return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
                           std::string::npos;
                },
                WindowSeconds);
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
    // Characters in UTF-8 whatever the caller's locale: in one without it (LANG unset) Qt
    // writes a window's title in a form that xdotool cannot read, and no title in Chinese or
    // Japanese would ever match a search. The language settings stay the caller's.
    return {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb",
            "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0", "LC_CTYPE=C.UTF-8"};
}

XCommand XServer::run(std::vector<std::string> argv, const std::vector<std::string>& environment,
                      bool errorsToo) const {
    ChildSetup setup;
    setup.environment = this->environment();
    setup.environment.insert(setup.environment.end(), environment.begin(), environment.end());
    return runCaptured(argv, setup, errorsToo);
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

std::string XServer::whyNotShown(const std::string& namePattern) const {
    std::string state = "\nwindow manager: ";
    if (windowManager_ <= 0) {
        state += "none";
    } else {
        // A manager that ended leaves the windows it was asked to map unmapped.
        std::ifstream stat("/proc/" + std::to_string(windowManager_) + "/stat");
        std::string pid, name, runState;
        stat >> pid >> name >> runState;
        state += runState.empty() || runState == "Z" ? "ended" : "running (" + runState + ")";
        state += ", its output: [" + readWhole(folder_.file("window-manager.log")) + "]";
    }
    // Found only by the search of every window: the window exists but is not mapped.
    for (bool visibleOnly : {true, false}) {
        std::vector<std::string> argv{"xdotool", "search", "--name", namePattern};
        if (visibleOnly) argv.insert(argv.begin() + 2, "--onlyvisible");
        const XCommand search = run(argv, {}, true);
        state += std::string("\nsearch of ") + (visibleOnly ? "visible" : "all") + " windows now: status " +
                 std::to_string(search.status) + " [" + search.out + "]";
        // A window the manager keeps unmapped: its state, desktop and the screen's desktops say why.
        if (!visibleOnly && search.status == 0 && !search.out.empty())
            state += "\nits properties:\n" +
                     run({"xprop", "-id", search.out.substr(0, search.out.find('\n')), "WM_STATE", "WM_HINTS",
                          "_NET_WM_STATE", "_NET_WM_DESKTOP", "_NET_WM_NAME"})
                         .out;
    }
    state += "\nthe screen's: " + run({"xprop", "-root", "_NET_CURRENT_DESKTOP", "_NET_NUMBER_OF_DESKTOPS",
                                       "_NET_SHOWING_DESKTOP", "_NET_CLIENT_LIST"})
                                      .out;
    return state + "\nwindows:\n" + run({"xwininfo", "-root", "-tree"}).out;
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

Picture XServer::picture(const std::string& window) const {
    // xcb answers a request about a window that went away with an error value instead of
    // Xlib's process-wide error handler.
    Picture shown;
    xcb_connection_t* connection = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return shown;
    }
    const xcb_window_t id = static_cast<xcb_window_t>(std::stoul(window));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, id), nullptr);
    auto* shape = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
    auto* place = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, id, root, 0, 0), nullptr);
    auto* screen = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, root), nullptr);
    if (attributes && shape && place && screen && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
        // The root's pixels where the window lies: a window partly off the screen still gives
        // the part that shows.
        const int left = std::max<int>(place->dst_x, 0), top = std::max<int>(place->dst_y, 0);
        const int right = std::min<int>(place->dst_x + shape->width, screen->width);
        const int bottom = std::min<int>(place->dst_y + shape->height, screen->height);
        if (right > left && bottom > top) {
            auto* image = xcb_get_image_reply(
                connection,
                xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(left),
                              static_cast<int16_t>(top), static_cast<uint16_t>(right - left),
                              static_cast<uint16_t>(bottom - top), ~0u),
                nullptr);
            const size_t count = static_cast<size_t>(right - left) * static_cast<size_t>(bottom - top);
            // Xvfb's 24-bit screens keep a pixel in 32 bits.
            if (image && static_cast<size_t>(xcb_get_image_data_length(image)) == count * 4) {
                shown.width = right - left;
                shown.height = bottom - top;
                shown.pixels.resize(count);
                std::memcpy(shown.pixels.data(), xcb_get_image_data(image), count * 4);
                for (uint32_t& pixel : shown.pixels) pixel &= 0xFFFFFF;
            }
            std::free(image);
        }
    }
    std::free(attributes);
    std::free(shape);
    std::free(place);
    std::free(screen);
    xcb_disconnect(connection);
    return shown;
}

::testing::AssertionResult XServer::waitPainted(const std::string& window, int seconds) const {
    Picture before, now;
    return waitFor(
        "window " + window + " to be painted",
        [&] {
            before = std::move(now);
            now = picture(window);
            return !now.blank() && now == before;
        },
        seconds,
        [&] {
            return now.empty()   ? std::string("not mapped")
                   : now.blank() ? std::string("blank")
                                 : "still changing (" + std::to_string(now.difference(before)) +
                                       " pixels from one look to the next)";
        });
}

::testing::AssertionResult XServer::waitChanged(const std::string& window, const Picture& before,
                                                int seconds) const {
    Picture now;
    return waitFor(
        "window " + window + " to change its picture",
        [&] {
            now = picture(window);
            return !now.empty() && now != before;
        },
        seconds, [&] { return now.empty() ? std::string("not mapped") : std::string("the same picture"); });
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

::testing::AssertionResult XProgram::waitOutput(const std::string& text, int times, int seconds) {
    return waitText(false, text, times, seconds);
}

::testing::AssertionResult XProgram::waitErrors(const std::string& text, int times, int seconds) {
    return waitText(true, text, times, seconds);
}

::testing::AssertionResult XProgram::waitText(bool errors, const std::string& text, int times, int seconds) {
    const std::string where = errors ? "standard error" : "standard output";
    auto seen = [&] {
        const std::string out = errors ? this->errors() : output();
        int found = 0;
        for (size_t at = out.find(text); at != std::string::npos && found < times;
             at = out.find(text, at + 1))
            ++found;
        return found >= times;
    };
    auto state = [&] { return "output \"" + output() + "\", errors \"" + this->errors() + "\""; };
    // A program that ended will write no more: no use waiting out the limit.
    auto result = waitFor(
        std::to_string(times) + " x \"" + text + "\" on the program's " + where,
        [&] { return seen() || !running(); }, seconds, state);
    if (!result || seen()) return result;
    return ::testing::AssertionFailure() << "the program ended without " << times << " x \"" << text
                                         << "\" on its " << where << ": " << state();
}

}  // namespace KalmoraRig
