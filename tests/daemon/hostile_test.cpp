// Hostile pages and clients: a page's backtracking pattern, escape-laden bodies, bodies held
// unfinished, a flood of idle connections under a low descriptor limit, forged console lines
// and oversized stored values. Each attack is the fixture; the test asserts that other pages
// are still served, that memory stays bounded and that the replies are the specified ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTest.h"
#include "TlsClient.h"

using KalmoraRig::base64;
using KalmoraRig::decodeReply;
using KalmoraRig::post;
using KalmoraRig::TlsClient;

namespace {

constexpr const char* Page = "https://localhost:8443";

size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM").
long statusKilobytes(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return atol(line.c_str() + name.size() + 1);
    return -1;
}

// The reply of one POST over its own keep-alive connection (bodies too long for curl's command line).
std::map<std::string, std::string> postLarge(const std::string& formBody, unsigned short port = 54430,
                                             std::string* raw = nullptr) {
    TlsClient client(port, Page);
    int status = 0;
    std::string body;
    if (!client.post(formBody, status, body)) return {{"result", "<no reply>"}};
    if (raw) *raw = body;
    return decodeReply(body);
}

// The test adapter serves pages of any origin here, so that pages of the attacker's choosing open sessions.
class HostileTest : public DaemonTest {
  protected:
    Daemon::Options options() override {
        Daemon::Options o;
        o.environment = {"KALMORA_TEST_ADAPTER_ORIGINS=*"};
        return o;
    }
};

// With a backtracking engine this read held the session-table lock for hours, so no other
// page could even open a session.
TEST_F(HostileTest, NestedPatternHoldsNoOtherPage) {
    std::string nested = "a+";
    for (int depth = 0; depth < 10; ++depth) nested = "(" + nested + ")+";
    nested += "b";
    const std::string hostile = "https://" + std::string(40, 'a');
    const std::string session = openSession(hostile);
    Reply stored =
        post(json(onSession(session, "setKalmoraValue",
                            {{"channel", "c"}, {"domain_list", nested}, {"timeout", "0"}, {"value", "v"}})),
             hostile);
    ASSERT_EQ(stored.result(), "0") << stored.body;

    auto read = std::async(std::launch::async, [&] {
        return post(json(onSession(session, "getKalmoraValue", {{"channel", "c"}})), hostile);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Reply other = post(json(opening("KalmoraEcho")), "https://localhost:9443", {}, 54530);
    EXPECT_EQ(other.result(), "0") << other.body;
    EXPECT_EQ(read.get().result(), "") << "a refused origin reads the empty text";

    // The same pattern still admits the origins it describes.
    const std::string listed = "https://" + std::string(39, 'a') + "b";
    const std::string reader = openSession(listed);
    EXPECT_EQ(post(json(onSession(reader, "getKalmoraValue", {{"channel", "c"}})), listed).result(), "v");
}

struct EscapedBody {
    const char* name;
    std::string data;      // the value as the page writes it into its JSON text
    std::string expected;  // the value the adapter must receive
    bool percentEscaped;   // the Base64 body carries its "+", "/", "=" as "%2B", "%2F", "%3D"
};

// CTest shows a case by its name, not by its bytes.
void PrintTo(const EscapedBody& c, std::ostream* out) {
    *out << c.name;
}

class EscapedBodyTest : public DaemonTest, public testing::WithParamInterface<EscapedBody> {};

// Replacing escapes in place was quadratic: these bodies took hours; they must come back whole.
TEST_P(EscapedBodyTest, ComesBackWhole) {
    const EscapedBody& c = GetParam();
    const std::string session = openSession();
    std::string encoded = base64(json(onSession(session, "Describe", {{"first", c.data}, {"count", "1"}})));
    std::string form = "Parameter=";
    form.reserve(3 * encoded.size());
    for (char ch : encoded) {
        const char* escape = ch == '+' ? "2B" : ch == '/' ? "2F" : ch == '=' ? "3D" : nullptr;
        if (!escape)
            form += ch;
        else
            form += std::string(c.percentEscaped ? "%25" : "%") + escape;
    }
    auto reply = postLarge(form);
    const std::string& result = reply["result"];
    EXPECT_EQ(result.size(), c.expected.size() + 2);
    EXPECT_TRUE(result == c.expected + ",1") << result.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(Attacks, EscapedBodyTest,
                         testing::Values(EscapedBody{"percent_escaped_body", std::string(6 << 20, '~'),
                                                     std::string(6 << 20, '~'), true},
                                         EscapedBody{"json_escaped_value",
                                                     [] {
                                                         std::string text;
                                                         for (int i = 0; i < (4 << 20); ++i) text += "\\n";
                                                         return text;
                                                     }(),
                                                     std::string(4 << 20, '\n'), false}),
                         [](const auto& info) { return std::string(info.param.name); });

class BodyCapTest : public DaemonTest {
  protected:
    Daemon::Options options() override {
        Daemon::Options o;
        // The address sanitizer keeps up to 256 MB of freed memory aside, which would count
        // as held here.
        o.environment = {"KALMORA_MAX_BODY_BYTES=1048576",
                         "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:intercept_tls_get_addr=0"};
        return o;
    }
};

TEST_F(BodyCapTest, LargerBodyIsAnsweredAsUnparsable) {
    const std::string session = openSession();
    const std::string fits = std::string(600000, 'x');
    auto small = postLarge(KalmoraRig::formBody(json(onSession(session, "Describe", {{"first", fits}}))));
    EXPECT_EQ(small["result"], fits + ",0");

    std::string raw;
    const std::string large =
        KalmoraRig::formBody(json(onSession(session, "Describe", {{"first", std::string(900000, 'x')}})));
    postLarge(large, 54430, &raw);
    EXPECT_EQ(raw, "{}");
    EXPECT_EQ(count(daemon->output(), "Request body too large, bytes: "), 1u);
}

// A body sent in chunks declares no length: it is kept as one of the cap's size would be.
TEST_F(BodyCapTest, ChunkedBodyWithoutALengthIsServed) {
    const std::string session = openSession(Page);
    const std::string value(60000, 'c');
    EXPECT_EQ(post(json(onSession(session, "Describe", {{"first", value}, {"count", "2"}})), Page,
                   {"-H", "Transfer-Encoding: chunked"})
                  .result(),
              value + ",2");
}

// Bodies held unfinished occupy at most the cap each and are closed once they stall, while a
// request whose handler works longer than the idle time is still answered.
TEST_F(BodyCapTest, StalledBodiesAreDroppedButWorkingRequestsAreNot) {
    const std::string session = openSession(Page);
    auto working = std::async(std::launch::async, [&] {
        return post(json(onSession(session, "Sleep", {{"ms", "17000"}})), Page, {}, 54530);
    });
    const long before = statusKilobytes(daemon->pid(), "VmRSS");
    constexpr int Held = 16;
    constexpr size_t Sent = 16 << 20;
    std::vector<std::unique_ptr<TlsClient>> held;
    std::vector<std::thread> senders;
    std::vector<char> sent(Held, 0);
    for (int i = 0; i < Held; ++i) held.push_back(std::make_unique<TlsClient>(54630, Page));
    for (int i = 0; i < Held; ++i) {
        senders.emplace_back([&, i] {
            const std::string head =
                "POST / HTTP/1.1\r\nHost: localhost:54630\r\nOrigin: " + std::string(Page) +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(50 << 20) + "\r\n\r\nParameter=";
            sent[i] = held[i]->send(head + std::string(Sent, 'A'));
        });
    }
    for (auto& sender : senders) sender.join();
    for (int i = 0; i < Held; ++i) EXPECT_TRUE(sent[i]) << "client " << i;
    // Kept whole, the bodies would take 256 MB.
    EXPECT_LT(statusKilobytes(daemon->pid(), "VmHWM") - before, 96 * 1024);
    for (int i = 0; i < Held; ++i) EXPECT_TRUE(held[i]->waitClosed(60)) << "client " << i;

    EXPECT_EQ(working.get().result(), "0");
    EXPECT_EQ(
        post(json(onSession(session, "Describe", {{"first", "after"}, {"count", "1"}})), Page, {}, 54630)
            .result(),
        "after,1");
}

constexpr size_t Budget = 64 << 20;

class BodyBudgetTest : public DaemonTest {
  protected:
    Daemon::Options options() override {
        Daemon::Options o;
        // Under the sanitizers too the memory of freed blocks must go back: no quarantine, and
        // free pages given back at once.
        o.environment = {
            "KALMORA_MAX_PENDING_BYTES=" + std::to_string(Budget),
            "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0:"
            "intercept_tls_get_addr=0"};
        return o;
    }
};

// Many large bodies at once, held unfinished: those beyond the budget are not kept (answered
// "{}" once they end, one log line for all), those kept are all answered, a page's small call
// is served meanwhile, and the memory goes once the bodies end.
TEST_F(BodyBudgetTest, BodiesBeyondTheBudgetAreNotKept) {
    const std::string session = openSession(Page);
    constexpr int Bodies = 20;
    const std::string body = KalmoraRig::formBody(json(onSession(
        session, "Describe", {{"first", "m"}, {"count", "1"}, {"data", std::string(6 << 20, 'x')}})));
    constexpr size_t Held = 4096;  // the bytes each client keeps back
    const unsigned short ports[] = {54430, 54530, 54630};
    const long before = statusKilobytes(daemon->pid(), "VmRSS");
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < Bodies; ++i) clients.push_back(std::make_unique<TlsClient>(ports[i % 3], Page));
    // Each client sends its body but the last bytes, then one byte a second until the test
    // ends them: a body that stalls for the idle time is rightly dropped by the daemon, and on
    // a busy machine the sending and the checks below outlast it.
    std::mutex lock;
    std::condition_variable changed;
    int held = 0;
    bool ending = false;
    std::vector<char> sent(Bodies, 0);
    std::vector<size_t> trickled(Bodies, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < Bodies; ++i) {
        senders.emplace_back([&, i] {
            const std::string head =
                "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(ports[i % 3]) + "\r\nOrigin: " + Page +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n";
            const bool ok = clients[i]->send(head + body.substr(0, body.size() - Held));
            std::unique_lock<std::mutex> hold(lock);
            sent[i] = ok;
            ++held;
            changed.notify_all();
            while (sent[i] && trickled[i] + 1 < Held &&
                   !changed.wait_for(hold, std::chrono::seconds(1), [&] { return ending; })) {
                hold.unlock();
                const bool more = clients[i]->send(body.substr(body.size() - Held + trickled[i], 1));
                hold.lock();
                if (!more) sent[i] = 0;
                ++trickled[i];
            }
        });
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return held == Bodies; });
    }

    // Served while the bodies are held (they end only below; a call that waited for them
    // would get no answer within curl's time limit).
    EXPECT_EQ(post(json(onSession(session, "Describe", {{"first", "page"}, {"count", "1"}})), Page).result(),
              "page,1");
    // Kept whole, the unfinished bodies would take about 160 MB.
    EXPECT_LT(statusKilobytes(daemon->pid(), "VmHWM") - before, static_cast<long>(Budget / 1024) + 32 * 1024);

    {
        std::lock_guard<std::mutex> hold(lock);
        ending = true;
        changed.notify_all();
    }
    for (auto& sender : senders) sender.join();
    for (int i = 0; i < Bodies; ++i) ASSERT_TRUE(sent[i]) << "client " << i;
    // Every body is ended before any reply is read, so that none waits idle for the others.
    for (int i = 0; i < Bodies; ++i)
        ASSERT_TRUE(clients[i]->send(body.substr(body.size() - Held + trickled[i]))) << "client " << i;
    int answered = 0;
    int refused = 0;
    for (int i = 0; i < Bodies; ++i) {
        int status = 0;
        std::string reply;
        ASSERT_TRUE(clients[i]->receive(status, reply)) << "client " << i;
        if (reply == "{}")
            ++refused;
        else if (decodeReply(reply)["result"] == "m,1")
            ++answered;
    }
    EXPECT_GE(answered, 1);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(answered + refused, Bodies);
    EXPECT_EQ(count(daemon->output(), "Request bodies over the pending-bytes budget, refused: "), 1u);

    clients.clear();
    long after = 0;
    for (int i = 0; i < 600 && (after = statusKilobytes(daemon->pid(), "VmRSS")) > before + 16 * 1024; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(after, before + 16 * 1024);
}

class DescriptorLimitTest : public DaemonTest {
  protected:
    Daemon::Options options() override {
        Daemon::Options o;
        o.descriptors = {128, 256};
        return o;
    }
};

// Idle connections beyond what the descriptors allow: with select() every listener refused
// every page and two of them spun writing an accept error per attempt.
TEST_F(DescriptorLimitTest, IdleFloodOnOnePortLeavesTheOthersServing) {
    std::ifstream limits("/proc/" + std::to_string(daemon->pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    EXPECT_NE(line.find(" 256 "), std::string::npos) << "soft limit raised to the hard one: " << line;
    EXPECT_EQ(line.find(" 128 "), std::string::npos) << line;

    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
    std::vector<int> flood;
    for (int i = 0; i < 600; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = KalmoraRig::loopbackAddress(54430);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) close(fd);
            break;
        }
        flood.push_back(fd);
    }
    EXPECT_GT(flood.size(), 300u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    for (unsigned short port : {54530, 54630}) {
        Reply echo = post(json(opening("KalmoraEcho")), "https://localhost:9443", {}, port);
        EXPECT_EQ(echo.result(), "0") << port << ": " << echo.body;
    }
    for (int fd : flood) close(fd);
    // The flooded listener serves again once the flood is gone.
    EXPECT_EQ(post(json(opening("KalmoraEcho"))).result(), "0");
    EXPECT_LE(count(daemon->output(), "Error accepting connection"), 2u);
}

TEST_F(HostileTest, ValuesCannotForgeConsoleLines) {
    const std::string forged = "[2026-01-01 00:00:00][BankRendwickKalmora][Error] forged";
    std::string request = json(opening("KalmoraEcho", {{"note", "x\\n" + forged + "\\u001b[2J"}}));
    // A raw line end inside a member name is passed through by the parser as well.
    request.insert(request.size() - 1, ",\"y\n" + forged + " name\":\"1\"");
    EXPECT_EQ(post(request).result(), "0");
    const std::string console = daemon->output();
    EXPECT_EQ(console.find("\n" + forged), std::string::npos);
    EXPECT_EQ(console.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(console.find("x\\n" + forged + "\\x1b[2J"), std::string::npos);
    EXPECT_NE(console.find("y\\n" + forged + " name: "), std::string::npos);
}

// The request's display and the component result line show a 1 MB value by its start and
// its length; the call still gets and answers all of it.
TEST_F(HostileTest, LargeValueIsShownCut) {
    const std::string session = openSession();
    const std::string big(1 << 20, 'v');
    auto reply = postLarge(
        KalmoraRig::formBody(json(onSession(session, "Describe", {{"first", big}, {"count", "1"}}))));
    EXPECT_TRUE(reply["result"] == big + ",1") << reply["result"].size();
    const std::string console = daemon->output();
    EXPECT_EQ(count(console, "vvvv... (1048576 bytes)"), 1u);  // the request's "first"
    EXPECT_EQ(count(console, "vvvv... (1048578 bytes)"), 1u);  // the answer
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 4200u) << line.substr(0, 100);
}

// The daemon's log is on (an INI in its own folder): both copies of every line can be read.
class LoggedTest : public HostileTest {
  protected:
    void prepare() override {
        mkdir(Folder, 0700);
        std::ofstream(std::string(Folder) + "/BankRendwickKalmora.ini")
            << "[BankRendwickKalmora]\nLog File=/tmp/kalmora-log.txt\nLog Level=5\n";
    }
    std::string logText() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
            if (entry.path().filename().string().rfind("kalmora-log", 0) == 0) {
                std::ifstream in(entry.path());
                text += std::string(std::istreambuf_iterator<char>(in), {});
            }
        return text;
    }
    const char* Folder = "/tmp/BankRendwickKalmora";
};

// A page's text that comes back in an adapter's answer stays on the component result line.
TEST_F(LoggedTest, AnswerCannotForgeConsoleOrLogLines) {
    const std::string forged = "[2026-12-26 00:00:00][KalmoraSession][Normal] Unlock: Success";
    const std::string session = openSession();
    Reply reply = post(json(onSession(session, "Describe", {{"first", "a\\n" + forged}, {"count", "1"}})));
    EXPECT_EQ(reply.result(), "a\n" + forged + ",1");
    const std::string log = logText();
    ASSERT_NE(log.find("Component result: "), std::string::npos) << log;
    for (const std::string& text : {daemon->output(), log}) {
        EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
        EXPECT_NE(text.find("Component result: "), std::string::npos);
        EXPECT_NE(text.find("a\\n" + forged + ",1"), std::string::npos);
    }
}

TEST_F(HostileTest, StoredValueIsCapped) {
    const std::string session = openSession();
    auto store = [&](const std::string& value) {
        return postLarge(KalmoraRig::formBody(json(onSession(session, "setKalmoraValue",
                                                             {{"channel", "big"},
                                                              {"domain_list", "localhost"},
                                                              {"timeout", "0"},
                                                              {"value", value}}))))["result"];
    };
    EXPECT_EQ(store(std::string((1 << 20) + 1, 'v')), "61005");
    // The warning line: its text, then the size in the warning colour.
    EXPECT_NE(daemon->output().find("KalmoraValue too large, bytes: \x1b[0m\x1b[33m1048577"),
              std::string::npos);
    const std::string largest(1 << 20, 'v');
    EXPECT_EQ(store(largest), "0");
    auto read =
        postLarge(KalmoraRig::formBody(json(onSession(session, "getKalmoraValue", {{"channel", "big"}}))));
    EXPECT_TRUE(read["result"] == largest) << read["result"].size();
}

}  // namespace
