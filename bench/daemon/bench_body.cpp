// Daemon benchmark for large requests, one run, figures printed:
//   time per byte of a request whose "Parameter" is 1 KB to 10 MB, made of the escapes that
//   pages may send (JSON "\n" in the value, "%2B" in the Base64 body), beyond the time of a
//   minimal request (TLS round trip, console lines); goal: flat within a factor of 2;
//   the daemon's peak resident memory during bodies of growing size, up to one above the cap,
//   for the body alone and with its value echoed back (goal: the body alone at most 2 x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "DaemonRig.h"
#include "TlsClient.h"

using namespace KalmoraRig;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Rounds = 30;

long statusKilobytes(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return atol(line.c_str() + name.size() + 1);
    return -1;
}

// A form body of about the given size: a Describe call whose value alternates JSON line-end
// escapes and "~~~" (whose Base64 holds "+"), sent with "+" as the page-encoded "%2B".
// The adapter's answer must then be the value with its escapes undone, "," and the count.
std::string escapedBody(const std::string& session, size_t size, std::string& answer) {
    std::string value;
    answer.clear();
    while (value.size() * 4 / 3 * 11 / 8 < size) {
        value += "\\n~~~";
        answer += "\n~~~";
    }
    answer += ",1";
    const std::string request = "{\"SessionId\":\"" + session +
                                "\",\"FunctionName\":\"Describe\",\"first\":\"" + value +
                                "\",\"count\":\"1\"}";
    std::string form = "Parameter=";
    for (char c : base64(request)) {
        if (c == '+')
            form += "%252B";
        else if (c == '/')
            form += "%252F";
        else if (c == '=')
            form += "%253D";
        else
            form += c;
    }
    return form;
}

}  // namespace

int main() {
    std::string why;
    if (!enterPrivateNamespace(why)) {
        fprintf(stderr, "needs a private namespace (root): %s\n", why.c_str());
        return 1;
    }
    Daemon::Options options;
    options.console = "/dev/null";
    Daemon daemon(options);
    if (!daemon.running()) {
        fprintf(stderr, "daemon did not start\n");
        return 1;
    }
    TlsClient client(54430);
    int status = 0;
    std::string reply;
    client.post(formBody("{\"FunctionName\":\"KalmoraEcho\",\"LibDir\":\"Rendwick\",\"ComName\":"
                         "\"RendwickKvCryptAdapter\",\"minServerVersion\":\"1.3.23.1214\"}"),
                status, reply);
    const std::string session = decodeReply(reply)["SessionID"];

    // Best time of one request in nanoseconds; whole turns false when an answer is not the expected one.
    auto timed = [&](const std::string& body, const std::string& answer, bool& whole) {
        double best = 1e30;
        for (int round = 0; round < Rounds; ++round) {
            auto start = Clock::now();
            whole &= client.post(body, status, reply) && decodeReply(reply)["result"] == answer;
            best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        }
        return best;
    };
    bool whole = true;
    const std::string minimalBody = formBody(
        "{\"SessionId\":\"" + session + "\",\"FunctionName\":\"Describe\",\"first\":\"m\",\"count\":\"1\"}");
    const double minimal = timed(minimalBody, "m,1", whole);
    printf("time per byte of the request body beyond a minimal request (%.0f us), best of %d:\n",
           minimal / 1000, Rounds);
    double fastest = 0, slowest = 0;
    for (size_t size :
         {size_t{1} << 10, size_t{10} << 10, size_t{100} << 10, size_t{1} << 20, size_t{10} << 20}) {
        std::string answer;
        const std::string body = escapedBody(session, size, answer);
        const double best = timed(body, answer, whole);
        const double perByte = (best - minimal) / static_cast<double>(body.size());
        fastest = fastest == 0 ? perByte : std::min(fastest, perByte);
        slowest = std::max(slowest, perByte);
        printf("  %9zu bytes: %8.2f ns/byte (%.2f ns/byte in all)\n", body.size(), perByte,
               best / static_cast<double>(body.size()));
    }
    if (!whole) printf("  warning: some answers were not the expected ones\n");
    printf("  slowest / fastest: %.2f (goal <= 2)\n", slowest / fastest);

    // Plain bodies of growing size; the last one lies above the 64 MB cap and is refused. The
    // peak is taken from the resident memory before each request (the kernel's peak is reset):
    // once for the body alone, in a member the function does not read, and once with the
    // value echoed back, which adds the adapter's copy, its answer and the reply.
    printf("daemon peak memory against the body size, above the memory before the request:\n");
    const std::string resetPeak = "/proc/" + std::to_string(daemon.pid()) + "/clear_refs";
    auto peakOf = [&](const std::string& body, bool& answered) {
        std::ofstream(resetPeak) << "5";
        const long before = statusKilobytes(daemon.pid(), "VmRSS");
        answered = client.post(body, status, reply);
        return (statusKilobytes(daemon.pid(), "VmHWM") - before) * 1024.0 / static_cast<double>(body.size());
    };
    for (size_t megabytes : {1, 4, 16, 48, 96}) {
        const std::string value((megabytes << 20) * 3 / 4 - 200, 'x');
        const std::string head = "{\"SessionId\":\"" + session + "\",\"FunctionName\":\"Describe\",";
        bool unread = false, echoed = false;
        const double alone = peakOf(formBody(head + "\"first\":\"m\",\"data\":\"" + value + "\"}"), unread);
        const bool refused = reply == "{}";
        const double echo = peakOf(formBody(head + "\"first\":\"" + value + "\"}"), echoed);
        printf("  %3zu MB body: body alone %.1f x, echoed %.1f x%s\n", megabytes, alone, echo,
               !unread || !echoed ? " (no reply)"
               : refused          ? " (refused: above the cap)"
                                  : "");
    }
    return 0;
}
