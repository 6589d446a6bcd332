// HTTPS front end of the running daemon, seen by curl and openssl s_client: listeners, the
// peer's user, TLS versions, Host rules, preflight and methods, the origin rule, the reply
// format and the stop signals.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "DaemonTest.h"
#include "RigProcess.h"

using KalmoraRig::curl;
using KalmoraRig::post;
using KalmoraRig::run;

namespace {

const std::string Echo = json(opening("KalmoraEcho"));

class FrontEndTest : public DaemonTest {};

TEST_F(FrontEndTest, ListensOnThreeLoopbackPortsForBothFamilies) {
    for (unsigned short port : {54430, 54530, 54630}) {
        for (const char* address : {"127.0.0.1", "::1"}) {
            std::string resolve = "localhost:" + std::to_string(port) + ":" + address;
            Reply reply = post(Echo, "https://localhost:8443", {"--resolve", resolve}, port);
            EXPECT_EQ(reply.result(), "0") << address << " " << port << " " << reply.body;
        }
    }
    // The numbers written in the port setting are not served.
    EXPECT_EQ(post(Echo, "https://localhost:8443", {}, 56430).curl, 7);
    // Another loopback address as the peer is refused at the accept.
    EXPECT_EQ(post(Echo, "https://localhost:8443", {"--interface", "127.0.0.2"}).curl, 35);
    EXPECT_NE(daemon->output().find("Illegal connection ip: "), std::string::npos);
}

// A request from a program of another local user, whose curl runs as nobody.
std::map<std::string, std::string> postAsNobody(const std::string& request, const std::string& resolve) {
    KalmoraRig::Command sent =
        run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-sk", "--max-time", "30",
             "--resolve", resolve, "-H", "Origin: https://localhost:8443", "--data-binary",
             KalmoraRig::formBody(request), "https://localhost:54430/"});
    return KalmoraRig::decodeReply(sent.out);
}

TEST_F(FrontEndTest, AnotherUsersProgramGetsNoSessionAndNoData) {
    const std::string own = openSession();
    const Members secret{{"first", "data of the daemon's user"}, {"count", "1"}};
    const std::map<std::string, std::string> refused{{"result", "61012"}};
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const std::string resolve = std::string("localhost:54430:") + address;
        EXPECT_EQ(postAsNobody(Echo, resolve), refused);
        EXPECT_EQ(postAsNobody(json(onSession(own, "Describe", secret)), resolve), refused);
        // The daemon's own user on the same listener is served.
        EXPECT_EQ(
            post(json(onSession(own, "Describe", secret)), "https://localhost:8443", {"--resolve", resolve})
                .result(),
            "data of the daemon's user,1");
    }
    size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp/BankRendwickKalmora"))
        copies += entry.path().extension() == ".so";
    EXPECT_EQ(copies, 1u);
    // Four refused connections, one line with the user's id: the rest fall in its interval.
    const std::string console = daemon->output();
    const std::string line = "Connection of another user refused, uid: \x1b[0m\x1b[33m65534\x1b[0m\n";
    EXPECT_NE(console.find(line), std::string::npos) << console;
    EXPECT_EQ(console.find("refused, uid: "), console.rfind("refused, uid: "));
}

// A listener with few connection slots (32 each with these descriptors).
class FewSlotsTest : public FrontEndTest {
  protected:
    Daemon::Options options() override {
        Daemon::Options o;
        o.descriptors = {128, 256};
        return o;
    }
};

// Another user's program opens connections one after the other, sends a keep-alive request on
// each and holds them all; it prints how many were answered with the refusal, then waits for
// its standard input to close.
constexpr const char* HoldingClient = R"(
import socket, ssl, sys
count, body = int(sys.argv[1]), sys.argv[2]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
request = ("POST / HTTP/1.1\r\nHost: localhost:54430\r\nOrigin: https://localhost:8443\r\n"
           "Connection: keep-alive\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: %d\r\n\r\n%s" % (len(body), body)).encode()
held, refused = [], 0
for i in range(count):
    try:
        tls = context.wrap_socket(socket.create_connection(("127.0.0.1", 54430), timeout=5))
        held.append(tls)
        tls.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += tls.recv(65536)
        head, rest = answer.split(b"\r\n\r\n", 1)
        length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
        while len(rest) < length:
            rest += tls.recv(65536)
        refused += b'"result": "NjEwMTI="' in rest
    except (OSError, IndexError, ValueError):
        pass
print("refused %d" % refused, flush=True)
sys.stdin.read()
)";

// Refused connections are closed after their answer: a crowd of them held by another user takes
// no slot, and the user's own pages are still served on the same listener.
TEST_F(FewSlotsTest, AnotherUsersHeldConnectionsTakeNoSlot) {
    int output[2];
    int input[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    // The program's standard input is the read end of a pipe, handed on as descriptor 3; the
    // system's interpreter, which the other user can run.
    KalmoraRig::ChildSetup setup;
    setup.out = output[1];
    setup.extra = input[0];
    pid_t holder = KalmoraRig::spawnTied(
        {"sh", "-c", "exec \"$@\" 0<&3 3<&-", "sh", "setpriv", "--reuid=65534", "--regid=65534",
         "--clear-groups", "/usr/bin/python3", "-c", HoldingClient, "100", KalmoraRig::formBody(Echo)},
        setup);
    close(output[1]);
    close(input[0]);
    ASSERT_GT(holder, 0);
    std::string line;
    for (char c; line.find('\n') == std::string::npos && read(output[0], &c, 1) == 1;) line += c;
    EXPECT_EQ(line, "refused 100\n");
    // The hundred are still held open by their program while the user's page is served.
    Reply own = post(Echo, "https://localhost:8443", {"--max-time", "5"});
    EXPECT_EQ(own.result(), "0") << own.body;
    close(input[1]);
    std::string rest;
    EXPECT_EQ(KalmoraRig::collectChild(holder, output[0], rest), 0) << rest;
    close(output[0]);
}

TEST_F(FrontEndTest, ServesOnlyTls12And13) {
    struct Case {
        const char* version;
        const char* max;
        bool served;
    };
    for (const Case& c : {Case{"--tlsv1.0", "1.0", false}, Case{"--tlsv1.1", "1.1", false},
                          Case{"--tlsv1.2", "1.2", true}, Case{"--tlsv1.3", "1.3", true}}) {
        Reply reply = post(Echo, "https://localhost:8443", {c.version, "--tls-max", c.max});
        if (c.served)
            EXPECT_EQ(reply.result(), "0") << c.max;
        else
            EXPECT_EQ(reply.curl, 35) << c.max;
    }
    // The same seen by OpenSSL's client: a handshake below 1.2 fails, 1.2 completes.
    auto handshake = [](const char* option) {
        return run({"sh", "-c",
                    std::string("echo | openssl s_client -connect 127.0.0.1:54430 ") + option +
                        " >/dev/null 2>&1 && echo ok || echo refused"})
            .out;
    };
    EXPECT_EQ(handshake("-tls1_1 -cipher DEFAULT@SECLEVEL=0"), "refused\n");
    EXPECT_EQ(handshake("-tls1_2"), "ok\n");
}

TEST_F(FrontEndTest, HostMustNameTheLoopbackWithAPort) {
    struct Case {
        const char* host;
        const char* result;
    };
    for (const Case& c :
         {Case{"localhost:54430", "0"}, Case{"127.0.0.1:54430", "0"}, Case{"localhost", "61904"},
          Case{"[::1]:54430", "61904"}, Case{"localhost.example.com:54430", "61904"},
          Case{"bank.example.com:54430", "61904"}}) {
        Reply reply = post(Echo, "https://localhost:8443", {"-H", std::string("Host: ") + c.host});
        EXPECT_EQ(reply.status, 200) << c.host;
        EXPECT_EQ(reply.result(), c.result) << c.host;
    }
}

TEST_F(FrontEndTest, PreflightNeedsBothRequestHeaders) {
    Reply preflight =
        curl({"-X", "OPTIONS", "-H", "Origin: https://bank.example", "-H",
              "Access-Control-Request-Method: POST", "-H", "Access-Control-Request-Private-Network: true"});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.headers["access-control-allow-methods"], "POST");
    EXPECT_EQ(preflight.headers["access-control-allow-private-network"], "true");
    EXPECT_EQ(preflight.headers["access-control-max-age"], "30");
    EXPECT_EQ(preflight.headers["access-control-allow-origin"], "https://bank.example");
    EXPECT_EQ(preflight.headers.count("x-xss-protection"), 0u);

    // Every other method, and a preflight that lacks a header, gets the connection closed.
    const std::vector<std::vector<std::string>> closed{
        {"-X", "OPTIONS", "-H", "Access-Control-Request-Method: POST"},
        {"-X", "OPTIONS", "-H", "Access-Control-Request-Method: post", "-H",
         "Access-Control-Request-Private-Network: true"},
        {"-X", "GET"},
        {"-X", "PUT", "--data-binary", KalmoraRig::formBody(Echo)},
    };
    for (const auto& arguments : closed)
        EXPECT_EQ(curl(arguments).curl, 52) << arguments[1] << " " << arguments[3];
}

TEST_F(FrontEndTest, OriginComesFromOriginHeaderOrElseReferer) {
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        const char* allowOrigin;  // nullptr: no header expected
        const char* result;
    };
    const std::vector<Case> cases{
        {"origin header", {"-H", "Origin: https://localhost:8443"}, "https://localhost:8443", "0"},
        {"null origin, referer",
         {"-H", "Origin: null", "-H", "Referer: https://localhost:8443/bank/page.html"},
         "https://localhost:8443",
         "0"},
        {"empty origin, referer",
         {"-H", "Origin;", "-H", "Referer: https://localhost:9/x"},
         "https://localhost:9",
         "0"},
        {"null origin, no referer", {"-H", "Origin: null"}, nullptr, "61012"},
        {"null origin, referer without slash",
         {"-H", "Origin: null", "-H", "Referer: localhost"},
         nullptr,
         "61012"},
        // Without an Origin header the placeholder "(null)" stays, which no adapter accepts.
        {"no origin header", {"-H", "Referer: https://localhost:8443/page"}, nullptr, "61908"},
    };
    for (const Case& c : cases) {
        Reply reply = post(Echo, "", c.headers);
        EXPECT_EQ(reply.result(), c.result) << c.name;
        if (c.allowOrigin)
            EXPECT_EQ(reply.headers["access-control-allow-origin"], c.allowOrigin) << c.name;
        else
            EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u) << c.name;
    }
}

TEST_F(FrontEndTest, RepliesJsonWithBase64Values) {
    Reply reply = post(Echo, "https://localhost:8443", {"-H", "Connection: keep-alive"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(reply.headers["x-xss-protection"], "1; mode=block");
    EXPECT_EQ(reply.headers["keep-alive"], "timeout=15, max=100");
    EXPECT_EQ(reply.json["ServerVersion"], "1.3.23.1214");
    EXPECT_NE(reply.body.find("\"result\": \"MA==\""), std::string::npos) << reply.body;
    EXPECT_EQ(post(Echo).headers.count("keep-alive"), 0u);

    // Bodies that decode to no JSON object answer the empty object.
    for (const char* body : {"Parameter=%21%21%21", "Parameter=", "Other=abc"}) {
        Reply empty = curl({"-H", "Origin: https://localhost:8443", "--data-binary", body});
        EXPECT_EQ(empty.status, 200) << body;
        EXPECT_EQ(empty.body, "{}") << body;
    }
    // A body that is not form data closes the connection; a multipart form is read as well.
    EXPECT_EQ(curl({"-H", "Content-Type: application/json", "--data-binary", Echo}).curl, 52);
    Reply multipart =
        curl({"-H", "Origin: https://localhost:8443", "-F", "Parameter=" + KalmoraRig::base64(Echo)});
    EXPECT_EQ(multipart.status, 200);
    EXPECT_EQ(multipart.json["ServerVersion"], "1.3.23.1214") << multipart.body;
}

TEST_F(FrontEndTest, JoinsAParameterThatArrivesInPieces) {
    // Far beyond the post processor's buffer, so the value reaches the daemon in pieces.
    std::string data(30000, 'k');
    data.replace(0, 5, "start");
    data.replace(data.size() - 3, 3, "end");
    Reply reply = post(json(opening("Describe", {{"first", data}, {"count", "7"}})));
    EXPECT_EQ(reply.result(), data + ",7");
}

TEST_F(FrontEndTest, WorksInItsOwnFolderAndIgnoresSigpipe) {
    std::string proc = "/proc/" + std::to_string(daemon->pid());
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd").string(), daemon->folder());
    std::ifstream status(proc + "/status");
    unsigned long long ignored = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_TRUE(ignored & (1ull << (SIGPIPE - 1)));
}

// A service manager's stop, an interrupt and a hang-up (closed terminal, logout) take the same
// orderly stop.
TEST_F(FrontEndTest, EndsCleanlyOnSigtermOrSighupAndReleasesSessions) {
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        if (!daemon->running()) {
            ASSERT_TRUE(daemon->start());
        }
        std::string session = openSession();
        ASSERT_FALSE(session.empty());
        EXPECT_FALSE(std::filesystem::is_empty("/tmp/BankRendwickKalmora"));
        kill(daemon->pid(), signal);
        EXPECT_EQ(daemon->waitExit(20), 0) << "ended by signal " << daemon->exitSignal();
        EXPECT_TRUE(std::filesystem::is_empty("/tmp/BankRendwickKalmora"));
    }
    EXPECT_NE(daemon->output().find("Releasing port: "), std::string::npos);
}

// Start-up failures end the program with the status that tells the monitor why.
TEST(DaemonStartTest, ExitStatusTellsTheMissingPart) {
    std::string why;
    if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << why;
    struct Case {
        const char* removed;
        int status;
    };
    for (const Case& c : {Case{"data.dat", 2}, Case{"data.key", 1}}) {
        Daemon::Options options;
        options.start = false;
        Daemon installed(options);
        std::filesystem::remove(installed.folder() + "/" + c.removed);
        EXPECT_FALSE(installed.start()) << c.removed;
        EXPECT_EQ(installed.waitExit(5), c.status) << c.removed << installed.output();
    }
    // With every port taken no listener starts.
    Daemon first;
    ASSERT_TRUE(first.running());
    Daemon::Options options;
    options.start = false;
    Daemon second(options);
    second.start();
    EXPECT_EQ(second.waitExit(5), 1) << second.output();
}

}  // namespace
