/* OCSP requests, responses and the check against real responders on loopback:
 * `openssl ocsp` signing as the issuer, a delegated responder, an unauthorised
 * and a foreign signer; a silent listener, an HTTP error page, an answer cut
 * short, and `openssl s_server` for TLS with the right and a wrong name. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "KvCryptBuild.h"
#include "KvCryptCert.h"
#include "KvCryptOCSP.h"
#include "KvCryptStore.h"
#include "KvCryptString.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

void make(const TempDir& dir, const std::string& args) {
    if (!openssl(dir, args)) throw std::runtime_error("openssl " + args);
}

/* Leaves, their serials and how the index lists them ("" valid, null not listed). */
struct LeafRow {
    const char* name;
    const char* serial;
    const char* revocation;
    int code;
};
constexpr LeafRow kLeaves[] = {
    {"good", "1001", "", 0},
    {"noreason", "1002", "200101000000Z", 5020},
    {"unspecified", "1003", "200101000000Z,unspecified", 5020},
    {"keycompromise", "1004", "200101000000Z,keyCompromise", 5021},
    {"cacompromise", "1005", "200101000000Z,CACompromise", 5022},
    {"affiliation", "1006", "200101000000Z,affiliationChanged", 5023},
    {"superseded", "1007", "200101000000Z,superseded", 5024},
    {"cessation", "1008", "200101000000Z,cessationOfOperation", 5025},
    {"hold", "1009", "200101000000Z,certificateHold,holdInstructionReject", 5026},
    {"remove", "100A", "200101000000Z,removeFromCRL", 5028},
    {"unknown", "100B", nullptr, 5416},
};

/* A CA with leaves, a delegated responder (OCSP signing), a plain leaf that
 * signs without authority and a foreign self-signed signer. Made once. */
TempDir& pki() {
    static TempDir* dir = [] {
        auto* d = new TempDir;
        const std::string ext =
            "[leaf]\nbasicConstraints=CA:FALSE\n[ocsp]\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=OCSPSigning\n[ca]\nbasicConstraints=critical,CA:TRUE\n"
            "keyUsage=critical,keyCertSign,cRLSign\n[server]\nsubjectAltName=DNS:localhost\n"
            "[other]\nsubjectAltName=DNS:other.example\n";
        writeFile(d->file("ext.cnf"), ext);
        const std::string ec = "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
        make(*d, ec + "ca.key");
        make(*d,
             "req -x509 -new -key ca.key -subj /CN=OCSP\\ Test\\ CA -days 30 -extensions ca -config ext.cnf "
             "-out ca.pem");
        auto issue = [&](const std::string& name, const std::string& serial, const std::string& section) {
            make(*d, ec + name + ".key");
            make(*d, "req -new -key " + name + ".key -subj /CN=" + name + " -out " + name + ".csr");
            make(*d, "x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial 0x" + serial +
                         " -days 30 -extfile ext.cnf -extensions " + section + " -out " + name + ".pem");
        };
        std::string index;
        for (const LeafRow& row : kLeaves) {
            issue(row.name, row.serial, "leaf");
            if (!row.revocation) continue;
            index += std::string(*row.revocation ? "R" : "V") + "\t491231235959Z\t" + row.revocation + "\t" +
                     row.serial + "\tunknown\t/CN=" + row.name + "\n";
        }
        writeFile(d->file("index.txt"), index);
        issue("responder", "2001", "ocsp");
        issue("plain", "2002", "leaf");
        issue("server", "2003", "server");
        issue("otherhost", "2004", "other");
        make(*d, ec + "rogue.key");
        make(*d, "req -x509 -new -key rogue.key -subj /CN=OCSP\\ Test\\ CA -days 30 -out rogue.pem");
        return d;
    }();
    return *dir;
}

/* A child process (openssl as a server) whose first "ACCEPT host:port" line
 * names the free port it bound. */
class Server {
  public:
    explicit Server(const std::string& command) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execl("/bin/sh", "sh", "-c", ("exec " + command + " 2>/dev/null").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.rfind("ACCEPT", 0) == 0) break;
            line.clear();
        }
        out_ = fds[0];
        const std::size_t colon = line.rfind(':');
        port_ = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
        if (port_ == 0) throw std::runtime_error("no port from " + command);
    }
    ~Server() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(out_);
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

std::string responderCommand(const std::string& signer) {
    const TempDir& d = pki();
    return "openssl ocsp -index " + quoted(d.file("index.txt")) + " -port 0 -CA " + quoted(d.file("ca.pem")) +
           " -rsigner " + quoted(d.file(signer + ".pem")) + " -rkey " + quoted(d.file(signer + ".key")) +
           " -ndays 1";
}

std::string urlOf(int port, const std::string& scheme = "http://127.0.0.1") {
    return scheme + ":" + std::to_string(port) + "/";
}

using Answer = std::function<std::string(const std::string& request)>;

Answer fixed(const std::string& bytes) {
    return [bytes](const std::string&) { return bytes; };
}

/* A listener of our own on a free loopback port, plain or TLS, that reads
 * each request whole and sends the answer made for it, or never accepts. */
class FakeResponder {
  public:
    explicit FakeResponder(Answer answer, bool accept = true, const std::string& tlsName = "")
        : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(address.sin_port);
        if (!tlsName.empty()) {
            tls_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_file(tls_, pki().file(tlsName + ".pem").c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(tls_, pki().file(tlsName + ".key").c_str(), SSL_FILETYPE_PEM);
        }
        if (accept) thread_ = std::thread([this] { serve(); });
    }
    ~FakeResponder() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
        SSL_CTX_free(tls_);
    }
    int port() const { return port_; }
    int fd() const { return fd_; }
    std::atomic<int> requests{0};

  private:
    void serve() {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            SSL* ssl = nullptr;
            if (tls_) {
                ssl = SSL_new(tls_);
                SSL_set_fd(ssl, client);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    close(client);
                    continue;
                }
            }
            std::string got;
            char buffer[4096];
            for (;;) {
                const long n =
                    ssl ? SSL_read(ssl, buffer, sizeof buffer) : recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
                const std::size_t end = got.find("\r\n\r\n");
                const std::size_t lengthAt = got.find("Content-Length: ");
                if (end != std::string::npos && lengthAt != std::string::npos &&
                    got.size() >= end + 4 + std::stoul(got.substr(lengthAt + 16)))
                    break;
            }
            const std::size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) ++requests;
            const std::string answer = answer_(end == std::string::npos ? "" : got.substr(end + 4));
            if (ssl) {
                if (!answer.empty()) SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                SSL_shutdown(ssl);
                SSL_free(ssl);
            } else {
                send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            close(client);
        }
    }
    Answer answer_;
    int fd_ = -1;
    int port_ = 0;
    SSL_CTX* tls_ = nullptr;
    std::thread thread_;
};

/* Answers a request as `openssl ocsp` signing for the CA would. */
std::string caAnswer(const std::string& request) {
    const TempDir& d = pki();
    writeFile(d.file("tls.req"), request);
    if (!openssl(d,
                 "ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin tls.req -ndays 1 "
                 "-respout tls.rsp"))
        return "";
    const Bytes der = readFile(d.file("tls.rsp"));
    return "HTTP/1.0 200 OK\r\n\r\n" + std::string(der.begin(), der.end());
}

class Ocsp : public ::testing::Test {
  protected:
    void SetUp() override {
        const TempDir& d = pki();
        KvXCryptHandle* s = nullptr;
        ASSERT_EQ(KvXCrypt_LoadStore(&s, readText(d.file("ca.pem")).c_str(), nullptr), 0);
        store.reset(s);
    }
    Handle cert(const std::string& name) { return load(1, pki().file(name + ".pem")); }
    int check(const std::string& leaf, const std::string& url, KvXCryptHandle* responder = nullptr,
              int timeout = 5000, KvXCryptBlob* base64 = nullptr) {
        Handle subject = cert(leaf);
        return KvXCrypt_OCSPVerifyCert(nullptr, nullptr, subject.get(), store.get(), responder, url.c_str(),
                                       timeout, 0, base64);
    }
    Handle store;
};

TEST_F(Ocsp, IssuerSignedAnswersForEveryStatus) {
    Server responder(responderCommand("ca"));
    for (const LeafRow& row : kLeaves)
        EXPECT_EQ(check(row.name, urlOf(responder.port())), row.code) << row.name;
}

TEST_F(Ocsp, OnlyAuthorisedSignersAreBelieved) {
    Server delegated(responderCommand("responder"));
    EXPECT_EQ(check("good", urlOf(delegated.port())), 0);
    EXPECT_EQ(check("keycompromise", urlOf(delegated.port())), 5021);
    // A leaf of the same CA without OCSP signing, and a foreign key under the
    // CA's very name: both carry their certificate, neither may answer.
    Server plain(responderCommand("plain"));
    EXPECT_EQ(check("good", urlOf(plain.port())), 5061);
    Server rogue(responderCommand("rogue"));
    EXPECT_EQ(check("good", urlOf(rogue.port())), 5061);
    // A responder certificate the caller names is the one that counts.
    Handle ca = cert("ca"), plainCert = cert("plain");
    EXPECT_EQ(check("good", urlOf(plain.port()), plainCert.get()), 0);
    EXPECT_EQ(check("good", urlOf(delegated.port()), ca.get()), 5061);
    // byName responder id that is not the given certificate's subject.
    Handle responderCert = cert("responder");
    EXPECT_EQ(check("good", urlOf(plain.port()), responderCert.get()), 5061);
}

TEST_F(Ocsp, TransportFailures) {
    using clock = std::chrono::steady_clock;
    {
        FakeResponder silent(fixed(""), false);
        const auto start = clock::now();
        EXPECT_EQ(check("good", urlOf(silent.port()), nullptr, 1500), 5510);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
        EXPECT_GE(waited, 1400);
        EXPECT_LT(waited, 5000);
    }
    FakeResponder errorPage(
        fixed("HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\n<html>no</html>"));
    EXPECT_EQ(check("good", urlOf(errorPage.port())), 5414);
    EXPECT_EQ(errorPage.requests, 1);
    FakeResponder flood(fixed("HTTP/1.0 200 OK\r\n\r\n" + std::string(2 << 20, 'x')));
    EXPECT_EQ(check("good", urlOf(flood.port())), 5504);  // no answer is that long
    FakeResponder nothing(fixed(""));
    EXPECT_EQ(check("good", urlOf(nothing.port())), 5001);
    FakeResponder noHeaderEnd(fixed("HTTP/1.0 200 OK\r\nContent-Type: x\r\n"));
    EXPECT_EQ(check("good", urlOf(noHeaderEnd.port())), 5001);
    int closedPort = 0;
    {
        FakeResponder gone(fixed(""), false);
        closedPort = gone.port();
    }
    EXPECT_EQ(check("good", urlOf(closedPort)), 5001);
    EXPECT_EQ(check("good", "http://no-such-host.invalid/"), 5001);
    {
        // A peer that hangs up at once: writes into the dead connection must
        // come back as codes, never as SIGPIPE (which would end this process).
        FakeResponder slammer(fixed(""), false);
        std::thread closer([&] {
            for (int i = 0; i < 6; ++i) {
                const int client = accept(slammer.fd(), nullptr, nullptr);
                if (client < 0) return;
                struct linger reset = {1, 0};
                setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(client);
            }
        });
        for (const char* scheme : {"http://127.0.0.1", "https://127.0.0.1", "http://127.0.0.1"}) {
            const int rc = check("good", urlOf(slammer.port(), scheme));
            EXPECT_TRUE(rc == 5001 || rc == 5503 || rc == 5504) << scheme << " " << rc;
        }
        shutdown(slammer.fd(), SHUT_RDWR);
        closer.join();
    }
    EXPECT_EQ(check("good", ""), 5005);
}

TEST_F(Ocsp, ResponseWithoutOurNonceIsRefused) {
    const TempDir& d = pki();
    // A correct, signed answer for the certificate, made for a request without nonce.
    make(d, "ocsp -issuer ca.pem -cert good.pem -no_nonce -reqout nononce.req");
    make(d,
         "ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin nononce.req -ndays 1 "
         "-respout nononce.rsp");
    const Bytes body = readFile(d.file("nononce.rsp"));
    FakeResponder replay(fixed("HTTP/1.0 200 OK\r\n\r\n" + std::string(body.begin(), body.end())));
    KvXCryptBlob base64 = {0, nullptr};
    EXPECT_EQ(check("good", urlOf(replay.port()), nullptr, 5000, &base64), 5418);
    // The raw answer is handed out whatever the evaluation says.
    KvXCryptBlob decoded = {0, nullptr};
    ASSERT_EQ(KvXCrypt_Decode(reinterpret_cast<const char*>(base64.data), base64.length, &decoded, nullptr),
              0);
    EXPECT_EQ(take(decoded), body);
    KvXCryptFreeBlob(&base64);
}

TEST_F(Ocsp, TlsChecksTheResponderName) {
    const TempDir& d = pki();
    FakeResponder right(caAnswer, true, "server");
    FakeResponder wrong(caAnswer, true, "otherhost");
    setenv("SSL_CERT_FILE", d.file("ca.pem").c_str(), 1);
    EXPECT_EQ(check("keycompromise", urlOf(right.port(), "HTTPS://localhost")), 5021);
    EXPECT_EQ(right.requests, 1);
    // A responder whose certificate names another host receives nothing.
    EXPECT_EQ(check("good", urlOf(wrong.port(), "https://localhost")), 5503);
    EXPECT_EQ(check("good", urlOf(right.port(), "https://127.0.0.1")), 5503);  // a name, not the address
    unsetenv("SSL_CERT_FILE");
    // Without our CA among the trusted roots the chain itself fails.
    EXPECT_EQ(check("good", urlOf(right.port(), "https://localhost")), 5503);
    EXPECT_EQ(right.requests, 1);
    EXPECT_EQ(wrong.requests, 0);
}

TEST_F(Ocsp, PreparedRequestHandsOutTheResponse) {
    Server responder(responderCommand("ca"));
    Handle subject = cert("hold");
    KvXCryptHandle* raw = nullptr;
    ASSERT_EQ(KvXCrypt_CreateOCSPRequest(nullptr, subject.get(), store.get(), "x", 0, &raw), 0);
    Handle request(raw);
    KvXCryptHandle* response = nullptr;
    const std::string url = urlOf(responder.port());
    ASSERT_EQ(KvXCrypt_OCSPVerifyCertByOCSPReq(request.get(), nullptr, nullptr, nullptr, url.c_str(), 5000, 0,
                                               &response),
              5026);
    Handle owner(response);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->kind, 101);
    KvXCryptBlob serial = {0, nullptr};
    char time[20] = "x";
    int reason = -1;
    ASSERT_EQ(KvXCrypt_OCSPRspGetRevokedInfo(owner.get(), &serial, time, &reason, 0), 0);
    EXPECT_EQ(hex(take(serial)), "1009");
    EXPECT_STREQ(time, "20200101000000+0000");
    EXPECT_EQ(reason, 5026);
    // A request without nonce is refused before anything is sent.
    make(pki(), "ocsp -issuer ca.pem -cert good.pem -no_nonce -reqout plain.req");
    Handle bare = load(100, pki().file("plain.req"), 0);
    FakeResponder counter(fixed("HTTP/1.0 200 OK\r\n\r\n"));
    response = nullptr;
    const std::string counterUrl = urlOf(counter.port());
    EXPECT_EQ(KvXCrypt_OCSPVerifyCertByOCSPReq(bare.get(), nullptr, nullptr, nullptr, counterUrl.c_str(),
                                               5000, 0, &response),
              5001);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(counter.requests, 0);
}

TEST_F(Ocsp, SignedRequestCarriesTheSigner) {
    const TempDir& d = pki();
    Server responder(responderCommand("ca") + " -reqout " + quoted(d.file("received.req")));
    Handle signer = cert("plain");
    Handle key = load(6, d.file("plain.key"));
    Handle subject = cert("good");
    const std::string url = urlOf(responder.port());
    EXPECT_EQ(KvXCrypt_OCSPVerifyCert(signer.get(), key.get(), subject.get(), store.get(), nullptr,
                                      url.c_str(), 5000, 0, nullptr),
              0);
    const std::string text = capture("openssl ocsp -reqin " + quoted(d.file("received.req")) + " -req_text");
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA1"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN=plain"), std::string::npos) << text;  // the one certificate it carries
    Handle received = load(100, d.file("received.req"), 0);
    KvXCryptHandle* signerKey = nullptr;
    ASSERT_EQ(KvXCrypt_CertGetPublicKey(signer.get(), &signerKey), 0);
    Handle signerKeyOwner(signerKey);
    EXPECT_EQ(KvXCrypt_VerifyObject(received.get(), signerKey, 0), 0);
    EXPECT_EQ(KvXCrypt_OCSPVerifyCert(nullptr, key.get(), subject.get(), store.get(), nullptr, url.c_str(),
                                      5000, 0, nullptr),
              5005);
}

TEST_F(Ocsp, StringLevelCheck) {
    Server responder(responderCommand("responder"));
    const TempDir& d = pki();
    const std::string url = urlOf(responder.port());
    const std::string ca = readText(d.file("ca.pem"));
    struct Row {
        const char* leaf;
        const char* signer;
        const char* key;
        const char* responderCert;
        int code;
    } rows[] = {{"good", nullptr, nullptr, nullptr, 0},
                {"superseded", "", "", "", 5024},
                {"good", "plain", "plain", nullptr, 0},
                {"good", nullptr, nullptr, "plain", 5061}};
    for (const Row& row : rows) {
        auto textOf = [&](const char* name, const char* ext) {
            return name && *name ? readText(d.file(std::string(name) + ext)) : std::string(name ? "" : "");
        };
        const std::string signer = textOf(row.signer, ".pem"), key = textOf(row.key, ".key"),
                          responderText = textOf(row.responderCert, ".pem");
        EXPECT_EQ(KvCrypt_OCSPVerifyCert(
                      row.signer ? signer.c_str() : nullptr, row.key ? key.c_str() : nullptr, nullptr,
                      readText(d.file(std::string(row.leaf) + ".pem")).c_str(), ca.c_str(),
                      row.responderCert ? responderText.c_str() : nullptr, url.c_str(), 5000),
                  row.code)
            << row.leaf;
    }
    EXPECT_EQ(KvCrypt_OCSPVerifyCert(nullptr, nullptr, nullptr, readText(d.file("good.pem")).c_str(), nullptr,
                                     nullptr, url.c_str(), 5000),
              5015);  // an empty store knows no issuer
    EXPECT_EQ(
        KvCrypt_OCSPVerifyCert(nullptr, nullptr, nullptr, nullptr, ca.c_str(), nullptr, url.c_str(), 5000),
        5005);
}

TEST(OcspUrl, Splits) {
    struct Row {
        const char* url;
        int scheme;
        const char* host;
        int port;
        const char* path;
    } rows[] = {
        {"HTTPS://ocsp.example", 2, "ocsp.example", 443, "/"},
        {"http://ocsp.example", 1, "ocsp.example", 80, "/"},
        {"ocsp.example:8080/a/b", 1, "ocsp.example", 8080, "/a/b"},
        {"http://h/x:9/y", 1, "h", 80, "/x:9/y"},
        {"http://h:12ab/p", 1, "h", 12, "/p"},
        {"http://h:/p", 1, "h", 0, "/p"},
        {"https://[::1]:8443/o", 2, "[::1]", 8443, "/o"},
        {"http://[::1/o", 1, "[::1", 80, "/o"},
        {"http:///only/path", 1, "", 80, "/only/path"},
        {"", 1, "", 80, "/"},
    };
    for (const Row& row : rows) {
        KvxOcspUrl parts;
        parseURL(row.url, &parts);
        EXPECT_EQ(parts.scheme, row.scheme) << row.url;
        EXPECT_EQ(parts.host, row.host) << row.url;
        EXPECT_EQ(parts.port, row.port) << row.url;
        EXPECT_EQ(parts.path, row.path) << row.url;
    }
}

TEST_F(Ocsp, RequestsCarryFreshNoncesAndExtensions) {
    Handle subject = cert("good");
    KvXCryptHandle *a = nullptr, *b = nullptr;
    ASSERT_EQ(KvXCrypt_CreateOCSPRequest(nullptr, subject.get(), store.get(), "http://x/", 0, &a), 0);
    ASSERT_EQ(KvXCrypt_CreateOCSPRequest(nullptr, subject.get(), store.get(), "http://x/", 0, &b), 0);
    Handle first(a), second(b);
    auto nonceOf = [](KvXCryptHandle* request) {
        KvXCryptBlob value = {0, nullptr};
        int critical = -1;
        EXPECT_EQ(KvXCrypt_OCSPReqGetReqExtension(request, "OCSP Nonce", 0, &value, &critical), 0);
        EXPECT_EQ(critical, 0);
        return take(value);
    };
    const Bytes n1 = nonceOf(first.get()), n2 = nonceOf(second.get());
    ASSERT_EQ(n1.size(), 18u);
    EXPECT_EQ(n1[0], 0x04);
    EXPECT_EQ(n1[1], 0x10);
    EXPECT_NE(n1, n2);
    auto idOf = [](KvXCryptHandle* request) {
        return OCSP_onereq_get0_id(OCSP_request_onereq_get0(static_cast<OCSP_REQUEST*>(request->object), 0));
    };
    EXPECT_EQ(kvxCrypt_CERT_ID_cmp(idOf(first.get()), idOf(second.get())), 0);

    KvXCryptBlob value = {0, nullptr};
    EXPECT_EQ(KvXCrypt_OCSPReqGetReqExtension(first.get(), "1.2.3.4.5", 0, &value, nullptr), 5050);
    EXPECT_EQ(KvXCrypt_OCSPReqGetReqExtension(first.get(), "no such name", 0, &value, nullptr), 5005);
    // The same new identifier registered twice, on two requests.
    for (KvXCryptHandle* request : {first.get(), second.get()}) {
        ASSERT_EQ(KvXCrypt_OCSPReqAddReqExtensionByOID(request, "1.3.6.1.4.1.55555.1", "ABC", 1), 0);
        ASSERT_EQ(KvXCrypt_OCSPReqAddSingleReqExtensionByOID(request, "1.3.6.1.4.1.55555.2", "DE", 0), 0);
        int critical = 0;
        ASSERT_EQ(KvXCrypt_OCSPReqGetReqExtensionByOID(request, "1.3.6.1.4.1.55555.1", 0, &value, &critical),
                  0);
        EXPECT_EQ(take(value), bytesOf("ABC"));
        EXPECT_EQ(critical, 1);
        ASSERT_EQ(
            KvXCrypt_OCSPReqGetSingleReqExtensionByOID(request, "1.3.6.1.4.1.55555.2", 0, &value, nullptr),
            0);
        EXPECT_EQ(take(value), bytesOf("DE"));
    }

    Handle bare = load(100, object("ocspreq.der"), 0);
    EXPECT_EQ(KvXCrypt_OCSPReqGetReqExtension(bare.get(), "OCSP Nonce", 0, &value, nullptr), 5001);
    EXPECT_EQ(KvXCrypt_OCSPReqGetReqExtensionByOID(bare.get(), "no such name", 0, &value, nullptr), 5001);
    EXPECT_EQ(KvXCrypt_OCSPReqGetReqExtension(bare.get(), "no such name", 0, &value, nullptr), 5005);

    KvXCryptHandle* out = nullptr;
    EXPECT_EQ(KvXCrypt_CreateOCSPRequest(nullptr, subject.get(), store.get(), "", 0, &out), 5005);
    KvXCryptHandle* empty = nullptr;
    ASSERT_EQ(KvXCrypt_LoadStore(&empty, nullptr, nullptr), 0);
    Handle emptyStore(empty);
    EXPECT_EQ(KvXCrypt_CreateOCSPRequest(nullptr, subject.get(), emptyStore.get(), "x", 0, &out), 5015);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Ocsp, OfflineResponsesEvaluate) {
    const TempDir& d = pki();
    make(d, "ocsp -issuer ca.pem -cert good.pem -cert keycompromise.pem -no_nonce -reqout two.req");
    make(d,
         "ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin two.req -ndays 1 -respout "
         "two.rsp");
    make(d, "ocsp -issuer ca.pem -cert good.pem -no_nonce -reqout one.req");
    make(d,
         "ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin one.req -ndays 1 -respout "
         "one.rsp");
    make(d,
         "ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin one.req -ndays 1 "
         "-resp_no_certs "
         "-respout nocerts.rsp");
    ASSERT_TRUE(
        run("cd " + quoted(d.path()) +
            " && faketime '2021-01-01 00:00:00' openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key "
            "-CA ca.pem -reqin one.req -ndays 1 -respout stale.rsp 2>/dev/null"));
    Handle ca = cert("ca"), plain = cert("plain");
    auto evaluate = [](const Bytes& der, KvXCryptHandle* responder) {
        return KvXCryptOCSPVerifyResponse(responder, der.size(), der.data(), 0);
    };
    const Bytes one = readFile(d.file("one.rsp"));
    EXPECT_EQ(evaluate(one, ca.get()), 0);
    EXPECT_EQ(evaluate(one, nullptr), 0);  // verified with the certificate it carries
    EXPECT_EQ(evaluate(one, plain.get()), 5061);
    EXPECT_EQ(evaluate(readFile(d.file("nocerts.rsp")), nullptr), 5411);
    EXPECT_EQ(evaluate(readFile(d.file("nocerts.rsp")), ca.get()), 0);
    EXPECT_EQ(evaluate(readFile(d.file("stale.rsp")), ca.get()), 5416);  // nextUpdate long past
    // Response status and structure, as DER made by hand.
    struct Row {
        const char* name;
        const char* der;
        int code;
    } rows[] = {
        {"try_later", "30030a0103", 5422},
        {"status_4", "30030a0104", 5425},
        {"malformed", "30030a0101", 5420},
        {"unauthorized", "30030a0106", 5424},
        {"no_bytes", "30030a0100", 5412},
        {"not_basic", "30110a0100a00c300a06032a03040403010203", 5413},
        {"garbage", "3003", 5414},
        {"bad_basic", "30180a0100a013301106092b0601050507300101040430020500", 5414},
    };
    for (const Row& row : rows) EXPECT_EQ(evaluate(fromHex(row.der), nullptr), row.code) << row.name;

    // A response with two single responses has no one revocation to read.
    const Bytes two = readFile(d.file("two.rsp"));
    KvXCryptHandle* raw = nullptr;
    ASSERT_EQ(KvXCrypt_DecodeObject(&raw, 101, two.data(), two.size(), 0, nullptr), 0);
    Handle twoHandle(raw);
    KvXCryptBlob serial = {0, nullptr};
    char time[20];
    int reason = -1;
    EXPECT_EQ(KvXCrypt_OCSPRspGetRevokedInfo(twoHandle.get(), &serial, time, &reason, 0), 5415);
    ASSERT_EQ(KvXCrypt_DecodeObject(&raw, 101, one.data(), one.size(), 0, nullptr), 0);
    Handle oneHandle(raw);
    ASSERT_EQ(KvXCrypt_OCSPRspGetRevokedInfo(oneHandle.get(), &serial, time, &reason, 0), 0);
    EXPECT_EQ(hex(take(serial)), "1001");
    EXPECT_EQ(reason, 0);
    EXPECT_STREQ(time, "");
    KvXCryptBlob value = {0, nullptr};
    EXPECT_EQ(KvXCrypt_OCSPRspGetRspExtension(oneHandle.get(), "OCSP Nonce", 0, &value, nullptr), 5418);
    EXPECT_EQ(KvXCrypt_OCSPRspGetSingleRspExtensionByOID(oneHandle.get(), "OCSP Nonce", 0, &value, nullptr),
              5050);
}

}  // namespace
