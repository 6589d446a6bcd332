// Test rig for card access (see PcscRig.h). The build passes the card program as
// KALMORA_VCARD_BIN.
#include "PcscRig.h"

#include <PCSC/winscard.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RigProcess.h"

namespace KalmoraRig {

namespace {

// Runs pcscd and virtual card processes for tests and uses the PC/SC API to see when they are
// ready. The namespace functions come first, since pcscd puts its socket in the tmpfs mounted
// here. A Pcscd then writes the reader configuration, and a VirtualCard connects to the port of
// one of its readers. Cards are steered by signals, and waitForCard confirms through pcscd that a
// reader has seen the change. Both classes hold a child's pid that turns to -1 once the child is
// reaped.
constexpr const char* kPcscdFolder = "/run/pcscd";
// The virtual reader's channel: its two readers listen on this port and the next.
constexpr unsigned short kFirstPort = 0x8C7B;

// Starts a program tied to this process (a crashed test leaves no pcscd or card behind) with
// its output appended to a file.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& output) {
    ChildSetup setup;
    // One appending descriptor serves both streams. If the open fails it is -1, and the child
    // keeps this process's output.
    setup.out = setup.err = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = spawnTied(argv, setup);
    if (setup.out >= 0) close(setup.out);
    return pid;
}

}  // namespace

bool privatePcscdFolder(std::string& why) {
    std::error_code ignored;
    // An error here needs no report of its own: without the folder the mount fails and gives the
    // reason.
    std::filesystem::create_directories(kPcscdFolder, ignored);
    if (mount("tmpfs", kPcscdFolder, "tmpfs", 0, "mode=0755") != 0) {
        why = std::string("tmpfs on /run/pcscd: ") + strerror(errno);
        return false;
    }
    return true;
}

bool enterPcscNamespace(std::string& why) {
    static bool entered = false;
    static std::string failure;
    // Tried once only: a failure is kept, and later calls return the same reason. The unshare must
    // come before the mount, or the tmpfs would cover the folder for the whole system.
    if (!entered && failure.empty()) {
        if (unshareNetworkAndMounts(failure) && privatePcscdFolder(failure)) entered = true;
    }
    why = failure;
    return entered;
}

Pcscd::Pcscd(bool readers) {
    start("Virtual PCD", readers ? 1 : 0);
}

Pcscd::Pcscd(const std::string& friendlyName, int channels) {
    start(friendlyName, channels);
}

// With no channels the configuration folder stays empty, and pcscd counts as ready when it reports
// that no reader is available.
void Pcscd::start(const std::string& friendlyName, int channels) {
    std::string config = folder_.file("reader.conf.d");
    mkdir(config.c_str(), 0755);
    for (int i = 0; i < channels; ++i) {
        // Each channel takes two ports, hence the step of 2: channel 0 is 35963 (0x8c7b), channel
        // 1 is 35965 (0x8c7d).
        const unsigned channel = kFirstPort + 2u * static_cast<unsigned>(i);
        std::ofstream(config + "/vpcd" + std::to_string(i))
            << "FRIENDLYNAME \"" << friendlyName << "\"\n"
            << "DEVICENAME /dev/null:0x" << std::hex << channel << "\n"
            << "LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
            << "CHANNELID 0x" << std::hex << channel << "\n";
    }
    const bool readers = channels > 0;
    pid_ = spawnLogged({"pcscd", "-f", "-c", config}, folder_.file("pcscd.log"));
    if (pid_ <= 0) return;
    // Up to 250 looks 20 ms apart, so about five seconds plus the calls. On time-out pid_ stays
    // set for stop(), while running() is false.
    for (int i = 0; i < 250 && !ready_; ++i) {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
            // Each channel gives two readers; the driver adds them one after the other.
            char names[4096];
            DWORD length = sizeof names;
            LONG listed = SCardListReaders(context, nullptr, names, &length);
            int count = 0;
            // The names come as one buffer of NUL-terminated strings closed by an empty one. Two
            // channels must yield four names before the rig is ready.
            for (DWORD at = 0; listed == SCARD_S_SUCCESS && at < length && names[at];
                 at += strlen(names + at) + 1)
                ++count;
            ready_ = readers ? count >= 2 * channels : listed == SCARD_E_NO_READERS_AVAILABLE;
            SCardReleaseContext(context);
        }
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Reaps a pcscd that ended early; with pid_ at -1, stop() cannot signal an unrelated
        // process that got the same pid.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
    }
}

Pcscd::~Pcscd() {
    stop();
}

void Pcscd::stop() {
    stopChild(pid_, 3000);
    ready_ = false;
}

// Fits the friendly name given by the bool constructor, not another one passed to the second
// constructor.
std::string Pcscd::readerName(int index) {
    return "Virtual PCD 00 0" + std::to_string(index);
}

unsigned short Pcscd::readerPort(int index) {
    return static_cast<unsigned short>(kFirstPort + index);
}

bool waitForCard(const std::string& reader, bool present, int milliseconds) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!reached && std::chrono::steady_clock::now() < end) {
        // From SCARD_STATE_UNAWARE the call returns at once with the current state. After that it
        // blocks until a change or for 100 ms, so the deadline is checked regularly.
        LONG rc = SCardGetStatusChange(context, 100, &state, 1);
        if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            continue;
        }
        // The upper half of the state word is pcsc-lite's event counter.
        state.dwCurrentState = state.dwEventState & 0xFFFF;
        reached = ((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present;
    }
    SCardReleaseContext(context);
    return reached;
}

VirtualCard::VirtualCard(const Options& options) : options_(options) {
    std::vector<std::string> argv{KALMORA_VCARD_BIN,
                                  "--port",
                                  std::to_string(Pcscd::readerPort(options_.reader)),
                                  "--atr",
                                  options_.atr,
                                  "--record",
                                  folder_.file("received")};
    if (!options_.inserted) argv.push_back("--absent");
    if (!options_.silentOn.empty()) argv.insert(argv.end(), {"--silent-on", options_.silentOn});
    if (options_.card.empty()) {
        std::ofstream(folder_.file("script")) << options_.script;
        argv.insert(argv.end(), {"--script", folder_.file("script")});
    } else {
        argv.push_back("--card");
        argv.insert(argv.end(), options_.card.begin(), options_.card.end());
    }
    pid_ = spawnLogged(argv, folder_.file("card.log"));
    // A card not seen in time is stopped, so running() tells the test of the failure. A card
    // started absent is not waited for.
    if (pid_ > 0 && options_.inserted && !waitForCard(readerName(), true)) stopChild(pid_, 3000);
}

VirtualCard::~VirtualCard() {
    // Read before stopChild, which sets pid_ to -1.
    bool wasRunning = pid_ > 0;
    stopChild(pid_, 3000);
    // The next test starts with an empty reader.
    if (wasRunning) waitForCard(readerName(), false);
}

bool VirtualCard::remove() {
    // The pid check matters: kill with -1 would signal every process this one may signal.
    return pid_ > 0 && kill(pid_, SIGUSR1) == 0 && waitForCard(readerName(), false);
}

bool VirtualCard::insert() {
    return pid_ > 0 && kill(pid_, SIGUSR2) == 0 && waitForCard(readerName(), true);
}

bool VirtualCard::answerAgain() {
    // Returns once the signal is sent, without waiting for the card's answer.
    return pid_ > 0 && kill(pid_, SIGCONT) == 0;
}

std::vector<std::string> VirtualCard::received() const {
    std::vector<std::string> lines;
    // A record that does not exist yet reads as an empty list.
    std::ifstream in(folder_.file("received"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

void VirtualCard::clearReceived() {
    std::ofstream(folder_.file("received"), std::ios::trunc);
}

}  // namespace KalmoraRig
