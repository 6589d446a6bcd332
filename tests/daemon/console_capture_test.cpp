// The console and log lines of a fixed set of requests, byte for byte against a capture kept
// beside this file: how the lines are written may change, what they say may not. Only what
// differs from run to run (clock, session id, folder, process and thread numbers) is masked.
// KALMORA_WRITE_CAPTURE=1 writes the capture anew from the daemon under test.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonTest.h"

using KalmoraRig::post;

namespace {

constexpr const char* LogFile = "/tmp/kalmora-log.txt";

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file the log wrote (the date goes into its name).
std::string logText() {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        if (entry.path().filename().string().rfind("kalmora-log", 0) == 0) text += readText(entry.path());
    return text;
}

// What lies between the start-up's last line, the separator behind "initialization: " (in
// the log an empty line follows it), and the first line of the last request.
std::string requestLines(const std::string& text) {
    const std::string separator = std::string(79, '=') + "\n";
    size_t from = text.find(separator, text.find("initialization: "));
    const size_t last = text.rfind("Release Mode");
    if (from == std::string::npos || last == std::string::npos) return "";
    from += separator.size();
    if (text.compare(from, 1, "\n") == 0) ++from;
    const size_t to = text.rfind('\n', last) + 1;
    return to > from ? text.substr(from, to - from) : "";
}

std::string masked(std::string text, const std::string& folder) {
    struct Rule {
        std::regex pattern;
        const char* replacement;
    };
    static const std::vector<Rule> rules = {
        {std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])"), "[TIME]"},
        {std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\[\w+ *\]) \[\d{5}-\d{5}\])"),
         "TIME $1 [PID-TID]"},
        {std::regex(R"([0-9A-Z]{8}_SID)"), "SESSION_SID"},
        // The clock again, and the adapter's build time.
        {std::regex(R"(Init time: (\x1b\[0m\x1b\[32m)?\d+)"), "Init time: $1SECONDS"},
        {std::regex(R"(compile date: (\x1b\[0m\x1b\[32m)?\w{3} [ \d]\d \d{4})"), "compile date: $1DATE"},
        {std::regex(R"(compile time: (\x1b\[0m\x1b\[32m)?\d\d:\d\d:\d\d)"), "compile time: $1TIME"},
        {std::regex(R"((\w+\.cpp) \d+ (\w+) Compile Time : \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d)"),
         "$1 LINE $2 Compile Time : DATE TIME"},
        // The reply's Base64 of the session id.
        {std::regex(R"("SessionID": "[A-Za-z0-9+/=]{16}")"), R"("SessionID": "SESSION")"},
    };
    for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
        text.replace(at, folder.size(), "FOLDER");
    for (const Rule& rule : rules) text = std::regex_replace(text, rule.pattern, rule.replacement);
    // The library's message about the rig's probe of the port (a connection without TLS) may
    // come at any time after the start; its log copy keeps the message's own line end.
    static const std::regex probe(
        R"((TIME \[DEBUG\] \[PID-TID\] )?Error: received handshake message out of context\.\n\n?)");
    text = std::regex_replace(text, probe, "");
    return text;
}

// The capture file's text, or written from this run when asked to.
void expectCapture(const std::string& name, const std::string& text) {
    const std::string path = std::string(KALMORA_CAPTURE_FOLDER) + "/" + name;
    const char* write = getenv("KALMORA_WRITE_CAPTURE");
    if (write && std::string(write) == "1") {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    const std::string expected = readText(path);
    ASSERT_FALSE(expected.empty()) << path;
    if (text == expected) return;
    size_t at = 0;
    while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
    const size_t from = expected.rfind('\n', at) == std::string::npos ? 0 : expected.rfind('\n', at) + 1;
    ADD_FAILURE() << name << " differs at byte " << at << "\nexpected: " << expected.substr(from, 240)
                  << "\nactual:   " << text.substr(from, 240);
}

class ConsoleCaptureTest : public DaemonTest {
  protected:
    void prepare() override {
        mkdir("/tmp/BankRendwickKalmora", 0700);
        std::ofstream("/tmp/BankRendwickKalmora/BankRendwickKalmora.ini")
            << "[BankRendwickKalmora]\nLog File=" << LogFile << "\nLog Level=5\n";
    }
};

// An opening, the daemon's echo, an adapter's function, the requests refused (no function
// name, an unknown session, no origin) and the release, one after the other.
void postCapturedRequests() {
    Reply opened = post(json(opening("KalmoraEcho")));
    ASSERT_EQ(opened.result(), "0") << opened.body;
    const std::string id = opened.json["SessionID"];
    EXPECT_EQ(post(json(onSession(id, "KalmoraEcho"))).result(), "0");
    EXPECT_EQ(
        post(json(onSession(id, "Describe", {{"first", "x"}, {"count", "2"}, {"pin", "1234"}}))).result(),
        "x,2");
    EXPECT_EQ(post(json({{"SessionId", id}})).result(), "61005");
    EXPECT_EQ(post(json(onSession("ABCDEFGH_SID", "KalmoraEcho"))).result(), "61001");
    EXPECT_EQ(post(json(onSession(id, "KalmoraEcho")), "").result(), "61012");
    EXPECT_EQ(post(json(onSession(id, "KalmoraRelease"))).body, "{}");
    // One request more, whose lines are not compared: the last one's separator has then surely
    // left (its colour reset waits for the next line).
    EXPECT_EQ(post(json(onSession(id, "KalmoraEcho"))).result(), "61001");
}

TEST_F(ConsoleCaptureTest, LinesOfRequestsAreUnchanged) {
    postCapturedRequests();
    expectCapture("console_capture.console", masked(requestLines(daemon->output()), daemon->folder()));
    expectCapture("console_capture.log", masked(requestLines(logText()), daemon->folder()));
}

// As the monitor starts it, the daemon's console is the null device, where it makes no lines;
// the file log still gets every one of them.
class NullConsoleCaptureTest : public ConsoleCaptureTest {
  protected:
    Daemon::Options options() override {
        Daemon::Options options;
        options.console = "/dev/null";
        return options;
    }
};

TEST_F(NullConsoleCaptureTest, LogLinesAreUnchanged) {
    postCapturedRequests();
    expectCapture("console_capture.log", masked(requestLines(logText()), daemon->folder()));
}

// Lines of requests served at the same time on all six listeners never share a line.
TEST_F(ConsoleCaptureTest, ConcurrentRequestsKeepTheirLinesWhole) {
    const std::string id = openSession();
    std::vector<std::future<bool>> clients;
    for (unsigned short port : {54430, 54530, 54630})
        for (const char* address : {"127.0.0.1", "::1"})
            clients.push_back(std::async(std::launch::async, [=] {
                const std::string resolve = "localhost:" + std::to_string(port) + ":" + address;
                bool ok = true;
                for (int i = 0; i < 10; ++i)
                    ok &= post(json(onSession(id, "KalmoraEcho")), "https://localhost:8443",
                               {"--resolve", resolve}, port)
                              .result() == "0";
                return ok;
            }));
    for (auto& client : clients) EXPECT_TRUE(client.get());
    // A whole console line starts with its time stamp and ends in the colour reset, or is the
    // separator (whose colour reset comes at the start of the next line, or alone at the end); a whole log
    // line starts with the date.
    const std::regex consoleLine(
        R"((\x1b\[0m)?((\x1b\[1m\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\].*\x1b\[0m)|(\x1b\[1m=+))?)");
    const std::string output = daemon->output();
    std::istringstream console(output.substr(output.find("initialization: ")));
    std::string line;
    std::getline(console, line);
    size_t lines = 0;
    for (; std::getline(console, line); ++lines) {
        if (line.find("received handshake message out of context") != std::string::npos)
            continue;  // the rig's probe
        EXPECT_TRUE(std::regex_match(line, consoleLine)) << line;
    }
    EXPECT_GT(lines, 60u * 8);
    const std::regex logLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\w+ *\] \[\d{5}-\d{5}\] .*)");
    std::istringstream log(logText());
    // The separator's copy carries its own line end: an empty line follows it.
    for (lines = 0; std::getline(log, line); ++lines)
        EXPECT_TRUE(line.empty() || std::regex_match(line, logLine)) << line;
    EXPECT_GT(lines, 60u * 8);
}

}  // namespace
