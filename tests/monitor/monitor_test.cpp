// The installed monitor in a real tray (Xvfb with trayer) with the real daemon, each test in a
// private network and mount namespace; the menu is opened by a right-click on the tray icon
// and driven by keys. Screenshots go to the build's tests/monitor/shots folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "DaemonRig.h"
#include "ProcessLookup.h"
#include "XRig.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using KalmoraRig::XProgram;
using KalmoraRig::XServer;

constexpr char LogIni[] = "/tmp/BankRendwickKalmora/BankRendwickKalmora.ini";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class MonitorTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        fs::remove_all("/tmp/BankRendwickKalmora");
        KalmoraRig::Daemon::Options options;
        options.start = false;
        installed = std::make_unique<KalmoraRig::Daemon>(options);
        folder = installed->folder();
        daemonPath = folder + "/BankRendwickKalmora";
        fs::copy_file(KALMORA_MONITOR_BIN, folder + "/BankRendwickKalmoraMonitor");
        std::stringstream files(KALMORA_MONITOR_FILES);
        for (std::string file; std::getline(files, file, ':');)
            fs::copy_file(file, folder + "/" + fs::path(file).filename().string());
        XServer::Options screen;
        screen.tray = true;
        x = std::make_unique<XServer>(screen);
        ASSERT_TRUE(x->running());
        ASSERT_TRUE(x->windowShown("^panel$"));
        fs::create_directories(KALMORA_SHOTS);
    }
    void TearDown() override {
        monitor.reset();
        x.reset();
        installed.reset();
    }

    // Starts the monitor the way a user does, as ./BankRendwickKalmoraMonitor in its folder.
    void startMonitor(const std::string& locale = "en_US.UTF-8") {
        monitor = std::make_unique<XProgram>(*x, std::vector<std::string>{"./BankRendwickKalmoraMonitor"},
                                             std::vector<std::string>{"LC_ALL=" + locale, "LANG=" + locale},
                                             folder);
        started = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitMenus(1)) << monitor->errors();
    }

    pid_t daemon() const { return kalmoraFindProgram(daemonPath.c_str()); }
    // Waits for a daemon that is (not) running, and for its port when it is.
    bool waitDaemon(bool up, std::chrono::milliseconds limit = 15000ms) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while ((daemon() > 0) != up) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return !up || KalmoraRig::waitForPort(54430, 15000);
    }

    std::vector<std::string> menus() const {
        std::vector<std::string> lines;
        std::istringstream errors(monitor->errors());
        for (std::string line; std::getline(errors, line);)
            if (line.rfind("Menu: ", 0) == 0) lines.push_back(line.substr(6));
        return lines;
    }
    bool waitMenus(size_t count) const {
        return KalmoraRig::waitFor(
            std::to_string(count) + " menus built", [&] { return menus().size() >= count; }, 30,
            [&] { return monitor->errors(); });
    }
    std::string lastMenu() const {
        auto lines = menus();
        return lines.empty() ? "" : lines.back();
    }

    // Right-clicks the tray icon once the tray icon is the monitor's only window shown (a menu
    // just closed may still be mapped); the menu shows as a second window.
    bool openMenu() const {
        std::string panel = x->findWindow("^panel$", 5);
        int left, top, width, height;
        if (panel.empty() || !x->geometry(panel, left, top, width, height)) return false;
        // A click that comes while a closing menu still holds the pointer is lost: try again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!KalmoraRig::waitFor(
                    "the menu closed", [&] { return shown().size() == 1; }, 10))
                continue;
            x->rightClick(panel, width / 2, height / 2);
            if (KalmoraRig::waitFor(
                    "the menu shown", [&] { return shown().size() > 1; }, 5))
                return true;
        }
        return false;
    }
    // The monitor's visible windows: the tray icon, then any menu and submenu.
    std::vector<std::string> shown() const {
        std::istringstream out(
            x->xdotool({"search", "--onlyvisible", "--class", "BankRendwickKalmoraMonitor"}).out);
        std::vector<std::string> windows;
        for (std::string line; std::getline(out, line);)
            if (!line.empty()) windows.push_back(line);
        return windows;
    }
    // Opens the menu and picks the entry by position (0 the top one), waiting for the menu
    // that every action builds afresh.
    void choose(int entry, const std::vector<std::string>& more = {}) {
        size_t count = menus().size();
        ASSERT_TRUE(openMenu());
        std::vector<std::string> keys{"key", "--delay", "80"};
        for (int i = 0; i <= entry; ++i) keys.push_back("Down");
        keys.insert(keys.end(), more.begin(), more.end());
        keys.push_back("Return");
        x->xdotool(keys);
        ASSERT_TRUE(waitMenus(count + 1)) << monitor->errors();
    }
    // Keeps a screenshot once the given number of the monitor's windows show, each painted.
    void shot(const std::string& name, size_t windows = 2) const {
        ASSERT_TRUE(KalmoraRig::waitFor(
            std::to_string(windows) + " windows shown", [&] { return shown().size() >= windows; }, 10));
        for (const std::string& w : shown()) EXPECT_TRUE(x->waitPainted(w)) << name;
        x->screenshot(std::string(KALMORA_SHOTS) + "/" + name + ".png");
    }

    std::unique_ptr<KalmoraRig::Daemon> installed;
    std::string folder, daemonPath;
    std::unique_ptr<XServer> x;
    std::unique_ptr<XProgram> monitor;
    std::chrono::steady_clock::time_point started;
};

const char EnglishRunning[] =
    "Stop | Restart | Language (TradChinese, English, Japanese, SimpChinese) | Debug mode [ ] | About | Quit";
const char EnglishStopped[] =
    "Start | Language (TradChinese, English, Japanese, SimpChinese) | Debug mode [ ] | About | Quit";

TEST_F(MonitorTest, StartsDaemonWatchdogRestartsItAndSigtermEndsBoth) {
    startMonitor();
    ASSERT_TRUE(waitDaemon(true)) << monitor->errors();
    EXPECT_EQ(lastMenu(), EnglishRunning);
    // The daemon runs in the install folder, which the dialog programs' paths start from.
    pid_t first = daemon();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/cwd"), fs::path(folder));
    ASSERT_TRUE(openMenu());
    shot("menu-running-english");
    x->xdotool({"key", "Escape"});

    // Watching from 4 s after the start (the kill comes while it watches); a killed daemon
    // is back within about two seconds, far less than the limit here.
    std::this_thread::sleep_until(started + 5s);
    kill(first, SIGKILL);
    auto killed = std::chrono::steady_clock::now();
    // The gap between the old daemon and the new one can be shorter than one look at the
    // process table: what counts is another daemon up.
    ASSERT_TRUE(KalmoraRig::waitFor(
        "another daemon", [&] { return daemon() > 0 && daemon() != first; }, 15,
        [&] { return monitor->errors(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
    ASSERT_TRUE(waitDaemon(true)) << monitor->errors();
    EXPECT_NE(monitor->errors().find("Check thread restart BankRendwickKalmora end"), std::string::npos);

    monitor->signal(SIGTERM);
    EXPECT_EQ(monitor->wait(10), 0) << monitor->errors();
    // The monitor, whose watchdog alone restarts the daemon, has ended.
    EXPECT_EQ(daemon(), 0);
}

TEST_F(MonitorTest, StopHoldsUntilStartAndRestartReplacesTheDaemon) {
    startMonitor();
    ASSERT_TRUE(waitDaemon(true));
    std::this_thread::sleep_until(started + 5s);  // the watchdog is watching

    choose(0);  // Stop
    EXPECT_EQ(lastMenu(), EnglishStopped);
    EXPECT_TRUE(waitDaemon(false));
    // Not a wait: the watchdog looks once a second, so three looks pass with nothing done.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(daemon(), 0) << "the watchdog restarted a stopped daemon";
    ASSERT_TRUE(openMenu());
    shot("menu-stopped-english");
    x->xdotool({"key", "Escape"});

    choose(0);  // Start
    ASSERT_TRUE(waitDaemon(true));
    EXPECT_EQ(lastMenu(), EnglishRunning);
    pid_t started = daemon();

    choose(1);  // Restart
    ASSERT_TRUE(waitDaemon(true));
    EXPECT_NE(daemon(), started);
    EXPECT_EQ(lastMenu(), EnglishRunning);

    // SIGINT and SIGHUP end it like SIGTERM.
    monitor->signal(SIGHUP);
    EXPECT_EQ(monitor->wait(10), 0);
    EXPECT_EQ(daemon(), 0);
}

TEST_F(MonitorTest, DebugSwitchWritesTheIniAndRestartsARunningDaemon) {
    startMonitor();
    ASSERT_TRUE(waitDaemon(true));
    pid_t before = daemon();

    choose(3);  // Debug mode: on
    EXPECT_EQ(readAll(LogIni), "[BankRendwickKalmora]\nLog File=" + std::string(getenv("HOME")) +
                                   "/Desktop/BankRendwickKalmora.txt\nLog Level=5\n");
    ASSERT_TRUE(waitDaemon(true));
    pid_t on = daemon();
    EXPECT_NE(on, before) << "not restarted to read the INI file";
    EXPECT_NE(lastMenu().find("Debug mode [x]"), std::string::npos) << lastMenu();
    ASSERT_TRUE(openMenu());
    shot("menu-debug-on");
    x->xdotool({"key", "Escape"});

    choose(3);  // off
    EXPECT_FALSE(fs::exists(LogIni));
    ASSERT_TRUE(waitDaemon(true));
    EXPECT_NE(daemon(), on);
    EXPECT_EQ(lastMenu(), EnglishRunning);

    // A stopped daemon stays stopped; only the file and the check mark change.
    choose(0);
    ASSERT_TRUE(waitDaemon(false));
    choose(2);  // Start | Language | Debug mode
    EXPECT_TRUE(fs::exists(LogIni));
    EXPECT_NE(lastMenu().find("Start | "), std::string::npos) << lastMenu();
    EXPECT_NE(lastMenu().find("Debug mode [x]"), std::string::npos) << lastMenu();
    // Not a wait: a look or more of the watchdog passes with nothing done.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(daemon(), 0);
}

TEST_F(MonitorTest, LanguageSwitchChangesEveryText) {
    startMonitor("zh_TW.UTF-8");
    ASSERT_TRUE(waitDaemon(true));
    EXPECT_EQ(lastMenu(),
              "停止 | 重新啟動 | 語言 (繁體中文, 英文, 日文, 簡體中文) | 除錯模式 [ ] | 關於 | 結束");

    const struct {
        int position;
        const char* menu;
        const char* shot;
    } switches[] = {
        {2,
         "停止する | 再起動する | 語言 (繁体字中国語, 英語, 日本語, 簡体字中国語) | デバッグモード [ ] | "
         "バージョン情報 | 終了",
         "menu-japanese"},
        {3, "停止 | 重新启动 | 語言 (繁体中文, 英文, 日文, 简体中文) | 除错模式 [ ] | 关于 | 退出",
         "menu-simplified"},
        {1, EnglishRunning, "menu-english"},
        {0, "停止 | 重新啟動 | 語言 (繁體中文, 英文, 日文, 簡體中文) | 除錯模式 [ ] | 關於 | 結束",
         "menu-traditional"},
    };
    for (const auto& s : switches) {
        std::vector<std::string> submenu{"Right"};
        for (int i = 0; i < s.position; ++i) submenu.push_back("Down");
        choose(2, submenu);
        EXPECT_EQ(lastMenu(), s.menu);
        ASSERT_TRUE(openMenu());
        x->xdotool({"key", "--delay", "80", "Down", "Down", "Down", "Right"});
        shot(s.shot, 3);  // the icon, the menu and the language submenu
        x->xdotool({"key", "Escape", "Escape"});
    }
}

TEST_F(MonitorTest, AboutBoxShowsTheInstalledVersionAndClosingItKeepsTheMonitor) {
    startMonitor();
    ASSERT_TRUE(waitDaemon(true));
    std::ofstream(folder + "/BankRendwickKalmoraVersion.txt") << "1.0.0.1\n";

    ASSERT_TRUE(openMenu());
    x->xdotool({"key", "--delay", "80", "Down", "Down", "Down", "Down", "Down", "Return"});
    std::string about = x->findWindow("^BankRendwickKalmora About$");
    ASSERT_FALSE(about.empty()) << monitor->errors();
    int left, top, width, height;
    ASSERT_TRUE(x->geometry(about, left, top, width, height));
    EXPECT_EQ(width, 603);
    EXPECT_EQ(height, 179);
    EXPECT_NEAR(left, (1024 - 603) / 2, 2);
    EXPECT_NEAR(top, (768 - 179) / 2, 2);
    ASSERT_TRUE(x->waitPainted(about));
    x->screenshot(std::string(KALMORA_SHOTS) + "/about-english.png");
    EXPECT_NE(monitor->errors().find("\"1.0.0.1\""), std::string::npos) << monitor->errors();

    x->click(about, 470 + 56, 140 + 16);  // OK
    EXPECT_TRUE(x->waitWindowGone("^BankRendwickKalmora About$"));
    // A monitor that ends with its last window would be gone once the menu is asked for below.
    EXPECT_TRUE(monitor->running()) << "closing the About box ended the monitor";
    EXPECT_GT(daemon(), 0);

    // The menu still works, and the box follows the language.
    choose(2, {"Right"});  // Traditional Chinese
    ASSERT_TRUE(openMenu());
    x->xdotool({"key", "--delay", "80", "Down", "Down", "Down", "Down", "Down", "Return"});
    about = x->findWindow("^BankRendwickKalmora ");
    ASSERT_FALSE(about.empty());
    EXPECT_EQ(x->xdotool({"getwindowname", about}).out, "BankRendwickKalmora 關於\n");
    ASSERT_TRUE(x->waitPainted(about));
    x->screenshot(std::string(KALMORA_SHOTS) + "/about-traditional.png");
    x->key(about, "Escape");
    EXPECT_TRUE(x->waitWindowGone("^BankRendwickKalmora "));
    EXPECT_TRUE(monitor->running());
}

TEST_F(MonitorTest, DaemonAlreadyRunningIsKeptAndStoppedOnQuit) {
    // A daemon of the same install folder, started by hand before the monitor.
    ASSERT_TRUE(installed->start());
    pid_t existing = installed->pid();
    startMonitor();
    EXPECT_EQ(lastMenu(), EnglishRunning);
    EXPECT_EQ(monitor->errors().find("Restart BankRendwickKalmora"), std::string::npos) << monitor->errors();
    EXPECT_EQ(daemon(), existing);

    monitor->signal(SIGTERM);
    EXPECT_EQ(monitor->wait(10), 0);
    EXPECT_NE(installed->waitExit(5), 0) << "the monitor did not stop the daemon";  // killed: -1
    EXPECT_EQ(daemon(), 0);
}

// Quit, the menu's last entry, ends the monitor and the daemon with it, also when the user
// had stopped and started it from the menu.
TEST_F(MonitorTest, QuitEntryEndsMonitorAndDaemon) {
    startMonitor();
    ASSERT_TRUE(waitDaemon(true)) << monitor->errors();
    ASSERT_TRUE(openMenu());
    x->xdotool({"key", "--delay", "80", "Down", "Down", "Down", "Down", "Down", "Down"});
    shot("menu-quit-english");
    x->xdotool({"key", "Return"});
    EXPECT_EQ(monitor->wait(10), 0) << monitor->errors();
    // The monitor, whose watchdog alone restarts the daemon, has ended.
    EXPECT_EQ(daemon(), 0);
}

}  // namespace
