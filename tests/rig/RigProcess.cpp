// Child processes and the loopback interface, shared by the rig parts.
#include "RigProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace KalmoraRig {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// In the child: dup2 onto itself would leave close-on-exec set, so that case clears the flag.
void moveTo(int fd, int target) {
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else if (fd >= 0)
        dup2(fd, target);
}

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const size_t equals = entry.find('=');
        std::string name = entry.substr(0, equals == std::string::npos ? entry.size() : equals + 1);
        bool replaced = false;
        for (const std::string& o : overrides)
            replaced = replaced || (equals != std::string::npos && o.compare(0, name.size(), name) == 0);
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

pid_t spawnTied(const std::vector<std::string>& argv, const ChildSetup& setup) {
    if (argv.empty()) return -1;
    // Everything the child needs is made before the fork: after it only system calls.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(setup.environment);
    auto argList = pointers(args);
    auto envList = pointers(env);
    const rlimit descriptors{setup.descriptors.first, setup.descriptors.second};
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (descriptors.rlim_max && setrlimit(RLIMIT_NOFILE, &descriptors) != 0) _exit(127);
    moveTo(setup.out, 1);
    moveTo(setup.err, 2);
    moveTo(setup.extra, 3);
    if (!setup.directory.empty() && chdir(setup.directory.c_str()) != 0) _exit(127);
    execvpe(argList[0], argList.data(), envList.data());
    // A program that could not be started says why on its error output (only async-signal-safe
    // calls here).
    char message[] = "exec failed, errno 000\n";
    const int error = errno % 1000;
    message[sizeof message - 5] = static_cast<char>('0' + error / 100);
    message[sizeof message - 4] = static_cast<char>('0' + error / 10 % 10);
    message[sizeof message - 3] = static_cast<char>('0' + error % 10);
    if (write(2, message, sizeof message - 1) < 0) _exit(127);
    _exit(127);
}

Command runCaptured(const std::vector<std::string>& argv, ChildSetup setup, bool errorsToo) {
    Command result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    int quiet = errorsToo ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
    setup.out = fds[1];
    setup.err = errorsToo ? fds[1] : quiet;
    pid_t pid = spawnTied(argv, setup);
    close(fds[1]);
    if (quiet >= 0) close(quiet);
    if (pid > 0) result.status = collectChild(pid, fds[0], result.out);
    close(fds[0]);
    return result;
}

int collectChild(pid_t pid, int fd, std::string& out) {
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stopChild(pid_t& pid, int milliseconds) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string sanitizerReport(const std::string& console) {
    for (const char* report : {"Sanitizer", "runtime error:"}) {
        const size_t at = console.find(report);
        if (at != std::string::npos) return console.substr(at, 4000);
    }
    return "";
}

std::string uncleanEnd(int exitStatus, const std::string& console) {
    std::string wrong = exitStatus == 0 ? "" : "exit status " + std::to_string(exitStatus) + "\n";
    return wrong + sanitizerReport(console);
}

namespace {

// The loopback interface of a fresh network namespace is down: tests bind to it.
bool bringLoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

// A test's own client sockets (a virtual card's link to its reader, curl, the rig's probes)
// take ephemeral ports, and the daemon's and the virtual readers' fixed ports lie in that
// range: a client that drew one would hold it against the listener for as long as it lives.
bool reserveFixedPorts() {
    std::ofstream out("/proc/sys/net/ipv4/ip_local_reserved_ports");
    out << "35963-35970,54430,54530,54630,56430,56530,56630\n";
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

sockaddr_in loopbackAddress(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool unshareNetworkAndMounts(std::string& why) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("private mounts: ") + strerror(errno);
        return false;
    }
    if (!bringLoopbackUp()) {
        why = "loopback interface not up";
        return false;
    }
    if (!reserveFixedPorts()) {
        why = "fixed ports not reserved";
        return false;
    }
    return true;
}

}  // namespace KalmoraRig
