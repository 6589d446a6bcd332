// The daemon fixture of the government-card tests: a private namespace, the SoftHSM2 token,
// the adapter installed beside the daemon with SoftHSM2 as its card module, a dialog program
// in the daemon's folder, the log at its most detailed, and the page's calls with curl.
#pragma once

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "DaemonRig.h"
#include "FakeDialog.h"
#include "VozeTest.h"

namespace vozetest {

using KalmoraRig::Daemon;
using KalmoraRig::json;
using KalmoraRig::Members;

inline const std::string kOrigin = "https://localhost:8443";
constexpr const char* kPathId = "17543329A7E24A4C9B99FCAB8E4CDAAF";
constexpr const char* kLogFolder = "/tmp/voze-log";
// A raw signature over SHA-256 of the message (without 0x10000 the data is the digest).
constexpr const char* kHashMessage = "65540";

class VozeDaemon : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        token = std::make_unique<VozeToken>();
        ASSERT_TRUE(token->ready()) << token->token().why();
        // The daemon reads its log settings at start: everything, to show no PIN reaches it.
        std::filesystem::create_directories("/tmp/BankRendwickKalmora");
        std::filesystem::create_directories(kLogFolder);
        writeAll("/tmp/BankRendwickKalmora/BankRendwickKalmora.ini",
                 std::string("[BankRendwickKalmora]\nLog File=") + kLogFolder +
                     "/kalmora.log\nLog MaxSize=100000000\nLog Level=5\n");
    }
    void TearDown() override {
        if (!daemon) return;
        EXPECT_EQ(daemon->stopCleanly(), "");
        if (HasFailure()) std::cout << daemon->consoleTail();
    }
    // Dialog replies by command word, printed by the fake program in the daemon's folder;
    // without replies, extra programs and settings may stand in for it.
    void startDaemon(const std::vector<std::pair<std::string, std::string>>& replies = {},
                     const std::vector<std::pair<std::string, std::string>>& programs = {},
                     const std::vector<std::string>& environment = {}) {
        Daemon::Options options;
        options.adapters = {{"BankRendwick", "RendwickVOZECryptAdapter"}};
        options.programs = {{KalmoraRig::SoftHsmToken::module(), "libGovCard_p11v1_V1351.so"}};
        options.environment = settings();
        options.environment.push_back("KALMORA_BANK_DOMAIN=localhost");
        options.environment.push_back(std::string("SOFTHSM2_CONF=") + getenv("SOFTHSM2_CONF"));
        options.environment.insert(options.environment.end(), environment.begin(), environment.end());
        options.programs.insert(options.programs.end(), programs.begin(), programs.end());
        options.start = false;
        daemon = std::make_unique<Daemon>(options);
        record = daemon->folder() + "/dialog-runs";
        KalmoraRig::FakeDialog dialog;
        for (const auto& [word, reply] : replies) dialog.answers[word].reply = reply;
        if (programs.empty()) dialog.write(daemon->folder() + "/KvMess_qt_VOZE", record);
        auto previous = std::filesystem::current_path();
        std::filesystem::current_path(daemon->folder());
        const bool started = daemon->start();
        std::filesystem::current_path(previous);
        ASSERT_TRUE(started) << daemon->output();
        auto reply = KalmoraRig::post(
            json({{"FunctionName", "GetVersion"}, {"PathID", kPathId}, {"minServerVersion", "1.3.23.1214"}}),
            kOrigin);
        ASSERT_EQ(reply.result(), "1.3.25.1020") << reply.body;
        session = reply.json["SessionID"];
        ASSERT_FALSE(session.empty());
    }
    std::string call(const std::string& function, Members more = {}) {
        Members members{{"SessionId", session}, {"FunctionName", function}};
        members.insert(members.end(), more.begin(), more.end());
        return KalmoraRig::post(json(members), kOrigin).result();
    }
    std::string lastError() { return call("get_lastError"); }
    std::string dialogRuns() const { return readAll(record); }
    std::string file(const std::string& name) const { return token->file(name); }

    // The Base64 PKCS#7 verifies over data; the signer's subject, or the reason it failed.
    std::string signer(const std::string& signature, const std::string& data) {
        writeAll(file("sig.b64"), signature);
        writeAll(file("data.bin"), data);
        shell(token->folder(), "base64 -d sig.b64 > sig.der");
        std::string out =
            shell(token->folder(),
                  "openssl cms -verify -noverify -binary -inform DER -in sig.der -content data.bin "
                  "-out /dev/null -signer signer.pem 2>cms.err && openssl x509 -in signer.pem -noout "
                  "-subject -nameopt RFC2253 || cat cms.err");
        return trimmed(out);
    }
    std::string signData(const std::string& data, int flags = 0) {
        return call("VOZE_SignData", {{"cstrOptPIN", kPin},
                                      {"cstrData", data},
                                      {"iFlags", std::to_string(flags)},
                                      {"iHashFlag", "4"}});
    }

    std::unique_ptr<VozeToken> token;
    std::unique_ptr<Daemon> daemon;
    std::string session;
    std::string record;
};

}  // namespace vozetest
