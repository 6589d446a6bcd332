// Daemon benchmark, one run, ratios printed:
//   echo requests per second on an open session, 6 keep-alive HTTPS connections, against a
//   bare HTTPS server on the same library, flags, polling mode (epoll), thread model (a
//   process of its own, one polling thread) and TLS settings that answers the daemon's own
//   echo reply with the daemon's headers (goal >= 0.9);
//   session open+release cycles per second;
//   the daemon's resident memory after 10,000 open/release cycles against after 100 (goal: <= 1 MB more);
//   for each adapter library named on the command line, the median open+release through the
//   daemon (goal <= 2 ms) and the split of the same steps done here: copy, load, unlock,
//   version, release.
// Usage: bench_daemon [--echo-only] [--console-file] [--setting NAME=value]...
//                     [--adapter LIBRARY PATHID|LIBDIR/COMNAME]... [--installed FOLDER]
//   A setting goes to the daemon and to this process (adapters read theirs from the environment).
//   --echo-only stops after the echo figures (for profiling the daemon's listeners).
//   --console-file sends the echo daemon's console to a file in its folder instead of the null
//   device, where it makes no lines.
//   --installed runs that folder's daemon program (when it holds one) and times the adapters of
//   the folder that the daemon's table allows, as installed.
//   (bench_daemon --bare-server CERT KEY REPLY is the bare server itself, started by the benchmark.)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AdapterInstance.h"
#include "DaemonRig.h"
#include "Json.h"
#include "KalmoraLimits.h"
#include "KalmoraSession.h"
#include "RigProcess.h"
#include "TlsClient.h"

using namespace KalmoraRig;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Connections = 6;
constexpr auto Span = std::chrono::seconds(2);
// The machine may be shared: the two servers take turns and each keeps its best round.
constexpr int Rounds = 4;
// The bare server's reply: the daemon's echo reply, taken from the daemon before the rounds.
const char* FixedReply = "";

std::string readFileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

MHD_Result answerFixed(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                       size_t* uploadSize, void** context) {
    if (!*context) {
        *context = connection;
        return MHD_YES;
    }
    if (*uploadSize) {
        *uploadSize = 0;
        return MHD_YES;
    }
    MHD_Response* response = MHD_create_response_from_buffer(
        strlen(FixedReply), const_cast<char*>(FixedReply), MHD_RESPMEM_PERSISTENT);
    // The headers the daemon sends with an echo reply, so both servers send the same bytes.
    const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    if (origin) MHD_add_response_header(response, "Access-Control-Allow-Origin", origin);
    MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
    MHD_add_response_header(response, "Content-Type", "application/json");
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

constexpr unsigned short BarePort = 54999;

// The bare server, in a process of its own as the daemon is (a server thread that shares the
// clients' process switches to them more cheaply): the daemon's listener flags (one internal
// polling thread on epoll), TLS priorities, idle timeout and connection limit, and the
// loopback address. Writes "ready" when it serves, then serves until it is killed.
int bareServer(const char* certPath, const char* keyPath, const char* reply) {
    FixedReply = reply;
    const std::string cert = readFileText(certPath);
    const std::string key = readFileText(keyPath);
    const sockaddr_in address = loopbackAddress(BarePort);
    MHD_Daemon* bare = MHD_start_daemon(
        MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, BarePort, nullptr,
        nullptr, &answerFixed, nullptr, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_HTTPS_MEM_CERT,
        cert.c_str(), MHD_OPTION_HTTPS_MEM_KEY, key.c_str(), MHD_OPTION_HTTPS_PRIORITIES,
        "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3", MHD_OPTION_CONNECTION_TIMEOUT,
        KalmoraLimits::KeepAliveSeconds, MHD_OPTION_CONNECTION_LIMIT,
        KalmoraLimits::connectionsPerListener(2 * 3), MHD_OPTION_END);
    if (!bare) return 1;
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}

// Requests per second of Connections clients posting the body for Span.
double rate(unsigned short port, const std::string& body, const std::string& expected) {
    std::atomic<long> done{0};
    std::atomic<bool> wrong{false};
    auto end = Clock::now() + Span;
    std::vector<std::thread> clients;
    for (int i = 0; i < Connections; ++i) {
        clients.emplace_back([&] {
            TlsClient client(port);
            int status = 0;
            std::string reply;
            while (Clock::now() < end) {
                if (!client.post(body, status, reply) || reply.find(expected) == std::string::npos)
                    wrong = true;
                ++done;
            }
        });
    }
    for (auto& client : clients) client.join();
    if (wrong) fprintf(stderr, "warning: unexpected replies on port %u\n", port);
    return done / std::chrono::duration<double>(Span).count();
}

// CPU time in nanoseconds that the threads of a process ran.
double cpuNanoseconds(const std::string& process) {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task", error)) {
        double ran = 0;
        if (std::ifstream(task.path() / "schedstat") >> ran) total += ran;
    }
    return total;
}

long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

std::string opening() {
    return "{\"FunctionName\":\"KalmoraEcho\",\"LibDir\":\"Rendwick\",\"ComName\":\"RendwickKvCryptAdapter\","
           "\"minServerVersion\":\"1.3.23.1214\"}";
}

// One open+release cycle; false when either step failed.
bool cycle(TlsClient& client, const std::string& request = opening()) {
    int status = 0;
    std::string reply;
    if (!client.post(formBody(request), status, reply)) return false;
    auto members = decodeReply(reply);
    if (members["result"] != "0") return false;
    std::string release =
        "{\"SessionId\":\"" + members["SessionID"] + "\",\"FunctionName\":\"KalmoraRelease\"}";
    return client.post(formBody(release), status, reply) && reply == "{}";
}

double milliseconds(Clock::duration span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// An adapter library and the name a page opens it by.
struct AdapterArgument {
    std::string library;
    std::string pathId;  // or libDir and comName
    std::string libDir;
    std::string comName;
};

std::string openingOf(const AdapterArgument& adapter) {
    std::string names = adapter.pathId.empty()
                            ? "\"LibDir\":\"" + adapter.libDir + "\",\"ComName\":\"" + adapter.comName + "\""
                            : "\"PathID\":\"" + adapter.pathId + "\"";
    return "{\"FunctionName\":\"KalmoraEcho\"," + names + ",\"minServerVersion\":\"1.3.23.1214\"}";
}

// A path to the file that stays valid in the private namespace, whose fresh /tmp hides the
// folders of the real one: the file is held open for the whole run.
std::string heldPath(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? path : "/proc/self/fd/" + std::to_string(fd);
}

// Installed names of a path id, from the daemon's own table.
bool namesOfPathId(AdapterArgument& adapter) {
    char libDir[64] = {};
    char comName[64] = {};
    if (!KalmoraSession_searchPathTable(adapter.pathId.c_str(), libDir, comName)) return false;
    adapter.libDir = libDir;
    adapter.comName = comName;
    return true;
}

// Standard output sent nowhere while the object lives: the adapters' and the path table's
// console lines would mix with the figures.
class QuietStdout {
  public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(1);
        int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(quiet, 1);
        close(quiet);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_ = -1;
};

// The adapters of an install folder that the daemon's table allows (FOLDER/LIBDIR/COMNAME.so),
// each adapter once, under the first folder in name order that holds it.
std::vector<AdapterArgument> installedAdapters(const std::string& folder) {
    std::vector<AdapterArgument> found;
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& dir : std::filesystem::directory_iterator(folder, error)) {
        if (!dir.is_directory()) continue;
        for (const auto& file : std::filesystem::directory_iterator(dir.path(), error))
            if (file.path().extension() == KalmoraAdapterSuffix) files.push_back(file.path());
    }
    std::sort(files.begin(), files.end());
    QuietStdout quiet;
    for (const auto& file : files) {
        AdapterArgument adapter;
        adapter.library = file.string();
        adapter.libDir = file.parent_path().filename().string();
        adapter.comName = file.stem().string();
        const bool seen = std::any_of(found.begin(), found.end(), [&](const AdapterArgument& other) {
            return other.comName == adapter.comName;
        });
        if (seen || !KalmoraSession_isInPathTable(adapter.libDir.c_str(), adapter.comName.c_str())) continue;
        adapter.library = heldPath(adapter.library);
        found.push_back(adapter);
    }
    return found;
}

using CallJsonMapMethodFn = char* (*)(KalmoraJsonMap*, char*);

// A daemon control call into a loaded adapter, with the map the daemon builds for it.
std::string control(CallJsonMapMethodFn call, const char* name, const char* index, const char* url) {
    auto* map = static_cast<KalmoraJsonMap*>(calloc(1, sizeof(KalmoraJsonMap)));
    addKalmoraJsonMapUnit(map, "functionname", name);
    if (url) addKalmoraJsonMapUnit(map, "url", url);
    addKalmoraJsonMapUnit(map, "AdapterJsonKeyCheck", "true");
    addKalmoraJsonMapUnit(map, "KalmoraFunctionIndex", index);
    char* answer = call(map, const_cast<char*>(name));
    KalmoraJsonFinal(map);
    std::string text = answer ? answer : "";
    free(answer);
    return text;
}

struct Split {
    std::vector<double> copy, load, unlock, version, release;
};

// As the daemon copies: in the kernel, or read and written where the file systems differ.
bool copyLibrary(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    bool ok = in >= 0 && out >= 0;
    while (ok) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n > 0) continue;
        ok = errno == EXDEV;
        char buffer[65536];
        for (ssize_t r; ok && (r = read(in, buffer, sizeof buffer)) != 0;)
            ok = r > 0 && write(out, buffer, r) == r;
        break;
    }
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    return ok;
}

// The daemon's steps of one session, here in this process: copy the library into the copy
// folder, load it and look up its entry, unlock it for the page, ask its version, release
// and unload it and delete the copy. False (and the step) when one failed.
bool splitCycle(const std::string& library, const std::string& copy, Split& split, std::string& failed) {
    auto t0 = Clock::now();
    if (!copyLibrary(library, copy)) return failed = std::string("copy: ") + strerror(errno), false;
    auto t1 = Clock::now();
    void* handle = dlopen(copy.c_str(), RTLD_LAZY | RTLD_LOCAL);
    auto call = handle ? reinterpret_cast<CallJsonMapMethodFn>(dlsym(handle, "callJsonMapMethod")) : nullptr;
    if (!call) {
        failed = std::string("load: ") + (dlerror() ?: "no callJsonMapMethod");
        if (handle) dlclose(handle);
        unlink(copy.c_str());
        return false;
    }
    auto t2 = Clock::now();
    std::string unlocked = control(call, "Kalmora_Unlock", "-2", "https://localhost:8443");
    auto t3 = Clock::now();
    std::string version = control(call, "Kalmora_GetVersion", "-1", nullptr);
    auto t4 = Clock::now();
    control(call, "Kalmora_Release", "-3", nullptr);
    dlclose(handle);
    unlink(copy.c_str());
    auto t5 = Clock::now();
    if (unlocked != "0") return failed = "unlock answered " + unlocked, false;
    if (version.empty()) return failed = "no version", false;
    split.copy.push_back(milliseconds(t1 - t0));
    split.load.push_back(milliseconds(t2 - t1));
    split.unlock.push_back(milliseconds(t3 - t2));
    split.version.push_back(milliseconds(t4 - t3));
    split.release.push_back(milliseconds(t5 - t4));
    return true;
}

constexpr int AdapterCycles = 200;

// Median open+release through a daemon that has the library installed, and the split.
// The daemon program an adapter runs under, with the files an install keeps beside it.
struct DaemonProgram {
    std::string path;  // empty: the build's daemon
    std::vector<std::pair<std::string, std::string>> beside;
};

void measureAdapter(AdapterArgument adapter, const std::vector<std::string>& settings,
                    const DaemonProgram& program) {
    if (!adapter.pathId.empty() && !namesOfPathId(adapter)) {
        printf("adapter %s: unknown path id %s\n", adapter.library.c_str(), adapter.pathId.c_str());
        return;
    }
    const std::string name = adapter.libDir + "/" + adapter.comName;
    Daemon::Options options;
    options.console = "/dev/null";
    options.adapters = {{adapter.libDir, adapter.comName}};
    options.adapterFile = adapter.library;
    options.environment = settings;
    options.program = program.path;
    options.programs = program.beside;
    Daemon daemon(options);
    if (!daemon.running()) {
        printf("adapter %s: daemon did not start\n", name.c_str());
        return;
    }
    TlsClient client(54430);
    const std::string request = openingOf(adapter);
    std::vector<double> cycles;
    const std::string process = std::to_string(daemon.pid());
    const double cpuBefore = cpuNanoseconds(process);
    for (int i = 0; i < AdapterCycles; ++i) {
        auto start = Clock::now();
        if (!cycle(client, request)) break;
        cycles.push_back(milliseconds(Clock::now() - start));
    }
    // On a shared machine the daemon's own CPU time varies less than the elapsed time.
    const double cpuPerCycle = (cpuNanoseconds(process) - cpuBefore) / 1e6 / AdapterCycles;
    if (cycles.size() < AdapterCycles) {
        int status = 0;
        std::string reply;
        client.post(formBody(request), status, reply);
        printf("adapter %s: session open+release failed after %zu cycles, result %s\n", name.c_str(),
               cycles.size(), decodeReply(reply)["result"].c_str());
        return;
    }
    Split split;
    std::string failed;
    const std::string copy = daemon.folder() + "/split-copy.so";
    {
        QuietStdout quiet;
        for (int i = 0; i < AdapterCycles && splitCycle(adapter.library, copy, split, failed); ++i) {
        }
    }
    printf(
        "adapter %s: session open+release median %.2f ms (goal <= 2 ms) over %d cycles, daemon CPU %.2f ms a "
        "cycle\n",
        name.c_str(), median(cycles), AdapterCycles, cpuPerCycle);
    if (!failed.empty()) {
        printf("  split not measured: %s\n", failed.c_str());
        return;
    }
    printf(
        "  split (medians, same steps in the benchmark): copy %.3f, load %.3f, unlock %.3f, version %.3f, "
        "release %.3f ms\n",
        median(split.copy), median(split.load), median(split.unlock), median(split.version),
        median(split.release));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "--bare-server") == 0) return bareServer(argv[2], argv[3], argv[4]);
    std::vector<std::string> settings;
    std::vector<AdapterArgument> adapters;
    DaemonProgram program;  // the daemon of every run: the build's, or an install folder's
    bool echoOnly = false;
    bool consoleFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--echo-only") {
            echoOnly = true;
        } else if (word == "--console-file") {
            consoleFile = true;
        } else if (word == "--setting" && i + 1 < argc) {
            settings.emplace_back(argv[++i]);
            const size_t eq = settings.back().find('=');
            if (eq != std::string::npos)
                setenv(settings.back().substr(0, eq).c_str(), settings.back().substr(eq + 1).c_str(), 1);
        } else if (word == "--adapter" && i + 2 < argc) {
            AdapterArgument adapter;
            adapter.library = heldPath(argv[++i]);
            const std::string name = argv[++i];
            const size_t slash = name.find('/');
            if (slash == std::string::npos) {
                adapter.pathId = name;
            } else {
                adapter.libDir = name.substr(0, slash);
                adapter.comName = name.substr(slash + 1);
            }
            adapters.push_back(adapter);
        } else if (word == "--installed" && i + 1 < argc) {
            const std::string folder = argv[++i];
            std::vector<AdapterArgument> found = installedAdapters(folder);
            if (found.empty()) {
                fprintf(stderr, "no allowed adapter installed in %s\n", folder.c_str());
                return 2;
            }
            adapters.insert(adapters.end(), found.begin(), found.end());
            if (std::filesystem::exists(folder + "/BankRendwickKalmora")) {
                program.path = heldPath(folder + "/BankRendwickKalmora");
                // The installed daemon finds its process library beside itself.
                const std::string process = folder + "/libKalmoraProcess.so";
                if (std::filesystem::exists(process))
                    program.beside = {{heldPath(process), "libKalmoraProcess.so"}};
            }
        } else {
            fprintf(stderr,
                    "usage: bench_daemon [--echo-only] [--console-file] [--setting NAME=value]... "
                    "[--adapter LIBRARY PATHID|LIBDIR/COMNAME]... [--installed FOLDER]\n");
            return 2;
        }
    }
    std::string why;
    if (!enterPrivateNamespace(why)) {
        fprintf(stderr, "needs a private namespace (root): %s\n", why.c_str());
        return 1;
    }
    // As started by the monitor, the daemon's console goes nowhere.
    Daemon::Options options;
    if (!consoleFile) options.console = "/dev/null";
    options.program = program.path;
    options.programs = program.beside;
    Daemon daemon(options);
    if (!daemon.running()) {
        fprintf(stderr, "daemon did not start:\n%s\n", daemon.output().c_str());
        return 1;
    }
    TlsClient setup(54430);
    int status = 0;
    std::string reply;
    setup.post(formBody(opening()), status, reply);
    std::string session = decodeReply(reply)["SessionID"];
    std::string echo = formBody("{\"SessionId\":\"" + session + "\",\"FunctionName\":\"KalmoraEcho\"}");

    std::string echoReply;
    if (!setup.post(echo, status, echoReply) || decodeReply(echoReply)["result"] != "0") {
        fprintf(stderr, "no echo on the open session: %s\n", echoReply.c_str());
        return 1;
    }

    // The bare server presents a key and certificate of the same kind as the daemon's.
    std::string folder = daemon.folder();
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=localhost", "-days", "1", "-keyout", folder + "/bare.key", "-out", folder + "/bare.crt"});
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    ChildSetup bareSetup;
    bareSetup.out = ready[1];
    pid_t bare =
        spawnTied({"/proc/self/exe", "--bare-server", folder + "/bare.crt", folder + "/bare.key", echoReply},
                  bareSetup);
    close(ready[1]);
    char word[6] = {};
    const bool started = bare > 0 && read(ready[0], word, 5) == 5 && strcmp(word, "ready") == 0;
    close(ready[0]);
    if (!started) {
        fprintf(stderr, "bare server did not start\n");
        stopChild(bare);
        return 1;
    }

    // Besides the rates, the CPU time the serving threads spent per request: on a shared machine
    // it varies less than the rate and shows where a change went.
    double bareRate = 0;
    double daemonRate = 0;
    double bareCost = 1e18;
    double daemonCost = 1e18;
    const std::string daemonProcess = std::to_string(daemon.pid());
    const std::string bareProcess = std::to_string(bare);
    for (int round = 0; round < Rounds; ++round) {
        double before = cpuNanoseconds(bareProcess);
        double served = rate(BarePort, echo, echoReply);
        bareRate = std::max(bareRate, served);
        bareCost = std::min(bareCost, (cpuNanoseconds(bareProcess) - before) / (served * Span.count()));
        before = cpuNanoseconds(daemonProcess);
        served = rate(54430, echo, echoReply);
        daemonRate = std::max(daemonRate, served);
        daemonCost = std::min(daemonCost, (cpuNanoseconds(daemonProcess) - before) / (served * Span.count()));
    }
    stopChild(bare);
    printf(
        "echo on an open session, %d keep-alive connections, best of %d rounds: daemon %.0f/s, bare server "
        "%.0f/s, ratio %.2f (goal >= 0.90)\n",
        Connections, Rounds, daemonRate, bareRate, daemonRate / bareRate);
    printf(
        "  server CPU per echo request, least of %d rounds: daemon %.1f us, bare server %.1f us, ratio "
        "%.2f\n",
        Rounds, daemonCost / 1000, bareCost / 1000, bareCost / daemonCost);
    if (echoOnly) return 0;

    TlsClient client(54430);
    long cycles = 0;
    auto end = Clock::now() + Span;
    auto start = Clock::now();
    while (Clock::now() < end && cycle(client)) ++cycles;
    printf("session open+release: %.0f cycles/s\n",
           cycles / std::chrono::duration<double>(Clock::now() - start).count());

    pid_t pid = daemon.pid();
    int failed = 0;
    for (int i = 0; i < 100; ++i) failed += !cycle(client);
    long after100 = residentKilobytes(pid);
    for (int i = 100; i < 10000; ++i) failed += !cycle(client);
    long after10000 = residentKilobytes(pid);
    printf("daemon memory: %ld kB after 100 cycles, %ld kB after 10,000, growth %ld kB (goal <= 1024 kB)%s\n",
           after100, after10000, after10000 - after100, failed ? ", with failed cycles" : "");
    fflush(stdout);
    for (const AdapterArgument& adapter : adapters) {
        // One daemon at a time holds the fixed ports.
        if (daemon.running()) daemon.stop();
        measureAdapter(adapter, settings, program);
    }
    return 0;
}
