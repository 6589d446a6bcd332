// The daemon's life cycle: a stop (SIGTERM) at any moment of start-up ends it cleanly; a start
// whose ports are taken, by the daemon or by scripts/start, names who holds them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTest.h"

namespace {

// A listening socket on a loopback port, closed with the object.
class Listener {
  public:
    explicit Listener(unsigned short port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in address = KalmoraRig::loopbackAddress(port);
        listening_ = fd_ >= 0 &&
                     bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     listen(fd_, 8) == 0;
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool listening() const { return listening_; }

  private:
    int fd_;
    bool listening_ = false;
};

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

// The console without its colour sequences, as a reader sees it.
std::string plainText(const std::string& console) {
    std::string plain;
    for (size_t at = 0; at < console.size(); ++at) {
        if (console[at] != '\x1b') {
            plain += console[at];
            continue;
        }
        const size_t end = console.find('m', at);
        if (end == std::string::npos) break;
        at = end;
    }
    return plain;
}

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// A second start beside a running daemon (one a killed monitor left, say) fails as before,
// and says which daemon holds the ports and how to stop it; the first one serves on.
class SecondStartTest : public DaemonTest {};

TEST_F(SecondStartTest, NamesTheRunningDaemonAndHowToStopIt) {
    Daemon::Options options;
    options.start = false;
    Daemon second(options);
    ASSERT_TRUE(second.launch());
    EXPECT_EQ(second.waitExit(60), 1);
    const std::string console = plainText(second.output());
    EXPECT_EQ(count(console, "launch state: Fail"), 6u) << console;
    EXPECT_NE(console.find("Exception: BankRendwickKalmora initialization: Failed"), std::string::npos)
        << console;
    const std::string pid = std::to_string(daemon->pid());
    EXPECT_NE(console.find("Another BankRendwickKalmora is already running: pid " + pid + ", " +
                           daemon->folder() + "/BankRendwickKalmora, on port 54430"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("stop it first: kill " + pid + " (or Quit in the monitor's menu)"),
              std::string::npos)
        << console;
    EXPECT_EQ(count(console, "is already running"), 1u) << "one line per holder: " << console;
    EXPECT_EQ(KalmoraRig::sanitizerReport(console), "");
    EXPECT_EQ(KalmoraRig::post(json(opening("KalmoraEcho"))).result(), "0");
}

// scripts/start without a display, beside a daemon of its install, starts none: it names the
// running one by pid and how to stop it, and fails. A new install over the running program
// (as scripts/run does after a rebuild) leaves it running a replaced file; still the same one.
TEST_F(SecondStartTest, StartScriptNamesTheRunningDaemonAndStartsNone) {
    const std::string pid = std::to_string(daemon->pid());
    const std::string said = "BankRendwickKalmora of this install is already running (pid " + pid +
                             "): stop it with 'kill " + pid +
                             "' (or Quit in the monitor's menu) before starting another\n";
    KalmoraRig::ChildSetup setup;
    setup.environment = {"DISPLAY=", "KALMORA_BANK_DOMAIN=*.bank.example"};
    const std::string program = daemon->folder() + "/BankRendwickKalmora";
    for (const char* installed : {"as installed", "replaced by a new install"}) {
        SCOPED_TRACE(installed);
        const KalmoraRig::Command start =
            KalmoraRig::runCaptured({KALMORA_SOURCE_DIR "/scripts/start", daemon->folder()}, setup, true);
        EXPECT_EQ(start.status, 1);
        EXPECT_EQ(start.out, said);
        EXPECT_EQ(KalmoraRig::post(json(opening("KalmoraEcho"))).result(), "0");
        std::filesystem::copy_file(program, program + ".new");
        std::filesystem::rename(program + ".new", program);
    }
}

// A port some other program holds is named with that program; the daemon serves on the rest.
TEST(PortTaken, ByAnotherProgramIsNamedAndTheOthersServe) {
    std::string why;
    if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
    const Listener holder(54530);
    ASSERT_TRUE(holder.listening());

    Daemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.consoleTail();
    EXPECT_EQ(KalmoraRig::post(json(opening("KalmoraEcho"))).result(), "0");
    const std::string console = plainText(daemon.output());
    EXPECT_EQ(count(console, "launch state: Fail"), 1u) << console;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_NE(console.find("Port 54530 is taken by: pid " + std::to_string(getpid()) + ", " + self),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("already running"), std::string::npos) << console;
    EXPECT_EQ(daemon.stopCleanly(), "");
}

// Client sockets of a test (a virtual card's link to its reader, the rig's probes) take
// ephemeral ports: none may draw one of the daemon's, or the daemon's bind fails while that
// link lives. Each port in turn is made the only ephemeral one; a connect then finds none.
TEST(PortTaken, NeverByATestsOwnClientSocket) {
    std::string why;
    if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
    const Listener listener(20000);
    ASSERT_TRUE(listener.listening());
    const sockaddr_in address = KalmoraRig::loopbackAddress(20000);
    const char* range = "/proc/sys/net/ipv4/ip_local_port_range";
    for (int port : {54430, 54530, 54630, 56430, 56530, 56630}) {
        std::ofstream(range) << port << " " << port << "\n";
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        const int connected = connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int error = errno;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
        close(client);
        EXPECT_EQ(connected, -1) << "a client drew port " << ntohs(local.sin_port);
        EXPECT_EQ(error, EADDRNOTAVAIL) << port;
    }
}

}  // namespace
