// Pages of the three adapters through one daemon: in every order, one going on after another's
// copy is unloaded, two pages of one adapter at once, and a soak of mixed pages from several
// origins. Signatures are checked with the openssl command, the TAC against the virtual card's
// key, and every released copy must be gone from the daemon's memory map.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AtmDaemonTest.h"
#include "VozeTest.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

enum class Kind { Voze, Atm, SoftCert };

struct AdapterRow {
    Kind kind;
    const char* name;
    Members opening;
    const char* version;
};

const AdapterRow kVoze{Kind::Voze, "voze", {{"PathID", "17543329A7E24A4C9B99FCAB8E4CDAAF"}}, "1.3.25.1020"};
const AdapterRow kAtm{
    Kind::Atm, "atm", {{"LibDir", "BankRendwick"}, {"ComName", "RendwickWebATMAdapter"}}, "1.0.23.0528"};
const AdapterRow kSoftCert{
    Kind::SoftCert, "softcert", {{"PathID", "27A69977871A41F580B5520DD49B6654"}}, "1.0.21.0317"};
const AdapterRow* const kAdapters[] = {&kVoze, &kAtm, &kSoftCert};

// The daemon's three ports: pages on different ports are served by different listener threads,
// so their calls overlap for real.
constexpr unsigned short kPorts[] = {54430, 54530, 54630};

struct Page {
    explicit Page(const AdapterRow* adapter, std::string origin = atmtest::kOrigin,
                  unsigned short port = kPorts[0])
        : adapter(adapter), origin(std::move(origin)), port(port) {}
    const AdapterRow* adapter;
    std::string origin;
    unsigned short port;
    std::string session;
};

// What a check found: nothing when every answer was right.
struct Verdict {
    enum Kind { Good, Missing, Wrong, Crossed } kind = Good;
    std::string why;
    explicit operator bool() const { return kind == Good; }
};
Verdict missing(const std::string& why) {
    return {Verdict::Missing, why};
}
Verdict wrong(const std::string& why) {
    return {Verdict::Wrong, why};
}
std::ostream& operator<<(std::ostream& out, const Verdict& verdict) {
    return out << verdict.why;
}

// An answer that is no answer: the daemon gone (curl found nobody) or an empty reply.
bool absent(const std::string& answer) {
    return answer.empty() || answer == "<none>" || answer.rfind(KalmoraRig::Reply::NoReply, 0) == 0;
}

class MixedPages : public AtmDaemon {
  protected:
    void SetUp() override {
        AtmDaemon::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        token = std::make_unique<vozetest::VozeToken>();
        ASSERT_TRUE(token->ready()) << token->token().why();
        card = atmCard();
        makePfx();
        startAll();
    }

    // A failed run shows the end of the daemon's console, where a crash leaves its trace.
    void TearDown() override {
        if (HasFailure() && daemon) {
            const std::string console = daemon->output();
            std::printf("daemon console (end):\n%s\n",
                        console.substr(console.size() > 6000 ? console.size() - 6000 : 0).c_str());
        }
        AtmDaemon::TearDown();
    }

    // A CA and a user's PKCS#12 file for the software-certificate pages.
    void makePfx() {
        std::filesystem::create_directories(work);
        const std::string out = atmtest::shell(
            "cd " + work +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=MixedCA "
            "-days 30"
            " && openssl req -newkey rsa:2048 -nodes -keyout user.key -out user.csr -subj /CN=MixedUser"
            " && openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 30 -out user.pem"
            " && openssl pkcs12 -export -inkey user.key -in user.pem -out user.pfx -passout pass:pw 2>&1");
        ASSERT_TRUE(std::filesystem::exists(work + "/user.pfx")) << out;
    }

    // The three adapters from their build files, the card module and dialog programs beside them.
    void startAll() {
        Daemon::Options options;
        options.adapters = {};
        options.programs = {{KALMORA_VOZE_ADAPTER, "BankRendwick/RendwickVOZECryptAdapter.so"},
                            {KALMORA_ATM_ADAPTER, "BankRendwick/RendwickWebATMAdapter.so"},
                            {KALMORA_SOFTCERT_ADAPTER, "BankRendwick/RendwickKvCryptAdapter.so"},
                            {KalmoraRig::SoftHsmToken::module(), "libGovCard_p11v1_V1351.so"}};
        options.environment = vozetest::settings();
        for (const std::string& setting : atmtest::settings()) options.environment.push_back(setting);
        options.environment.push_back("KALMORA_BANK_DOMAIN=localhost");
        options.environment.push_back(std::string("SOFTHSM2_CONF=") + getenv("SOFTHSM2_CONF"));
        options.environment.push_back("LD_LIBRARY_PATH=.");
        options.start = false;
        daemon = std::make_unique<Daemon>(options);
        record = daemon->folder() + "/dialog-runs";
        atmtest::FakeDialog qt;
        qt.answers["qtRendwickTestGenerateTAC"] = {"0", ""};
        qt.write(daemon->folder() + "/KvMess_qt", record);
        atmtest::FakeDialog{}.write(daemon->folder() + "/Lib/KvMess_wx", record);
        atmtest::FakeDialog{}.write(daemon->folder() + "/KvMess_qt_VOZE", record);
        auto previous = std::filesystem::current_path();
        std::filesystem::current_path(daemon->folder());
        const bool started = daemon->start();
        std::filesystem::current_path(previous);
        ASSERT_TRUE(started) << daemon->output();
    }

    static std::string call(const Page& page, const std::string& function, const Members& more = {}) {
        Members members{{"SessionId", page.session}, {"FunctionName", function}};
        members.insert(members.end(), more.begin(), more.end());
        return KalmoraRig::post(atmtest::json(members), page.origin, {}, page.port).result();
    }

    static Verdict open(Page& page) {
        Members members{{"FunctionName", "GetVersion"}, {"minServerVersion", "1.3.23.1214"}};
        members.insert(members.end(), page.adapter->opening.begin(), page.adapter->opening.end());
        auto reply = KalmoraRig::post(atmtest::json(members), page.origin, {}, page.port);
        page.session = reply.json["SessionID"];
        if (absent(reply.result()) || page.session.empty()) return missing("opening: " + reply.body);
        if (reply.result() != page.adapter->version) return wrong("opening answered " + reply.result());
        return {};
    }

    Verdict release(Page& page) {
        const auto reply =
            KalmoraRig::post(atmtest::json({{"SessionId", page.session}, {"FunctionName", "KalmoraRelease"}}),
                             page.origin, {}, page.port);
        if (reply.curl != 0 || reply.status != 200) return missing("release: " + reply.body);
        if (mapped(page.session)) return wrong("copy of " + page.session + " still mapped");
        return {};
    }

    // The daemon's memory map names each loaded copy by its session id.
    bool mapped(const std::string& session) const {
        return readAll("/proc/" + std::to_string(daemon->pid()) + "/maps").find(session) != std::string::npos;
    }

    Verdict check(const Page& page, const std::string& tag) {
        switch (page.adapter->kind) {
            case Kind::Voze:
                return checkVoze(page, tag);
            case Kind::Atm:
                return checkAtm(page, tag);
            case Kind::SoftCert:
                return checkSoftCert(page, tag);
        }
        return wrong("no such adapter");
    }

    // Right and wrong PIN, then a PKCS#7 over the tag that openssl verifies against cert1.
    Verdict checkVoze(const Page& page, const std::string& tag) {
        for (const auto& [pin, expected] : {std::pair{vozetest::kPin, "0"}, std::pair{"000000", "9039"}}) {
            const std::string answer = call(page, "VOZE_VerifyPIN", {{"cstrPIN", pin}, {"iFlags", "0"}});
            if (absent(answer)) return missing("VerifyPIN");
            if (answer != expected) return wrong(std::string("VerifyPIN ") + pin + " answered " + answer);
        }
        const std::string signature =
            call(page, "VOZE_SignData",
                 {{"cstrOptPIN", vozetest::kPin}, {"cstrData", tag}, {"iFlags", "0"}, {"iHashFlag", "4"}});
        if (absent(signature)) return missing("VOZE_SignData: " + call(page, "get_lastError"));
        return signedByCert1(signature, tag);
    }

    // The Base64 PKCS#7 verifies over the data and names cert1 as its signer.
    Verdict signedByCert1(const std::string& signature, const std::string& data) {
        const std::string base = work + "/" + data;
        writeAll(base + ".b64", signature);
        writeAll(base + ".txt", data);
        const std::string out = atmtest::trimmed(atmtest::shell(
            "base64 -d " + base + ".b64 > " + base +
            ".der && openssl cms -verify -noverify -binary -inform DER -in " + base + ".der -content " +
            base + ".txt -out /dev/null -signer " + base + ".pem 2>/dev/null && openssl x509 -in " + base +
            ".pem -noout -subject -nameopt RFC2253"));
        if (out != "subject=CN=cert1") return wrong("signature of " + data + ": " + out);
        return {};
    }

    // A TAC over the tag's compose data, recomputed with the card's key.
    Verdict checkAtm(const Page& page, const std::string& tag) {
        if (std::string answer = call(page, "ConnectCard", {{"ReaderName", atmtest::kReader0}});
            answer != "0")
            return absent(answer) ? missing("ConnectCard") : wrong("ConnectCard answered " + answer);
        char field[17];
        std::snprintf(field, sizeof field, "%016zX", std::hash<std::string>{}(tag));
        const std::string answer = call(page, "GenerateTAC",
                                        {{"cstrPIN", "123456"},
                                         {"iPCode", "2500"},
                                         {"cstrGenTAC", std::string("f0:2500;f1:ABCDEFGH;f2:") + field},
                                         {"cstrUserConirmData", "Code:2500"},
                                         {"cstrNonce", KalmoraRig::base64("n")}});
        if (answer != "0")
            return absent(answer) ? missing("GenerateTAC") : wrong("GenerateTAC answered " + answer);
        const std::string tac = call(page, "GetTSAC");
        if (absent(tac)) return missing("GetTSAC");
        if (tac != expectedTac(std::string("2500ABCDEFGH") + field, "88600123"))
            return wrong("TAC of " + tag);
        return {};
    }

    // A PKCS#7 of the PKCS#12 file's key whose content openssl finds to be the tag.
    Verdict checkSoftCert(const Page& page, const std::string& tag) {
        const std::string signature = call(
            page, "P12Sign",
            {{"pfxpath", work + "/user.pfx"}, {"cstrpassword", "pw"}, {"cstrdata", tag}, {"iHashFlag", "4"}});
        if (absent(signature)) return missing("P12Sign: " + call(page, "GetErrorCode"));
        const std::string path = work + "/" + tag + ".p7";
        std::string body = signature;
        if (body.back() != '\n') body += "\n";
        writeAll(path, "-----BEGIN PKCS7-----\n" + body + "-----END PKCS7-----\n");
        const auto out = KalmoraRig::run({"openssl", "cms", "-verify", "-inform", "PEM", "-in", path,
                                          "-CAfile", work + "/ca.pem", "-purpose", "any"});
        if (out.status == 0 && out.out == tag) return {};
        // Another page's tag in a valid signature: the answer went to the wrong page.
        if (out.status == 0 && out.out.rfind("page-", 0) == 0)
            return {Verdict::Crossed, tag + " got " + out.out};
        return wrong("signature of " + tag);
    }

    // One page's life: opened, checked a few times, released.
    Verdict livePage(Page page, const std::string& tagBase, int checks) {
        if (Verdict v = open(page); !v) return v;
        for (int i = 0; i < checks; ++i)
            if (Verdict v = check(page, tagBase + "-" + std::to_string(i)); !v) return v;
        return release(page);
    }

    const std::string work = "/tmp/mixed-work";
    std::unique_ptr<vozetest::VozeToken> token;
    std::unique_ptr<KalmoraRig::VirtualCard> card;
};

std::string tag(const AdapterRow& adapter, int n) {
    return std::string("page-") + adapter.name + "-" + std::to_string(n);
}

// Each order of the three, one page at a time: each copy's unload must leave nothing behind
// that the next adapter's work runs into.
TEST_F(MixedPages, EveryOrderOfTheThreeAdapters) {
    std::vector<int> order{0, 1, 2};
    int n = 0;
    do {
        for (int index : order) {
            const AdapterRow& adapter = *kAdapters[index];
            SCOPED_TRACE(adapter.name);
            Page page{&adapter};
            ASSERT_TRUE(open(page));
            EXPECT_TRUE(mapped(page.session));
            const Verdict checked = check(page, tag(adapter, n++));
            EXPECT_TRUE(checked) << checked;
            const Verdict released = release(page);
            EXPECT_TRUE(released) << released;
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// A page goes on after the page of another adapter released its copy.
TEST_F(MixedPages, EachAdapterGoesOnAfterAnotherIsUnloaded) {
    int n = 0;
    for (const AdapterRow* first : kAdapters) {
        for (const AdapterRow* second : kAdapters) {
            if (first == second) continue;
            SCOPED_TRACE(std::string(first->name) + " then " + second->name);
            Page a{first}, b{second, atmtest::kOrigin, kPorts[1]};
            ASSERT_TRUE(open(a));
            ASSERT_TRUE(check(a, tag(*first, n++)));
            ASSERT_TRUE(open(b));
            ASSERT_TRUE(release(a));
            EXPECT_TRUE(check(b, tag(*second, n++)));
            EXPECT_TRUE(release(b));
        }
    }
}

// Two government-card pages on one token at once, on two listeners: right and wrong PIN and
// signatures answer right for each, whatever the other page's login or logout does.
TEST_F(MixedPages, TwoGovernmentPagesOnOneToken) {
    Page a{&kVoze, "https://localhost:8443", kPorts[0]}, b{&kVoze, "https://localhost:9443", kPorts[1]};
    ASSERT_TRUE(open(a));
    ASSERT_TRUE(open(b));
    std::vector<Verdict> verdicts(2);
    std::thread other([&] {
        for (int i = 0; i < 6 && verdicts[1]; ++i) verdicts[1] = check(b, tag(kVoze, 100 + i));
    });
    for (int i = 0; i < 6 && verdicts[0]; ++i) verdicts[0] = check(a, tag(kVoze, i));
    other.join();
    EXPECT_TRUE(verdicts[0]) << verdicts[0];
    EXPECT_TRUE(verdicts[1]) << verdicts[1];

    // A login kept across calls: the other page shares it with the same PIN, and neither its
    // logout nor its refused PIN ends it; a wrong PIN is judged by the token once it is free.
    ASSERT_EQ(call(a, "VOZE_SignDataInit", {{"sOptPIN", vozetest::kPin}, {"lFlags", "0"}}), "0");
    EXPECT_EQ(call(b, "VOZE_VerifyPIN", {{"cstrPIN", vozetest::kPin}, {"iFlags", "0"}}), "0");
    EXPECT_EQ(call(b, "VOZE_VerifyPIN", {{"cstrPIN", "000000"}, {"iFlags", "0"}}), "9066");
    const std::string staged =
        call(a, "VOZE_SignDataUpdate", {{"cstrData", "staged"}, {"iFlags", "0"}, {"iHashFlag", "4"}});
    EXPECT_EQ(call(a, "VOZE_SignDataFinal", {{"lFlags", "0"}}), "0");
    EXPECT_EQ(call(b, "VOZE_VerifyPIN", {{"cstrPIN", "000000"}, {"iFlags", "0"}}), "9039");
    const Verdict signature = signedByCert1(staged, "staged");
    EXPECT_TRUE(signature) << signature;
    EXPECT_TRUE(release(a));
    EXPECT_TRUE(release(b));
}

// Two software-certificate pages signing at once; one releases its copy while the other goes on.
TEST_F(MixedPages, SoftCertPageGoesOnWhileTheOtherReleases) {
    Page a{&kSoftCert, "https://localhost:8443", kPorts[0]},
        b{&kSoftCert, "https://localhost:9443", kPorts[1]};
    ASSERT_TRUE(open(a));
    ASSERT_TRUE(open(b));
    std::atomic<int> bDone{0};
    Verdict bVerdict;
    std::thread other([&] {
        for (int i = 0; i < 10 && bVerdict; ++i, ++bDone) bVerdict = check(b, tag(kSoftCert, 100 + i));
    });
    Verdict aVerdict;
    for (int i = 0; i < 3 && aVerdict; ++i) aVerdict = check(a, tag(kSoftCert, i));
    if (aVerdict) aVerdict = release(a);
    const int whileReleasing = bDone;
    other.join();
    EXPECT_TRUE(aVerdict) << aVerdict;
    EXPECT_TRUE(bVerdict) << bVerdict;
    EXPECT_LT(whileReleasing, 10) << "the other page had ended before the release";
    EXPECT_TRUE(release(b));
}

// Mixed pages from several origins for KALMORA_SOAK_SECONDS (a few seconds by default): two
// government-card tabs, two software-certificate pages and the chip card, each page opened,
// checked a few times and released, on all three listeners. No answer may be crossed, wrong
// or missing.
TEST_F(MixedPages, MixedSoak) {
    const char* setting = std::getenv("KALMORA_SOAK_SECONDS");
    const int seconds = setting ? std::atoi(setting) : 4;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    struct Worker {
        const AdapterRow* adapter;
        std::string origin;
        unsigned short port;
    };
    const std::vector<Worker> workers{{&kVoze, "https://localhost:8443", kPorts[0]},
                                      {&kVoze, "https://localhost:9443", kPorts[1]},
                                      {&kSoftCert, "https://localhost:8444", kPorts[2]},
                                      {&kSoftCert, "https://localhost:9444", kPorts[0]},
                                      {&kAtm, "https://localhost:8445", kPorts[1]}};
    std::mutex lock;
    std::vector<std::string> faults;
    int counts[4] = {};
    std::vector<int> pages(workers.size());
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers.size(); ++w) {
        threads.emplace_back([&, w] {
            const Worker& worker = workers[w];
            for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
                Page page{worker.adapter, worker.origin, worker.port};
                const Verdict v =
                    livePage(page, tag(*worker.adapter, 1000 * static_cast<int>(w) + n), 1 + n % 3);
                std::lock_guard<std::mutex> hold(lock);
                ++counts[v.kind];
                ++pages[w];
                if (!v) faults.push_back(std::string(worker.adapter->name) + ": " + v.why);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::printf("soak %d s: %d pages good, %d missing, %d wrong, %d crossed\n", seconds,
                counts[Verdict::Good], counts[Verdict::Missing], counts[Verdict::Wrong],
                counts[Verdict::Crossed]);
    for (size_t w = 0; w < workers.size(); ++w) EXPECT_GT(pages[w], 0) << workers[w].origin;
    EXPECT_EQ(counts[Verdict::Missing] + counts[Verdict::Wrong] + counts[Verdict::Crossed], 0)
        << (faults.empty() ? "" : faults.front());
}

}  // namespace
