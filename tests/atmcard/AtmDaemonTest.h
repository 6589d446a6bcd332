// The page's side of the chip-ATM-card daemon tests: pcscd in the daemon's private namespace,
// the daemon with the adapter and dialog programs in its folder, and requests sent with curl.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AtmTest.h"
#include "DaemonRig.h"

namespace atmtest {

using KalmoraRig::json;
using KalmoraRig::Members;
using Lines = std::vector<std::string>;

inline const std::string kReader0 = KalmoraRig::Pcscd::readerName(0);
// The host matches the KALMORA_BANK_DOMAIN=localhost that startDaemon puts into the daemon's
// environment; open() and call() both send this origin.
inline const std::string kOrigin = "https://localhost:8443";

}  // namespace atmtest

// SetUp brings up only pcscd. A test then calls startDaemon, which installs and starts the daemon
// and opens the session that call() puts into its requests, so call() has no session before it.
// Members are destroyed in reverse order of declaration, so the daemon object goes before the
// pcscd it talks to.
class AtmDaemon : public testing::Test {
  protected:
    using Daemon = KalmoraRig::Daemon;
    using Pcscd = KalmoraRig::Pcscd;
    using Lines = atmtest::Lines;
    using Members = atmtest::Members;

    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        // The static makes the folder once per test process; later tests reuse the stored result.
        static bool pcscdFolder = KalmoraRig::privatePcscdFolder(why);
        ASSERT_TRUE(pcscdFolder) << why;
        pcscd = std::make_unique<Pcscd>();
        ASSERT_TRUE(pcscd->running());
    }
    // GoogleTest calls this even when SetUp skipped or failed, and a test may never start the
    // daemon, hence the null check. An unclean stop is itself a failure, so it also prints the
    // console tail.
    void TearDown() override {
        if (!daemon) return;
        EXPECT_EQ(daemon->stopCleanly(), "");
        if (HasFailure()) std::cout << daemon->consoleTail();
    }
    // The daemon with the adapter installed in BankRendwick/, started in its own folder (the
    // dialog programs' paths are relative to it) after the fake dialogs are written there. A
    // real program given for ./KvMess_qt takes the fake one's place.
    void startDaemon(const atmtest::FakeDialog& qt, const atmtest::FakeDialog& wx = {},
                     const std::vector<std::pair<std::string, std::string>>& programs = {},
                     const std::vector<std::string>& environment = {}) {
        Daemon::Options options;
        options.adapters = {{"BankRendwick", "RendwickWebATMAdapter"}};
        options.adapterFile = adapterFile;
        options.environment = atmtest::settings();
        options.environment.push_back("KALMORA_BANK_DOMAIN=localhost");
        options.environment.insert(options.environment.end(), environment.begin(), environment.end());
        options.programs = programs;
        // The constructor must not start the daemon yet: its folder is needed first, to take the
        // dialog programs and to become the working directory.
        options.start = false;
        daemon = std::make_unique<Daemon>(options);
        record = daemon->folder() + "/dialog-runs";
        // Any entry in programs, whatever its path, leaves out the fake Qt dialog; the wx one is
        // written in every case. Both get the same record file, which runs() reads back.
        if (programs.empty()) qt.write(daemon->folder() + "/KvMess_qt", record);
        wx.write(daemon->folder() + "/Lib/KvMess_wx", record);
        // The daemon inherits the working directory of this process. It is put back before the
        // assertion, so a failed start does not leave the test process in the daemon's folder.
        auto previous = std::filesystem::current_path();
        std::filesystem::current_path(daemon->folder());
        bool started = daemon->start();
        std::filesystem::current_path(previous);
        ASSERT_TRUE(started) << daemon->output();
        session = open();
        ASSERT_FALSE(session.empty());
    }
    std::string open() {
        auto reply = KalmoraRig::post(atmtest::json({{"FunctionName", "GetVersion"},
                                                     {"LibDir", "BankRendwick"},
                                                     {"ComName", "RendwickWebATMAdapter"},
                                                     {"minServerVersion", "1.3.23.1214"}}),
                                      atmtest::kOrigin);
        EXPECT_EQ(reply.result(), "1.0.23.0528") << reply.body;
        // The answer spells the key SessionID, while call() sends it back as SessionId.
        return reply.json["SessionID"];
    }
    std::string call(const std::string& function, Members more = {}) {
        Members members{{"SessionId", session}, {"FunctionName", function}};
        members.insert(members.end(), more.begin(), more.end());
        return KalmoraRig::post(atmtest::json(members), atmtest::kOrigin).result();
    }
    // silentOn: the hex start of the APDU at which the card falls silent (VirtualCard).
    std::unique_ptr<KalmoraRig::VirtualCard> atmCard(std::vector<std::string> arguments = {},
                                                     bool inserted = true, const std::string& silentOn = "") {
        KalmoraRig::VirtualCard::Options options;
        options.inserted = inserted;
        options.silentOn = silentOn;
        options.card = {"atm"};
        options.card.insert(options.card.end(), arguments.begin(), arguments.end());
        auto card = std::make_unique<KalmoraRig::VirtualCard>(options);
        // EXPECT rather than ASSERT, because a method that returns a value cannot use ASSERT; the
        // card is handed out even when it is not running.
        EXPECT_TRUE(card->running());
        return card;
    }
    std::vector<Lines> runs() const { return atmtest::recordedRuns(record); }
    // The TAC APDUs the card received.
    static Lines tacCommands(const KalmoraRig::VirtualCard& card) {
        Lines out;
        // rfind with position 0 matches only at the start of the line, so the same digits inside
        // another command's data do not count.
        for (const std::string& line : card.received())
            if (line.rfind("00E21080", 0) == 0) out.push_back(line);
        return out;
    }
    // Works out the TAC with openssl, independently of the adapter: SHA-256 over compose and
    // serial, cut to 16 bytes, then triple-DES in CBC mode with a zero IV. 16 bytes are two whole
    // blocks, so without padding the result is 32 upper-case hex digits.
    std::string expectedTac(const std::string& compose, const std::string& serial8) {
        std::string in = daemon->folder() + "/tac-in";
        std::ofstream(in, std::ios::binary) << compose << serial8;
        return atmtest::trimmed(atmtest::shell(
            "openssl dgst -sha256 -binary " + in + " | head -c 16 | openssl enc -des-ede3-cbc -nopad -K " +
            atmtest::kTacKey + " -iv 0000000000000000 | xxd -p -u -c 256"));
    }
    // The AES key is the XOR of the two 32-byte settings, for example 00 ^ 0F = 0F for the first
    // byte. The message is the nonce followed by the first 8 bytes of the TAC, so tacHex needs at
    // least 16 digits. The 32-byte digest gains a full padding block, which gives 48 bytes or 64
    // Base64 characters.
    std::string expectedMac(const std::string& nonce, const std::string& tacHex) {
        std::string key;
        for (int i = 0; i < 32; ++i) {
            char pair[3];
            snprintf(pair, sizeof pair, "%02X",
                     std::stoi(std::string(atmtest::kAKey + 2 * i, 2), nullptr, 16) ^
                         std::stoi(std::string(atmtest::kBKey + 2 * i, 2), nullptr, 16));
            key += pair;
        }
        std::string in = daemon->folder() + "/mac-in";
        std::ofstream out(in, std::ios::binary);
        out << nonce;
        for (size_t i = 0; i < 16; i += 2)
            out << static_cast<char>(std::stoi(tacHex.substr(i, 2), nullptr, 16));
        // The stream is still in scope, so it must be closed here for its buffered bytes to reach
        // the file before openssl reads it.
        out.close();
        return atmtest::trimmed(atmtest::shell("openssl dgst -sha256 -binary " + in +
                                               " | openssl enc -aes-256-cbc -K " + key + " -iv " +
                                               std::string(32, '0') + " | base64 -w0"));
    }

    std::unique_ptr<Pcscd> pcscd;
    std::string adapterFile;  // the library startDaemon installs; "" for the build's adapter
    std::unique_ptr<Daemon> daemon;
    std::string record;
    std::string session;
};
