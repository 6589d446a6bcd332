// A page driving the chip ATM card end to end through the daemon with curl: pcscd with the
// virtual reader and the virtual chip ATM card in the daemon's private namespace, fake
// dialog programs in the daemon's folder, and TAC and MAC recomputed with openssl.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AtmDaemonTest.h"

using atmtest::json;
using atmtest::kOrigin;
using atmtest::kReader0;
using atmtest::trimmed;
using Lines = atmtest::Lines;
using Members = atmtest::Members;

namespace {

// The confirmation window that asks for the card to be pulled and put back.
atmtest::FakeDialog::Answer replug(pid_t out, pid_t in) {
    return {"0", "    kill -USR1 " + std::to_string(out) + "; sleep 1; kill -USR2 " + std::to_string(in) +
                     "; sleep 1.5"};
}

TEST_F(AtmDaemon, PageDrivesTheCardEndToEnd) {
    auto card = atmCard({"--pin", "246810", "--serial", "88600123ABCDEFGH"});
    atmtest::FakeDialog qt;
    qt.answers["qtRendwickTestGenerateTAC"] = replug(card->pid(), card->pid());
    qt.answers["qtRendwickTestPass"] = {"0,135790", ""};
    startDaemon(qt);
    EXPECT_EQ(call("GetErrorCode"), "0");  // the version query at opening stored 0
    EXPECT_EQ(call("GetReaderList"), "Virtual PCD 00 00;Virtual PCD 00 01;");
    EXPECT_EQ(call("GetTSAC"), "");
    EXPECT_EQ(call("ConnectCard", {{"ReaderName", kReader0}}), "0");
    EXPECT_EQ(call("GetCardStatus"), "0");
    card->clearReceived();
    EXPECT_EQ(call("VerifyPIN", {{"ReaderName", kReader0}, {"cstrPIN", "246810"}}), "0");
    EXPECT_EQ(card->received(), Lines{"0020001008246810FFFFFFFFFF"});
    EXPECT_EQ(call("ChangePIN", {{"cstrPIN", "246810"}, {"cstrnewPIN", "135790"}}), "0");
    // The PIN window answers the new PIN.
    EXPECT_EQ(call("VerifyPIN", {{"ReaderName", kReader0}}), "0");
    EXPECT_EQ(runs(), (std::vector<Lines>{{"qtRendwickTestPass", "60"}}));
    EXPECT_EQ(call("GetSN"), KalmoraRig::commandHex("88600123ABCDEFGH"));
    EXPECT_EQ(call("SelectEF", {{"cstrEFID", "1080"}}), "0");
    EXPECT_EQ(call("ReadRecord", {{"index", "1"}, {"iFlags", std::to_string(0x1000000)}}),
              "414243|4445|3132333435363738");

    const std::string nonce = "nonce-2026-12-26";
    card->clearReceived();
    EXPECT_EQ(call("GenerateTAC", {{"cstrPIN", "135790"},
                                   {"iPCode", "2561"},
                                   {"cstrGenTAC",
                                    "P:2561;Acct:123456789012;Date:20261226;Seq:12345678;"
                                    "Time:20261226123000;Amt:1234567890123456"},
                                   {"cstrUserConirmData", "Amount:1,000;Time:12:30"},
                                   {"cstrNonce", KalmoraRig::base64(nonce)}}),
              "0");
    const std::string compose =
        "2561"
        "12345678901200"
        "20261226"
        "12345678"
        "20261226123000"
        "1234567890123456";
    EXPECT_EQ(tacCommands(*card), Lines{"00E2108040" + KalmoraRig::commandHex(compose) + "00"});
    const std::string tac = expectedTac(compose, "88600123");
    EXPECT_EQ(call("GetTSAC"), tac);
    EXPECT_EQ(call("GetTSN"), "88600123");
    EXPECT_EQ(trimmed(call("GetTMAC")), expectedMac(nonce, tac));
    EXPECT_EQ(runs().back(), (Lines{"qtRendwickTestGenerateTAC",
                                    KalmoraRig::commandHex("Amount:1,000<br>Time:12<br>"), "120", "auto"}));
    // No PIN in the daemon's console, in clear or as a PIN block.
    const std::string console = daemon->output();
    for (const char* secret : {"246810", "135790"})
        EXPECT_EQ(console.find(secret), std::string::npos) << secret;
}

// One GenerateTAC per processing code of the format table, each with its field count.
struct CodeCase {
    int pcode;
    std::vector<std::string> fields;  // values in page order
    std::string compose;              // what the TAC command must carry
};

std::vector<CodeCase> codeCases() {
    const std::string acct = "000000123456";  // 12 digits: "00" follows in the card's form
    std::vector<CodeCase> cases;
    cases.push_back({2500, {"2500", "ABCDEFGH", "0123456789ABCDEF"}, "2500ABCDEFGH0123456789ABCDEF"});
    for (int code : {2510, 2561, 2562, 2563, 2564})
        cases.push_back(
            {code,
             {std::to_string(code), acct, "20261226", "00000001", "20261226120000", "0000000000010000"},
             std::to_string(code) + acct + "00" +
                 "20261226"
                 "00000001"
                 "20261226120000"
                 "0000000000010000"});
    for (int code : {2520, 2521, 2522, 2523, 2524})
        cases.push_back({code,
                         {std::to_string(code), acct, "20261226", "00000001", "20261226120000",
                          "0000000000010000", "9999888877776666"},
                         std::to_string(code) + acct + "00" +
                             "20261226"
                             "00000001"
                             "20261226120000"
                             "0000000000010000"
                             "9999888877776666"});
    for (int code : {2531, 2532, 2568})
        cases.push_back(
            {code,
             {std::to_string(code), acct, "20261226", "00000001", "20261226120000", "00812", "1", "42"},
             std::to_string(code) + acct + "00" +
                 "20261226"
                 "00000001"
                 "20261226120000"
                 "00812"
                 "1" +
                 std::string(14, '0') + "42"});
    cases.push_back({2566,
                     {"2566", acct, "0000000000001234", "20261226", "20261226120000", "10", "20", "PAYEE"},
                     "2566" + acct + "00" +
                         "0000000000001234"
                         "20261226"
                         "20261226120000"
                         "10"
                         "20"
                         "PAYEE"});
    cases.push_back({2590,
                     {"2590", "ABCDEFGHIJ", "20261226", "20261226120000", "XYZ", "TAIL"},
                     "2590"
                     "ABCDEFGHIJ      "
                     "20261226"
                     "20261226120000"
                     "XYZ       "});
    return cases;
}

class ProcessingCodes : public AtmDaemon, public testing::WithParamInterface<CodeCase> {};

TEST_P(ProcessingCodes, ComposeReachesTheCard) {
    auto card = atmCard();
    atmtest::FakeDialog qt;
    qt.answers["qtRendwickTestGenerateTAC"] = {"0", ""};
    startDaemon(qt);
    ASSERT_EQ(call("ConnectCard", {{"ReaderName", kReader0}}), "0");
    std::string fields;
    for (size_t i = 0; i < GetParam().fields.size(); ++i)
        fields += (i ? ";f" : "f") + std::to_string(i) + ":" + GetParam().fields[i];
    card->clearReceived();
    EXPECT_EQ(call("GenerateTAC", {{"cstrPIN", "123456"},
                                   {"iPCode", std::to_string(GetParam().pcode)},
                                   {"cstrGenTAC", fields},
                                   {"cstrUserConirmData", "Code:" + std::to_string(GetParam().pcode)},
                                   {"cstrNonce", KalmoraRig::base64("n")}}),
              "0");
    const std::string& compose = GetParam().compose;
    char lc[3];
    snprintf(lc, sizeof lc, "%02X", static_cast<unsigned>(compose.size()));
    EXPECT_EQ(tacCommands(*card),
              Lines{"00E21080" + std::string(lc) + KalmoraRig::commandHex(compose) + "00"});
    EXPECT_EQ(call("GetTSAC"), expectedTac(compose, "88600123"));
    EXPECT_EQ(runs().back()[1], KalmoraRig::commandHex("Code:" + std::to_string(GetParam().pcode) + "<br>"));
}

INSTANTIATE_TEST_SUITE_P(AtmDaemon, ProcessingCodes, testing::ValuesIn(codeCases()),
                         [](const testing::TestParamInfo<CodeCase>& info) {
                             return "pcode" + std::to_string(info.param.pcode);
                         });

TEST_F(AtmDaemon, SwappedCardIsRefused) {
    auto card = atmCard({"--serial", "1111111111111111"});
    auto other = atmCard({"--serial", "2222222222222222"}, false);
    atmtest::FakeDialog qt;
    qt.answers["qtRendwickTestGenerateTAC"] = replug(card->pid(), other->pid());
    startDaemon(qt);
    ASSERT_EQ(call("ConnectCard", {{"ReaderName", kReader0}}), "0");
    EXPECT_EQ(call("GenerateTAC", {{"cstrPIN", "123456"},
                                   {"iPCode", "2500"},
                                   {"cstrGenTAC", "a:2500;b:ABCDEFGH;c:0123456789ABCDEF"},
                                   {"cstrUserConirmData", "Amount:1"},
                                   {"cstrNonce", KalmoraRig::base64("n")}}),
              "3002");
    EXPECT_TRUE(tacCommands(*other).empty());
    for (const std::string& apdu : other->received()) EXPECT_NE(apdu.rfind("0020", 0), 0u) << apdu;
}

TEST_F(AtmDaemon, AdvancedReaderFlow) {
    auto card = atmCard({"--pinpad", "1"});
    atmtest::FakeDialog qt, wx;
    qt.answers["qtRendwickTestGenerateTAC2"] = {"0", ""};
    qt.answers["qtRendwickTestPass"] = {"0,123456", ""};
    wx.answers["wxTestShowTip"] = {"5070", ""};  // a failing tip does not stop the TAC
    startDaemon(qt, wx);
    ASSERT_EQ(call("ConnectCard", {{"ReaderName", kReader0}}), "0");
    // The page's plain list: on an advanced reader a missing PIN goes to the card layer.
    EXPECT_EQ(call("VerifyPIN", {{"ReaderName", kReader0}, {"AdvReaderList", ";;PIN Pad;Virtual PCD"}}),
              "5005");
    EXPECT_EQ(call("VerifyPIN", {{"ReaderName", kReader0}, {"AdvReaderList", ";;;"}}), "0");  // PIN window
    // The encrypted list decides it again; without dialog flags no window opens.
    EXPECT_EQ(call("DetectAdvReader", {{"cstrReader", kReader0}, {"cstrAdvReaderList", ""}}), "5005");
    EXPECT_EQ(
        call("DetectAdvReader", {{"cstrReader", kReader0},
                                 {"cstrAdvReaderList",
                                  atmtest::encryptedReaderList(daemon->folder(), "PIN Pad;Virtual PCD 00")}}),
        "0");
    card->clearReceived();
    EXPECT_EQ(call("GenerateTAC", {{"iPCode", "2500"},
                                   {"cstrGenTAC", "a:2500;b:ABCDEFGH;c:0123456789ABCDEF"},
                                   {"cstrNonce", KalmoraRig::base64("n")}}),
              "0");
    EXPECT_EQ(runs(), (std::vector<Lines>{{"qtRendwickTestPass", "60"},
                                          {"qtRendwickTestGenerateTAC2", "120", "auto"},
                                          {"wxTestShowTip", "60", "60"}}));
    EXPECT_EQ(tacCommands(*card).size(), 1u);
    for (const std::string& apdu : card->received()) EXPECT_NE(apdu.rfind("0020", 0), 0u) << apdu;
    EXPECT_EQ(call("GetErrorCode"), "5070");
    // GetTAC on the advanced reader: no PIN window; hex request data over 500 characters refused.
    EXPECT_EQ(call("GetTAC", {{"cstrData", std::string(502, 'A')},
                              {"cstrNonce", KalmoraRig::base64("n")},
                              {"iFlags", std::to_string(0x1000000)}}),
              "");
    EXPECT_EQ(call("GetErrorCode"), "5003");
    EXPECT_EQ(call("GetTAC", {{"cstrData", "2590AB"}, {"cstrNonce", KalmoraRig::base64("n")}}).substr(0, 2),
              "08");
    EXPECT_EQ(runs().size(), 3u);
}

TEST_F(AtmDaemon, MissingAndPulledCards) {
    auto card = atmCard({}, false);
    atmtest::FakeDialog qt;
    startDaemon(qt);
    const Members tac{{"cstrPIN", "123456"},
                      {"iPCode", "2500"},
                      {"cstrGenTAC", "a:2500;b:ABCDEFGH;c:0123456789ABCDEF"},
                      {"cstrNonce", KalmoraRig::base64("n")}};
    EXPECT_EQ(call("GenerateTAC", tac), "13");
    EXPECT_EQ(call("GetSN"), "");
    EXPECT_EQ(call("GetErrorCode"), "13");
    EXPECT_EQ(call("ConnectCard", {{"ReaderName", kReader0}}), "3005");
    ASSERT_TRUE(card->insert());
    ASSERT_EQ(call("ConnectCard", {{"ReaderName", kReader0}}), "0");
    ASSERT_TRUE(card->remove());
    EXPECT_EQ(call("GetSN"), "");
    const std::string code = call("GetErrorCode");
    EXPECT_TRUE(code == "17" || code == "19") << code;
    const std::string pulled = call("GenerateTAC", tac);
    EXPECT_TRUE(pulled == "17" || pulled == "19") << pulled;
    // The key check refuses a missing confirmation text before the card is asked.
    Members checked = tac;
    checked.push_back({"AdapterJsonKeyCheck", "true"});
    EXPECT_EQ(call("GenerateTAC", checked), "61016");
    EXPECT_EQ(call("Kv_SendString", {{"BHOTACcontent", "hello"}}), "5902");
}

// A card that stops answering at the TAC command, GenerateTAC's last exchange.
const std::string kTacCommand = "00E21080";
const Members kTacRequest{{"cstrPIN", "123456"},
                          {"iPCode", "2500"},
                          {"cstrGenTAC", "a:2500;b:ABCDEFGH;c:0123456789ABCDEF"},
                          {"cstrNonce", KalmoraRig::base64("n")}};

// True once the card has received an APDU that begins with the prefix.
bool waitForCommand(const KalmoraRig::VirtualCard& card, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& apdu : card.received())
            if (apdu.rfind(prefix, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class SilentCard : public AtmDaemon {
  protected:
    // ConnectCard until the reader is no longer held by another connection (3005), at most 20 s.
    std::string connectOnceFree() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string answer;
        do {
            answer = call("ConnectCard", {{"ReaderName", kReader0}});
        } while (answer == "3005" && std::chrono::steady_clock::now() < deadline);
        return answer;
    }
    // A connected page whose GenerateTAC ran out of time (20) on the card that fell silent at the
    // TAC command, in the adapter copy with the short exchange limit; null when that went wrong.
    std::unique_ptr<KalmoraRig::VirtualCard> timedOutExchange() {
        auto card = atmCard({}, true, kTacCommand);
        adapterFile = KALMORA_SHORT_LIMIT_ADAPTER;
        startDaemon({});
        const std::string connected = call("ConnectCard", {{"ReaderName", kReader0}});
        EXPECT_EQ(connected, "0");
        const std::string tac = connected == "0" ? call("GenerateTAC", kTacRequest) : "";
        EXPECT_EQ(tac, "20");
        return tac == "20" ? std::move(card) : nullptr;
    }
    static size_t copiesLeft() {
        size_t count = 0;
        std::error_code none;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp/BankRendwickKalmora", none))
            count += entry.path().extension() == ".so";
        return count;
    }
};

// The exchange runs out of time, the card answers again, the page reconnects and ends its
// session. The copy that ran the stuck exchange stays mapped after its unload, so the session's
// end itself must let the card go (the page connects exclusively): the next page connects.
TEST_F(SilentCard, SessionEndFreesTheReader) {
    auto card = timedOutExchange();
    ASSERT_TRUE(card);
    ASSERT_TRUE(card->answerAgain());
    // The stuck exchange gives its connection up once the late answer comes.
    ASSERT_EQ(connectOnceFree(), "0");
    EXPECT_EQ(call("GetSN"), KalmoraRig::commandHex("8860012345678901"));
    EXPECT_EQ(call("KalmoraRelease"), "<none>");
    EXPECT_EQ(copiesLeft(), 0u);
    session = open();
    EXPECT_EQ(call("ConnectCard", {{"ReaderName", kReader0}}), "0");
}

// The session ends while its card is still silent: the stuck exchange holds the reader and
// is not waited for; once the card answers, the exchange lets the reader go by itself, after its
// copy was released.
TEST_F(SilentCard, SessionEndsWhileTheCardIsStillSilent) {
    auto card = timedOutExchange();
    ASSERT_TRUE(card);
    EXPECT_EQ(call("KalmoraRelease"), "<none>");
    EXPECT_EQ(copiesLeft(), 0u);
    session = open();
    EXPECT_EQ(call("ConnectCard", {{"ReaderName", kReader0}}), "3005");
    ASSERT_TRUE(card->answerAgain());
    EXPECT_EQ(connectOnceFree(), "0");
    EXPECT_EQ(call("GetSN"), KalmoraRig::commandHex("8860012345678901"));
}

// A stop while the card keeps silent ends the daemon at once, not when the exchange's 60 s run
// out, and cleanly: sessions released, copies deleted, the daemon's folder left empty.
TEST_F(SilentCard, StopDoesNotWaitForTheCard) {
    auto card = atmCard({}, true, kTacCommand);
    startDaemon({});
    ASSERT_EQ(call("ConnectCard", {{"ReaderName", kReader0}}), "0");
    std::string answer;
    std::thread page([&] { answer = call("GenerateTAC", kTacRequest); });
    const bool silent = waitForCommand(*card, kTacCommand);
    const auto start = std::chrono::steady_clock::now();
    const std::string unclean = daemon->stopCleanly();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    page.join();
    ASSERT_TRUE(silent);
    EXPECT_EQ(unclean, "");
    EXPECT_LT(took.count(), 15.0) << "seconds to stop";
    EXPECT_NE(answer, "0");
    EXPECT_TRUE(std::filesystem::is_empty("/tmp/BankRendwickKalmora"));
    if (HasFailure()) std::cout << daemon->consoleTail();
    daemon.reset();
}

TEST_F(AtmDaemon, OriginNotAllowed) {
    auto card = atmCard();
    startDaemon({});
    // A page of another origin is refused at the opening, by the adapter's unlock.
    auto opened = KalmoraRig::post(json({{"FunctionName", "GetReaderList"},
                                         {"LibDir", "BankRendwick"},
                                         {"ComName", "RendwickWebATMAdapter"},
                                         {"minServerVersion", "1.3.23.1214"}}),
                                   "https://elsewhere.example");
    EXPECT_EQ(opened.result(), "61908") << opened.body;
    EXPECT_EQ(opened.json.count("SessionID"), 0u);
    EXPECT_EQ(call("GetReaderList"), "Virtual PCD 00 00;Virtual PCD 00 01;");
}

}  // namespace
