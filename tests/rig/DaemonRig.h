// Test rig for the daemon: a private network and mount namespace for its fixed ports and
// /tmp folder, an installed copy of the daemon started in a temp folder, child programs
// (curl, openssl, browsers) run with their output captured, and the reply format decoded.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "RigProcess.h"
#include "TempDir.h"

namespace KalmoraRig {

// Moves this process into a private network namespace with the loopback interface up and a
// private mount namespace with a fresh tmpfs on /tmp. Children inherit both. Once per
// process; false with the reason when not permitted (not root).
bool enterPrivateNamespace(std::string& why);

// Runs argv[0] (searched on PATH) with the "NAME=value" settings in place of inherited ones and
// captures its standard output.
Command run(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

// True once something accepts connections on 127.0.0.1:port, waiting at most the given time.
bool waitForPort(unsigned short port, int milliseconds);

// A helper program running in the background until the object goes (SIGTERM, then SIGKILL).
class Background {
  public:
    explicit Background(const std::vector<std::string>& argv);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// An installed daemon in its own temp folder under /tmp, running in the foreground.
class Daemon {
  public:
    struct Options {
        // Library folder and adapter name under which the adapter is installed.
        std::vector<std::pair<std::string, std::string>> adapters{{"Rendwick", "RendwickKvCryptAdapter"}};
        std::string adapterFile;  // the library installed there; default the test adapter
        std::string program;      // the daemon program copied in; default the build's
        // Programs copied into the folder before the start: source and path in the folder.
        std::vector<std::pair<std::string, std::string>> programs;
        std::vector<std::string> environment;  // "NAME=value" for the daemon (adapter settings)
        bool start = true;
        std::string console;  // where its output goes; default console.log in its folder
        // Soft and hard descriptor limit of the daemon; {0, 0} keeps the test's own.
        std::pair<unsigned long, unsigned long> descriptors{0, 0};
    };
    Daemon();
    explicit Daemon(const Options& options);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts the program and waits until its first port answers and, with the console in its
    // folder, its start-up has ended; false when it ended first.
    bool start();
    // Starts the program without waiting for it.
    bool launch();
    // SIGTERM and the exit status (-1 when it had to be killed).
    int stop();
    // Stops it; "" when it ended cleanly (exit status 0, no sanitizer report in its console),
    // else what was wrong. mayHaveEnded: a program that has already ended is not a fault.
    std::string stopCleanly(bool mayHaveEnded = false);
    // Waits up to the given seconds for the program to end by itself; its exit status, or -1
    // when it still runs or was killed.
    int waitExit(int seconds);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The signal that ended the program (waitExit saw it end), or 0.
    int exitSignal() const { return exitSignal_; }
    const std::string& folder() const { return folder_.path(); }
    // Console output so far (when kept in the folder).
    std::string output() const;
    // The console's last lines under a heading: what a failed test prints to show what the
    // daemon did with its requests.
    std::string consoleTail() const;

  private:
    // True when the program has ended (its status and signal kept); false while it runs.
    bool reaped();

    Options options_;
    TempDir folder_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    int exitSignal_ = 0;
};

// A flat JSON object of text members, as a page sends it.
using Members = std::vector<std::pair<std::string, std::string>>;
std::string json(const Members& members);

// "Parameter=" and the URL-encoded Base64 of a JSON text: the daemon's request body.
std::string formBody(const std::string& json);
std::string base64(const std::string& bytes);
// The reply object with its Base64 values decoded; empty for a text that is not one.
std::map<std::string, std::string> decodeReply(const std::string& body);

// A reply as curl saw it.
struct Reply {
    static constexpr const char* NoReply = "<no reply";  // how result() begins after a failed exchange
    int curl = -1;   // curl's exit status: 0 done, 7 no connection, 35 TLS refused, 52 no reply
    int status = 0;  // HTTP status
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::map<std::string, std::string> json;
    // "<none>" for a reply without one; a failed exchange names curl's exit status, so that a
    // test's failure message tells a refused connection from a closed one.
    std::string result() const {
        if (curl != 0) return std::string(NoReply) + ": curl " + std::to_string(curl) + ">";
        auto it = json.find("result");
        return it == json.end() ? "<none>" : it->second;
    }
};
// curl against https://localhost:PORT/ with a method and extra arguments.
Reply curl(const std::vector<std::string>& arguments, unsigned short port = 54430);
// A POST of the JSON request from a page of the given origin ("" sends no Origin header).
Reply post(const std::string& json, const std::string& origin = "https://localhost:8443",
           std::vector<std::string> arguments = {}, unsigned short port = 54430);

}  // namespace KalmoraRig
