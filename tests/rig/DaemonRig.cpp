// Test rig for the daemon (see DaemonRig.h). The build passes the programs it installs as
// KALMORA_DAEMON_BIN, KALMORA_KEYTOOL and KALMORA_TEST_ADAPTER.
#include "DaemonRig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "RigProcess.h"

namespace KalmoraRig {

namespace {

// Folders of the build (KALMORA_RIG_KEEP_DIRS, ":"-separated) that lie under /tmp: a
// checkout there would vanish under the private /tmp, so they are bound back in place.
std::vector<std::string> keptFoldersUnderTmp() {
    std::vector<std::string> kept;
    std::stringstream list(KALMORA_RIG_KEEP_DIRS);
    // Only entries that begin with "/tmp/" count, so "/tmp/b:/usr/x" yields "/tmp/b" alone; empty
    // entries between colons drop out as well.
    for (std::string dir; std::getline(list, dir, ':');)
        if (dir.rfind("/tmp/", 0) == 0) kept.push_back(dir);
    return kept;
}

// Mounts a fresh tmpfs on /tmp and binds the kept folders back at their own paths.
bool privateTmp(std::string& failure) {
    // Each folder is opened before the mount, because afterwards its path leads into the empty
    // tmpfs; the descriptor still refers to the original directory. A folder that cannot be opened
    // is left out without failing the call.
    std::vector<std::pair<std::string, int>> kept;
    for (const std::string& dir : keptFoldersUnderTmp()) {
        int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) kept.emplace_back(dir, fd);
    }
    bool ok = mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    if (!ok) failure = std::string("tmpfs on /tmp: ") + strerror(errno);
    // The loop runs even when a mount failed, as every descriptor still has to be closed; `ok`
    // then holds back further binds, so the first failure text stays.
    for (const auto& [dir, fd] : kept) {
        std::string source = "/proc/self/fd/" + std::to_string(fd);
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        if (ok && mount(source.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            failure = "binding " + dir + " back: " + strerror(errno);
            ok = false;
        }
        close(fd);
    }
    return ok;
}

// Makes a full TCP connection over loopback and drops it without sending a byte, so the listener
// sees a client that leaves at once.
bool portAnswers(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

void copyFile(const std::string& from, const std::string& to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    // The mode is set by chmod, since a file created through the stream gets no execute bit and is
    // subject to the umask.
    chmod(to.c_str(), mode);
}

// Base64 needs this in a form body: an unescaped "+" would be read as a space. "a+b=" becomes
// "a%2Bb%3D".
std::string urlEncode(const std::string& text) {
    std::string out;
    // The unsigned type matters: a negative char is not a valid argument to isalnum and would
    // print as more than two hex digits.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string unbase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "<bad base64>";
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TQ==" gives
    // n = 3 and pad = 2, which leaves the single byte "M".
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace

bool enterPrivateNamespace(std::string& why) {
    static bool entered = false;
    static std::string failure;
    // The attempt is made once per process: after a success, or a failure that left a text, later
    // calls only repeat that result.
    if (!entered && failure.empty()) {
        // The order is vital: mounting before the namespace is split off would cover the /tmp of
        // the whole machine.
        if (unshareNetworkAndMounts(failure) && privateTmp(failure)) entered = true;
    }
    why = failure;
    return entered;
}

Command run(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    ChildSetup setup;
    setup.environment = environment;
    return runCaptured(argv, setup);
}

// Probes every 25 ms and once more after the last sleep: 100 ms means probes at about 0, 25, 50,
// 75 and 100. With 0 the port is still tried once.
bool waitForPort(unsigned short port, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 25) {
        if (portAnswers(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return portAnswers(port);
}

Background::Background(const std::vector<std::string>& argv) {
    ChildSetup setup;
    setup.out = setup.err = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = spawnTied(argv, setup);
    if (setup.out >= 0) close(setup.out);
}

Background::~Background() {
    stopChild(pid_);
}

Daemon::Daemon() : Daemon(Options()) {}

// Builds a complete installation in the folder first, with program, adapters, extra programs and
// the key tool's run, and starts the daemon last. With `start` off, a test can change the folder
// before calling start() itself.
Daemon::Daemon(const Options& options) : options_(options), folder_("kalmora-daemon") {
    const std::string& dir = folder();
    copyFile(options_.program.empty() ? KALMORA_DAEMON_BIN : options_.program, dir + "/BankRendwickKalmora",
             0755);
    const std::string adapter = options_.adapterFile.empty() ? KALMORA_TEST_ADAPTER : options_.adapterFile;
    for (const auto& [libDir, name] : options_.adapters) {
        // An existing folder makes mkdir fail without harm, so several adapters may share one
        // `libDir`.
        mkdir((dir + "/" + libDir).c_str(), 0755);
        copyFile(adapter, dir + "/" + libDir + "/" + name + ".so", 0755);
    }
    for (const auto& [source, path] : options_.programs) {
        std::filesystem::path target = dir + "/" + path;
        std::filesystem::create_directories(target.parent_path());
        copyFile(source, target.string(), 0755);
    }
    run({KALMORA_KEYTOOL, dir});
    if (options_.start) start();
}

Daemon::~Daemon() {
    if (running()) stop();
}

// Success only means that a process was spawned; start() does the waiting. Appending keeps the
// output of earlier runs, which start() relies on when it skips past it by size.
bool Daemon::launch() {
    const std::string console = options_.console.empty() ? folder() + "/console.log" : options_.console;
    ChildSetup setup;
    // A setting of the test replaces the inherited one of the same name.
    setup.environment = options_.environment;
    setup.out = setup.err = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    setup.descriptors = options_.descriptors;
    pid_ = spawnTied({folder() + "/BankRendwickKalmora"}, setup);
    if (setup.out >= 0) close(setup.out);
    return pid_ > 0;
}

bool Daemon::start() {
    // A console of ours is appended to by each start: this start's lines come after these.
    const size_t earlier = options_.console.empty() ? output().size() : 0;
    if (!launch()) return false;
    // The listeners serve before start-up ends (the report of a taken port comes after them):
    // a test that reads the console once its page was served must find every start-up line.
    const auto startedUp = [&] {
        // The search begins at `earlier`, or the line of a previous run would pass for this one.
        // With a console chosen by the test the port alone decides, as output() reads only
        // console.log.
        return portAnswers(54430) &&
               (!options_.console.empty() || output().find("initialization: ", earlier) != std::string::npos);
    };
    // Generous: a sanitizer build on a busy machine starts in seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (startedUp()) return true;
        // A daemon that died ends the wait at once. After a timeout, by contrast, the child is
        // still running and `pid_` is kept, so stop() can end it.
        if (reaped()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Collects the child without blocking. Clearing `pid_` keeps later signals from reaching a process
// that was given the same number; a death by signal leaves status -1 and the signal in
// `exitSignal_`.
bool Daemon::reaped() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    exitSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return true;
}

// A child collected earlier gives its stored status. Otherwise -1 may mean a timeout or a death by
// signal; `pid_` is still positive only after the timeout, which is how stop() tells them apart.
int Daemon::waitExit(int seconds) {
    if (pid_ <= 0) return exitStatus_;
    for (int i = 0; i < seconds * 20 && pid_ > 0; ++i) {
        if (reaped()) return exitStatus_;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

int Daemon::stop() {
    // Without this guard, kill() with -1 would signal every process it may reach, and with 0 the
    // caller's own process group.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = waitExit(20);
    // Still running after 20 seconds of grace: it is killed and collected here, and the caller
    // gets the -1 of the timeout.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    return status;
}

// A daemon that was allowed to end by itself is judged by its sanitizer output alone; otherwise
// the status from stop() counts too, which is -1 when no child is left.
std::string Daemon::stopCleanly(bool mayHaveEnded) {
    if (!running() && mayHaveEnded) return sanitizerReport(output());
    const int status = stop();
    return uncleanEnd(status, output());
}

std::string Daemon::output() const {
    std::ifstream in(folder() + "/console.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Daemon::consoleTail() const {
    constexpr size_t Tail = 6000;
    const std::string console = output();
    // A program that ended before writing a line is told by how it ended.
    const std::string ended = running() ? ""
                              : exitSignal_
                                  ? "daemon ended by signal " + std::to_string(exitSignal_) + "\n"
                                  : "daemon ended with status " + std::to_string(exitStatus_) + "\n";
    // The size test keeps the unsigned subtraction from wrapping on short consoles; 10000 bytes
    // are shown from offset 4000, possibly mid-line.
    return ended + "daemon console, last lines:\n" +
           console.substr(console.size() > Tail ? console.size() - Tail : 0) + "\n";
}

std::string base64(const std::string& bytes) {
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends:
    // 4 bytes need 4 * 2 + 1 = 9, and the resize to n = 8 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string formBody(const std::string& json) {
    return "Parameter=" + urlEncode(base64(json));
}

std::map<std::string, std::string> decodeReply(const std::string& body) {
    // The daemon writes {"name": "value", ...} with Base64 values, which hold no quotes.
    std::map<std::string, std::string> members;
    size_t at = 0;
    for (;;) {
        size_t nameStart = body.find('"', at);
        if (nameStart == std::string::npos) break;
        size_t nameEnd = body.find('"', nameStart + 1);
        // The four characters compared are the closing quote, colon, space and opening quote, so
        // the value starts at nameEnd + 4. Anything else ends the parse, and the members read so
        // far are returned.
        if (nameEnd == std::string::npos || body.compare(nameEnd, 4, "\": \"") != 0) break;
        size_t valueEnd = body.find('"', nameEnd + 4);
        if (valueEnd == std::string::npos) break;
        members[body.substr(nameStart + 1, nameEnd - nameStart - 1)] =
            unbase64(body.substr(nameEnd + 4, valueEnd - nameEnd - 4));
        at = valueEnd + 1;
    }
    return members;
}

// The -i option puts the header in front of the body in one output, which is split at the first
// blank line. Without such a line only curl's exit status is filled in.
Reply curl(const std::vector<std::string>& arguments, unsigned short port) {
    std::vector<std::string> argv{"curl", "-sk", "-i", "--max-time", "30"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("https://localhost:" + std::to_string(port) + "/");
    Command command = run(argv);
    Reply reply;
    reply.curl = command.status;
    const std::string& out = command.out;
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    std::istringstream head(out.substr(0, end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the code starts at offset 9, and the length test makes sure its three
    // digits are there.
    if (line.size() > 12) reply.status = atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so they are stored in lower case and must be looked
        // up that way; of a repeated header the last value stays.
        for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    reply.body = out.substr(end + 4);
    reply.json = decodeReply(reply.body);
    return reply;
}

// Names and values go in as they are, so the caller passes them already escaped. {"a","1"} and
// {"b","2"} give {"a":"1","b":"2"}.
std::string json(const Members& members) {
    std::string text = "{";
    for (const auto& [name, value] : members) {
        if (text.size() > 1) text += ",";
        text += "\"" + name + "\":\"" + value + "\"";
    }
    return text + "}";
}

Reply post(const std::string& json, const std::string& origin, std::vector<std::string> arguments,
           unsigned short port) {
    if (!origin.empty()) arguments.insert(arguments.begin(), {"-H", "Origin: " + origin});
    // With --data-binary curl sends a POST with the body unchanged. A leading "@" would name a
    // file to read, but formBody() always begins with "Parameter=".
    arguments.insert(arguments.end(), {"--data-binary", formBody(json)});
    return curl(arguments, port);
}

}  // namespace KalmoraRig
