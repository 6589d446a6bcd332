// The example pages as a bank would serve them: over HTTPS from an allowed origin, in
// headless Chromium that trusts only the bank's test CA and the daemon's own certificate,
// driven like a user would, with every signature the page shows checked by openssl.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BankPageTest.h"
#include "ReadmeBlocks.h"
#include "VozeTest.h"

using KalmoraRig::Background;
using KalmoraRig::run;

namespace {

constexpr unsigned short PagePort = 8443;
constexpr const char* BankHost = "www.bank.example";

// A static HTTPS server for the examples folder.
const char* const PageServer = R"(
import functools, http.server, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[4])), handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

class ExamplePageTest : public BankPageTest {
  protected:
    void SetUp() override {
        BankPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The browser's profile lies beside the user's files.
        std::filesystem::create_directories(work + "/home");
        // The bank's CA issues the page's server certificate and the user's signing certificate.
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Bank Test CA", "-days", "2",
                 "-keyout", file("ca.key"), "-out", file("ca.pem")});
        issue("page", std::string("/CN=") + BankHost,
              std::string("subjectAltName=DNS:") + BankHost + "\nextendedKeyUsage=serverAuth\n");
        issue("user", "/CN=Page User/O=Bank Customer", "keyUsage=critical,digitalSignature,nonRepudiation\n");
        openssl({"pkcs12", "-export", "-inkey", file("user.key"), "-in", file("user.pem"), "-out",
                 file("user.pfx"), "-passout", "pass:pfx secret"});

        // The browser's NSS database: the daemon's self-signed certificate as a trusted peer,
        // added by the README's own commands, then the bank's CA.
        const std::string db = "sql:" + work + "/home/.pki/nssdb";
        if (trustsDaemon()) {
            readme::layOutTree(work, daemon->folder());
            const auto trust = readme::blocks("example");
            ASSERT_EQ(trust.count("trust-daemon"), 1u) << "the README has no example trust-daemon";
            KalmoraRig::Command c = readme::run(trust.at("trust-daemon"), work, {"HOME=" + work + "/home"});
            ASSERT_EQ(c.status, 0) << c.out;
        } else {
            std::filesystem::create_directories(work + "/home/.pki/nssdb");
            ASSERT_EQ(run({"certutil", "-N", "-d", db, "--empty-password"}).status, 0);
        }
        ASSERT_EQ(
            run({"certutil", "-d", db, "-A", "-t", "C,,", "-n", "bank-ca", "-i", file("ca.pem")}).status, 0);

        pageServer = std::make_unique<Background>(
            std::vector<std::string>{"python3", "-c", PageServer, KALMORA_EXAMPLES_DIR, file("page.pem"),
                                     file("page.key"), std::to_string(PagePort)});
        ASSERT_TRUE(KalmoraRig::waitForPort(PagePort, 5000));
    }

    virtual bool trustsDaemon() const { return true; }
    std::string file(const std::string& name) const { return work + "/" + name; }

    // The openssl command's output; the test fails when it fails.
    std::string openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        KalmoraRig::Command c = run(argv);
        EXPECT_EQ(c.status, 0) << "openssl " << args[0];
        return c.out;
    }

    void issue(const std::string& name, const std::string& subject, const std::string& extensions) {
        std::ofstream(file(name + ".ext")) << extensions;
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", file(name + ".key"),
                 "-out", file(name + ".csr")});
        openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                 "-CAcreateserial", "-days", "2", "-extfile", file(name + ".ext"), "-out",
                 file(name + ".pem")});
    }

    // Loads the example page and runs the steps (tests/examples/drive_page.py); "" when
    // every step passed, else the driver's reason.
    std::string drive(const std::string& page, const std::vector<std::string>& steps) {
        std::vector<std::string> argv{
            "timeout",
            "150",
            "python3",
            KALMORA_PAGE_DRIVER,
            file("profile-" + std::to_string(++runs)),
            "https://" + std::string(BankHost) + ":" + std::to_string(PagePort) + "/" + page,
            std::string("--host-resolver-rules=MAP ") + BankHost + " 127.0.0.1"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        KalmoraRig::Command c = run(argv, {"HOME=" + work + "/home"});
        return c.status == 0 ? "" : "status " + std::to_string(c.status) + ": " + c.out;
    }

    // Adapter copies of sessions still open in the daemon's folder.
    std::vector<std::string> sessionCopies() const {
        std::vector<std::string> copies;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp/BankRendwickKalmora"))
            if (entry.path().string().find("_SID") != std::string::npos) copies.push_back(entry.path());
        return copies;
    }

    std::unique_ptr<Background> pageServer;
    int runs = 0;
};

TEST_F(ExamplePageTest, SoftCertPageSignsWhatTheUserTyped) {
    // A backslash and characters beyond ASCII: signed as their UTF-8 bytes, not as JSON escapes.
    const std::string text = "Pay 100 \xE2\x82\xAC to C:\\accounts\\42 \xE5\xB8\xB3\xE6\x88\xB6";
    std::ofstream(file("typed.txt")) << text;
    ASSERT_EQ(drive("softcert-sign.html",
                    {"set:pfx=" + file("user.pfx"), "set:password=pfx secret", "set:text=" + text,
                     "click:sign", "wait:status=signed", "save:subject=" + file("subject.txt"),
                     "save:signature=" + file("signature.b64")}),
              "");
    EXPECT_NE(readAll(file("subject.txt")).find("Page User"), std::string::npos)
        << readAll(file("subject.txt"));

    std::string lines = readAll(file("signature.b64"));
    ASSERT_FALSE(lines.empty());
    if (lines.back() != '\n') lines += '\n';
    std::ofstream(file("signature.pem")) << "-----BEGIN PKCS7-----\n" << lines << "-----END PKCS7-----\n";
    EXPECT_EQ(openssl({"cms", "-verify", "-inform", "PEM", "-in", file("signature.pem"), "-CAfile",
                       file("ca.pem"), "-purpose", "any"}),
              text);
    // Signed attributes were asked for: the signing time is among them.
    EXPECT_NE(openssl({"cms", "-cmsout", "-print", "-inform", "PEM", "-in", file("signature.pem")})
                  .find("signingTime"),
              std::string::npos);
    EXPECT_TRUE(sessionCopies().empty());
}

TEST_F(ExamplePageTest, SoftCertPageShowsTheCodeOfAWrongPassword) {
    ASSERT_EQ(drive("softcert-sign.html", {"set:pfx=" + file("user.pfx"), "set:password=wrong", "set:text=x",
                                           "click:sign", "wait:status=error 5071"}),
              "");
    EXPECT_TRUE(sessionCopies().empty());
}

// Without the daemon's certificate in the browser's database a page gets no reply at all.
class UntrustedDaemonTest : public ExamplePageTest {
    bool trustsDaemon() const override { return false; }
};

TEST_F(UntrustedDaemonTest, EveryFetchFailsWithoutAnAnswer) {
    EXPECT_EQ(drive("softcert-sign.html",
                    {"set:pfx=" + file("user.pfx"), "set:password=pfx secret", "set:text=x", "click:sign",
                     "wait:status=no answer from the daemon: TypeError: Failed to fetch"}),
              "");
}

// The government-card page on a SoftHSM2 token in place of the card's module.
class GovCardPageTest : public ExamplePageTest {
  protected:
    void prepare() override {
        token = std::make_unique<vozetest::VozeToken>();
        ASSERT_TRUE(token->ready()) << token->token().why();
    }
    Daemon::Options options() override {
        Daemon::Options o;
        o.adapters = {{"Rendwick", "RendwickVOZECryptAdapter"}};
        o.adapterFile = KALMORA_VOZE_ADAPTER;
        o.programs = {{KalmoraRig::SoftHsmToken::module(), "libGovCard_p11v1_V1351.so"}};
        o.environment = {"KALMORA_BANK_DOMAIN=*.bank.example",
                         std::string("SOFTHSM2_CONF=") + getenv("SOFTHSM2_CONF")};
        return o;
    }
    std::unique_ptr<vozetest::VozeToken> token;
};

TEST_F(GovCardPageTest, ListsVerifiesThePinAndSigns) {
    const std::string text = "Transfer 250 to C:\\savings";
    ASSERT_EQ(drive("govcard-sign.html",
                    {"click:list", "wait:status=listed", "save:certs=" + file("certs.txt"), "set:pin=000000",
                     "click:verify", "wait:status=error 9039", "set:pin=" + std::string(vozetest::kPin),
                     "click:verify", "wait:status=PIN verified", "set:text=" + text, "click:sign",
                     "wait:status=signed", "save:signature=" + file("card.b64")}),
              "");
    const std::string listed = readAll(file("certs.txt"));
    EXPECT_NE(listed.find("cert1"), std::string::npos) << listed;
    EXPECT_NE(listed.find("enc"), std::string::npos) << listed;

    std::string lines = readAll(file("card.b64"));
    ASSERT_FALSE(lines.empty());
    if (lines.back() != '\n') lines += '\n';
    std::ofstream(file("card.pem")) << "-----BEGIN PKCS7-----\n" << lines << "-----END PKCS7-----\n";
    EXPECT_EQ(openssl({"cms", "-verify", "-inform", "PEM", "-in", file("card.pem"), "-CAfile",
                       token->file("cert1.pem"), "-purpose", "any"}),
              text);
    EXPECT_TRUE(sessionCopies().empty());
}

}  // namespace
