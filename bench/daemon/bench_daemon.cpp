// Daemon benchmark, one run, ratios printed:
//   echo requests per second on an open session, 6 keep-alive HTTPS connections, against a
//   bare HTTPS server on the same library and flags that answers a fixed JSON (goal >= 0.8);
//   session open+release cycles per second;
//   the daemon's resident memory after 10,000 open/release cycles against after 100 (goal: <= 1 MB more).
#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonRig.h"
#include "TlsClient.h"

using namespace KalmoraRig;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Connections = 6;
constexpr auto Span = std::chrono::seconds(2);
// The machine may be shared: the two servers take turns and each keeps its best round.
constexpr int Rounds = 4;
const char* const FixedReply = "{\"result\": \"MA==\"}";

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
    MHD_add_response_header(response, "Content-Type", "application/json");
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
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
bool cycle(TlsClient& client) {
    int status = 0;
    std::string reply;
    if (!client.post(formBody(opening()), status, reply)) return false;
    auto members = decodeReply(reply);
    if (members["result"] != "0") return false;
    std::string release =
        "{\"SessionId\":\"" + members["SessionID"] + "\",\"FunctionName\":\"KalmoraRelease\"}";
    return client.post(formBody(release), status, reply) && reply == "{}";
}

}  // namespace

int main() {
    std::string why;
    if (!enterPrivateNamespace(why)) {
        fprintf(stderr, "needs a private namespace (root): %s\n", why.c_str());
        return 1;
    }
    // As started by the monitor, the daemon's console goes nowhere.
    Daemon::Options options;
    options.console = "/dev/null";
    Daemon daemon(options);
    if (!daemon.running()) {
        fprintf(stderr, "daemon did not start:\n%s\n", daemon.output().c_str());
        return 1;
    }
    // The bare server presents a key and certificate of the same kind as the daemon's.
    std::string folder = daemon.folder();
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=localhost", "-days", "1", "-keyout", folder + "/bare.key", "-out", folder + "/bare.crt"});
    std::string cert = readFileText(folder + "/bare.crt");
    std::string key = readFileText(folder + "/bare.key");
    MHD_Daemon* bare = MHD_start_daemon(
        MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD, 54999, nullptr, nullptr,
        &answerFixed, nullptr, MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(), MHD_OPTION_HTTPS_MEM_KEY, key.c_str(),
        MHD_OPTION_HTTPS_PRIORITIES, "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3", MHD_OPTION_END);
    if (!bare) {
        fprintf(stderr, "bare server did not start\n");
        return 1;
    }

    TlsClient setup(54430);
    int status = 0;
    std::string reply;
    setup.post(formBody(opening()), status, reply);
    std::string session = decodeReply(reply)["SessionID"];
    std::string echo = formBody("{\"SessionId\":\"" + session + "\",\"FunctionName\":\"KalmoraEcho\"}");

    double bareRate = 0;
    double daemonRate = 0;
    for (int round = 0; round < Rounds; ++round) {
        bareRate = std::max(bareRate, rate(54999, echo, "\"result\": \"MA==\""));
        daemonRate = std::max(daemonRate, rate(54430, echo, "\"result\": \"MA==\""));
    }
    MHD_stop_daemon(bare);
    printf(
        "echo on an open session, %d keep-alive connections, best of %d rounds: daemon %.0f/s, bare server "
        "%.0f/s, ratio %.2f (goal >= 0.80)\n",
        Connections, Rounds, daemonRate, bareRate, daemonRate / bareRate);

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
    return 0;
}
