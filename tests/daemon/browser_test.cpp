// A real browser as the client: headless Chromium loads a page from an https origin on
// another local port, which calls the daemon with fetch() and reads the reply, once as a
// loopback page and once with the page's address space set to public.
#include <fstream>
#include <string>

#include "DaemonTest.h"

using KalmoraRig::Background;
using KalmoraRig::run;

namespace {

// Differs from the daemon's port 54430, which makes the page's request cross-origin although both
// sides are localhost.
constexpr unsigned short PagePort = 8443;

// The JSON is base64 encoded and then percent-encoded, because +, / and = would not survive a form
// body unescaped. The outcome goes into the title: it stays "pending" if no reply came and starts
// with "failed" if fetch or decoding threw. Only the session id's length is shown, so the test can
// compare a fixed text.
const char* const PageScript = R"(<html><head><title>pending</title></head><body><script>
const request = {FunctionName: "KalmoraEcho", LibDir: "Rendwick", ComName: "RendwickKvCryptAdapter",
                 minServerVersion: "1.3.23.1214"};
fetch("https://localhost:54430/", {
  method: "POST",
  headers: {"Content-Type": "application/x-www-form-urlencoded"},
  body: "Parameter=" + encodeURIComponent(btoa(JSON.stringify(request)))
}).then(r => r.json())
  .then(j => { document.title = "result=" + atob(j.result) + " session=" + atob(j.SessionID).length; })
  .catch(e => { document.title = "failed " + e; });
</script></body></html>
)";

// Run with python3 -c, so sys.argv[1] to [4] are the folder, certificate, key and port. It changes
// into the folder because the handler serves the working directory.
const char* const PageServer = R"(
import http.server, ssl, sys, os
os.chdir(sys.argv[1])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[4])), http.server.SimpleHTTPRequestHandler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

class BrowserTest : public DaemonTest {
  protected:
    // The page's title after the browser ran its script.
    std::string titleAfterLoading(const std::vector<std::string>& extraFlags) {
        // A new profile folder for every run keeps cache and settings of an earlier one out.
        std::string profile = site + "/profile-" + std::to_string(++runs);
        std::vector<std::string> argv{"timeout",
                                      "90",
                                      "chromium",
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + profile,
                                      "--ignore-certificate-errors",
                                      "--virtual-time-budget=8000",
                                      "--dump-dom"};
        // The flags go in before the page's address, which comes last.
        argv.insert(argv.end(), extraFlags.begin(), extraFlags.end());
        argv.push_back("https://localhost:" + std::to_string(PagePort) + "/page.html");
        std::string dom = run(argv, {"HOME=" + site}).out;
        size_t start = dom.find("<title>");
        size_t end = dom.find("</title>");
        // Part of the output is returned in place of a title, so the failed comparison shows what
        // the browser printed.
        if (start == std::string::npos || end == std::string::npos)
            return "no title in: " + dom.substr(0, 200);
        // Skips the 7 characters of "<title>": with start 12 and end 26 the title is the 7
        // characters from 19, "pending".
        return dom.substr(start + 7, end - start - 7);
    }

    void SetUp() override {
        DaemonTest::SetUp();
        // A skip or fatal failure in the base only returns from the base's SetUp, and daemon may
        // then be null.
        if (IsSkipped() || HasFatalFailure()) return;
        site = daemon->folder() + "/site";
        std::filesystem::create_directory(site);
        std::ofstream(site + "/page.html") << PageScript;
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-subj", "/CN=localhost", "-days", "1", "-keyout", site + "/page.key", "-out",
             site + "/page.crt"});
        pageServer = std::make_unique<Background>(
            std::vector<std::string>{"python3", "-c", PageServer, site, site + "/page.crt",
                                     site + "/page.key", std::to_string(PagePort)});
        // Without the wait the browser could ask for the page before the server listens.
        ASSERT_TRUE(KalmoraRig::waitForPort(PagePort, 5000));
    }

    std::string site;
    std::unique_ptr<Background> pageServer;
    int runs = 0;
};

TEST_F(BrowserTest, LoopbackPageReadsTheReply) {
    EXPECT_EQ(titleAfterLoading({}), "result=0 session=12");
}

// The first flag makes the browser treat the page's address and port as public, so its call to the
// daemon goes from a public page to a local address. The second turns off the browser's own local
// network check.
TEST_F(BrowserTest, PublicPageReadsTheReply) {
    EXPECT_EQ(
        titleAfterLoading({"--ip-address-space-overrides=127.0.0.1:" + std::to_string(PagePort) + "=public",
                           "--disable-features=LocalNetworkAccessChecks"}),
        "result=0 session=12");
}

}  // namespace
