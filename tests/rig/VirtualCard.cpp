// kalmora_vcard: a card of software for the virtual reader driver. It is the TCP client of
// the driver's reader port, answers power and ATR requests and APDUs, appends every APDU it
// receives (hex, one a line) to the record file, leaves the reader on SIGUSR1 (card
// removed) and comes back on SIGUSR2 (card inserted). With --silent-on, the first APDU that
// begins with those bytes is recorded but not answered until SIGCONT (a card that stopped
// answering in the middle of an exchange, and comes back).
//   kalmora_vcard --port N --atr HEX --record FILE [--absent] [--silent-on HEX]
//                 (--script FILE | --card KIND ARGS...)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "VirtualCard.h"

namespace KalmoraVcard {

Bytes fromHex(const std::string& text, bool& ok) {
    Bytes out;
    ok = false;
    std::string digits;
    for (char c : text)
        if (!isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2) return out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        std::string pair = digits.substr(i, 2);
        long value = strtol(pair.c_str(), &end, 16);
        if (*end || !isxdigit(static_cast<unsigned char>(pair[0]))) return {};
        out.push_back(static_cast<unsigned char>(value));
    }
    ok = true;
    return out;
}

std::string toHex(const Bytes& bytes) {
    std::string out;
    char pair[3];
    for (unsigned char b : bytes) {
        snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out;
}

namespace {

volatile sig_atomic_t wantQuit = 0;

class ScriptCard : public CardLogic {
  public:
    struct Rule {
        Bytes command;
        bool prefix;
        Bytes answer;
        int silentMs; /* the first match is answered only after this long */
    };
    explicit ScriptCard(std::vector<Rule> rules) : rules_(std::move(rules)) {}
    Bytes answer(const Bytes& apdu) override {
        for (Rule& rule : rules_) {
            bool match = rule.prefix ? apdu.size() >= rule.command.size() &&
                                           std::equal(rule.command.begin(), rule.command.end(), apdu.begin())
                                     : apdu == rule.command;
            if (!match) continue;
            for (int waited = 0; waited < rule.silentMs && !wantQuit; waited += 10) usleep(10000);
            rule.silentMs = 0;
            return rule.answer;
        }
        return {0x6D, 0x00};
    }

  private:
    std::vector<Rule> rules_;
};

}  // namespace

std::unique_ptr<CardLogic> scriptCard(const std::string& scriptText, std::string& why) {
    std::vector<ScriptCard::Rule> rules;
    std::istringstream lines(scriptText);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string command, answer;
        if (!(fields >> command)) continue;
        std::getline(fields, answer);
        ScriptCard::Rule rule;
        rule.silentMs = 0;
        const size_t silent = answer.find("silent=");
        if (silent != std::string::npos) {
            size_t digits = 0;
            rule.silentMs = std::stoi(answer.substr(silent + 7), &digits);
            answer.erase(silent, 7 + digits);
        }
        rule.prefix = command.back() == '*';
        if (rule.prefix) command.pop_back();
        bool okCommand = false, okAnswer = false;
        rule.command = fromHex(command, okCommand);
        rule.answer = fromHex(answer, okAnswer);
        if (!okCommand || !okAnswer || rule.answer.empty()) {
            why = "script line " + std::to_string(number) + ": '" + line + "'";
            return nullptr;
        }
        rules.push_back(std::move(rule));
    }
    return std::make_unique<ScriptCard>(std::move(rules));
}

}  // namespace KalmoraVcard

namespace {

using KalmoraVcard::Bytes;

volatile sig_atomic_t wantRemoved = 0;
volatile sig_atomic_t wantAnswer = 0;
using KalmoraVcard::wantQuit;

void onSignal(int signal) {
    if (signal == SIGUSR1) wantRemoved = 1;
    if (signal == SIGUSR2) wantRemoved = 0;
    if (signal == SIGCONT) wantAnswer = 1;
    if (signal == SIGTERM || signal == SIGINT) wantQuit = 1;
}

// The card falls silent once, at the first APDU that begins with these bytes.
struct Silence {
    Bytes prefix;
    bool due = false;
    bool holds(const Bytes& apdu) {
        if (!due || apdu.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), apdu.begin()))
            return false;
        due = false;
        return true;
    }
};

// Silent until SIGCONT, or until asked to leave (the answer then never goes out).
void keepSilent() {
    while (!wantAnswer && !wantQuit) usleep(10000);
}

int connectTo(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // Without these every exchange waits for a delayed acknowledgement (tens of ms).
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    return fd;
}

// Reads exactly n bytes unless the peer goes, a signal asks to leave, or the read fails.
bool readExactly(int fd, unsigned char* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (wantQuit || wantRemoved) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t r = recv(fd, data + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    return true;
}

bool sendFrame(int fd, const Bytes& payload) {
    Bytes frame{static_cast<unsigned char>(payload.size() >> 8), static_cast<unsigned char>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

void record(const std::string& path, const Bytes& apdu) {
    if (path.empty()) return;
    std::string line = KalmoraVcard::toHex(apdu) + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

// One session with the reader: until the reader goes, or a signal asks to leave.
void serve(int fd, const Bytes& atr, KalmoraVcard::CardLogic& card, const std::string& recordPath,
           Silence& silence) {
    for (;;) {
        unsigned char head[2];
        if (!readExactly(fd, head, 2)) return;
        size_t length = static_cast<size_t>(head[0]) << 8 | head[1];
        Bytes payload(length);
        if (length && !readExactly(fd, payload.data(), length)) return;
        if (length == 1) {
            // Control codes: 0 power off, 1 power on, 2 reset, 4 the ATR; only 4 is answered.
            if (payload[0] == 4 && !sendFrame(fd, atr)) return;
            if (payload[0] <= 2) card.reset();
            continue;
        }
        if (length == 0) continue;
        record(recordPath, payload);
        if (silence.holds(payload)) keepSilent();
        if (!sendFrame(fd, card.answer(payload))) return;
    }
}

int usage(const char* why) {
    fprintf(stderr, "kalmora_vcard: %s\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 35963;
    Bytes atr{0x3B, 0x80, 0x80, 0x01, 0x01};
    std::string recordPath;
    std::unique_ptr<KalmoraVcard::CardLogic> card;
    Silence silence;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            port = static_cast<unsigned short>(atoi(argv[++i]));
        } else if (arg == "--atr" && hasValue) {
            bool ok = false;
            atr = KalmoraVcard::fromHex(argv[++i], ok);
            if (!ok || atr.empty()) return usage("bad ATR");
        } else if (arg == "--record" && hasValue) {
            recordPath = argv[++i];
        } else if (arg == "--absent") {
            wantRemoved = 1;
        } else if (arg == "--silent-on" && hasValue) {
            bool ok = false;
            silence.prefix = KalmoraVcard::fromHex(argv[++i], ok);
            if (!ok || silence.prefix.empty()) return usage("bad --silent-on");
            silence.due = true;
        } else if (arg == "--script" && hasValue) {
            std::ifstream in(argv[++i]);
            std::stringstream text;
            text << in.rdbuf();
            std::string why;
            card = KalmoraVcard::scriptCard(text.str(), why);
            if (!card) return usage(why.c_str());
        } else if (arg == "--card" && hasValue) {
            std::string kind = argv[++i];
            std::vector<std::string> rest(argv + i + 1, argv + argc);
            std::string why = "unknown card kind " + kind;
            for (const auto& known : KalmoraVcard::cardKinds())
                if (kind == known.name) card = known.make(rest, why);
            if (!card) return usage(why.c_str());
            break;
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }
    if (!card) return usage("no --script or --card");

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGUSR1, SIGUSR2, SIGCONT, SIGTERM, SIGINT}) sigaction(s, &action, nullptr);

    while (!wantQuit) {
        if (wantRemoved) {
            usleep(20000);
            continue;
        }
        int fd = connectTo(port);
        if (fd < 0) {
            usleep(20000);
            continue;
        }
        serve(fd, atr, *card, recordPath, silence);
        close(fd);
    }
    return 0;
}
