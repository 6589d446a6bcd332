// The main road with the real QML dialog program in an X server: the page asks for the PIN
// window, the user clicks the card's PIN on the shuffled pad, and the transaction window is
// confirmed by pulling the card out and back.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>
#include <string>

#include "AtmDaemonTest.h"
#include "XRig.h"

namespace {

using atmtest::kReader0;
using atmtest::Lines;
using atmtest::Members;

// Places of the pad's ten keys and of OK in the bank's PIN window, relative to its top left.
constexpr int kKeyWidth = 112, kKeyHeight = 82;
constexpr std::array<std::array<int, 2>, 10> kKeys{{{30, 269},
                                                    {161, 269},
                                                    {290, 269},
                                                    {418, 269},
                                                    {30, 366},
                                                    {161, 366},
                                                    {290, 366},
                                                    {418, 366},
                                                    {30, 462},
                                                    {161, 462}}};
constexpr std::array<int, 2> kOk{290, 462};

class AtmWindows : public AtmDaemon {
  protected:
    void SetUp() override {
        AtmDaemon::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        x = std::make_unique<KalmoraRig::XServer>();
        ASSERT_TRUE(x->running());
    }
    std::future<std::string> later(const std::string& function, const Members& more) {
        return std::async(std::launch::async, [=] { return call(function, more); });
    }
    std::string window() { return x->findClassWindow("KvMess_qt"); }
    void press(const std::string& w, const std::array<int, 2>& place) {
        x->click(w, place[0] + kKeyWidth / 2, place[1] + kKeyHeight / 2);
    }
    // The window's pad keys as it shows them, once painted: ten different pictures (a pad
    // read before its labels are drawn shows ten equal keys).
    std::vector<KalmoraRig::Picture> keyPictures(const std::string& w) {
        std::vector<KalmoraRig::Picture> keys;
        auto distinct = [&] {
            const KalmoraRig::Picture whole = x->picture(w);
            keys.clear();
            for (const auto& place : kKeys)
                keys.push_back(whole.crop(place[0], place[1], kKeyWidth, kKeyHeight));
            for (size_t i = 0; i < keys.size(); ++i)
                for (size_t j = i + 1; j < keys.size(); ++j)
                    if (keys[i].empty() || keys[i] == keys[j]) return false;
            return true;
        };
        EXPECT_TRUE(x->waitPainted(w));
        EXPECT_TRUE(KalmoraRig::waitFor("ten different keys on the pad", distinct, 30));
        return keys;
    }
    // The digits are shuffled per window, so a window of our own learns what each digit's key
    // looks like: all ten keys pressed in order give the digits in key order.
    void learnDigits() {
        KalmoraRig::XProgram program(*x, {KVMESS_QT, "qtRendwickTestPass", "60"});
        const std::string w = window();
        ASSERT_FALSE(w.empty()) << program.errors();
        digitKeys = keyPictures(w);
        for (const auto& place : kKeys) press(w, place);
        press(w, kOk);
        program.wait(15);
        const std::string line = program.lastLine();
        ASSERT_EQ(line.size(), 12u) << program.output();
        ASSERT_EQ(line.substr(0, 2), "0,");
        learnedDigits = line.substr(2);
    }
    // Per key of the window, the learned digit whose picture differs from it the least.
    std::string padDigits(const std::string& w) {
        std::string digits;
        for (const KalmoraRig::Picture& key : keyPictures(w)) {
            long best = -1;
            char digit = '?';
            for (size_t i = 0; i < digitKeys.size(); ++i) {
                const long differing = key.difference(digitKeys[i]);
                if (best < 0 || differing < best) best = differing, digit = learnedDigits[i];
            }
            digits += digit;
        }
        return digits;
    }
    void typePin(const std::string& w, const std::string& pin) {
        const std::string digits = padDigits(w);
        std::string sorted = digits;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, "0123456789") << "pad read as " << digits;
        for (char c : pin) press(w, kKeys[digits.find(c)]);
        press(w, kOk);
    }

    std::unique_ptr<KalmoraRig::XServer> x;
    std::vector<KalmoraRig::Picture> digitKeys;
    std::string learnedDigits;
};

TEST_F(AtmWindows, PinClickedOnThePadThenTransactionConfirmedByReplug) {
    auto card = atmCard({"--pin", "246810", "--serial", "88600123ABCDEFGH"});
    // The transaction window waits for every reader to be emptied and filled again.
    KalmoraRig::VirtualCard::Options other;
    other.reader = 1;
    KalmoraRig::VirtualCard second(other);
    ASSERT_TRUE(second.running());
    startDaemon({}, {}, {{KVMESS_QT, "KvMess_qt"}}, x->environment());
    ASSERT_NO_FATAL_FAILURE(learnDigits());
    ASSERT_EQ(call("ConnectCard", {{"ReaderName", kReader0}}), "0");
    card->clearReceived();

    auto verified = later("VerifyPIN", {{"ReaderName", kReader0}});
    const std::string pinWindow = window();
    ASSERT_FALSE(pinWindow.empty());
    ASSERT_NO_FATAL_FAILURE(typePin(pinWindow, "246810"));
    EXPECT_EQ(verified.get(), "0") << daemon->output();
    Lines verifies;
    for (const std::string& line : card->received())
        if (line.rfind("0020", 0) == 0) verifies.push_back(line);
    EXPECT_EQ(verifies, Lines{"0020001008246810FFFFFFFFFF"});

    const std::string nonce = "nonce-2026-12-26";
    card->clearReceived();
    auto signedTac = later("GenerateTAC", {{"cstrPIN", "246810"},
                                           {"iPCode", "2561"},
                                           {"cstrGenTAC",
                                            "P:2561;Acct:123456789012;Date:20261226;Seq:12345678;"
                                            "Time:20261226123000;Amt:1234567890123456"},
                                           {"cstrUserConirmData", "Amount:1,000;Time:12:30"},
                                           {"cstrNonce", KalmoraRig::base64(nonce)}});
    // The window writes each look at the readers to its standard error, the daemon's console:
    // "rtn=0" while it sees the card in, "rtn=14" once it sees it out. It looked once as it
    // opened, so the card is pulled out once it looks again.
    auto looks = [&](const char* seen) { return KalmoraRig::occurrences(daemon->output(), seen); };
    ASSERT_TRUE(KalmoraRig::waitFor(
        "the window to look at the readers", [&] { return looks("rtn=") > 0; }, 30,
        [&] { return daemon->consoleTail(); }));
    ASSERT_TRUE(card->remove() && second.remove());
    ASSERT_TRUE(KalmoraRig::waitFor(
        "the window to see the card out", [&] { return looks("rtn=14 ") > 0; }, 30,
        [&] { return daemon->consoleTail(); }));
    ASSERT_TRUE(card->insert() && second.insert());
    EXPECT_EQ(signedTac.get(), "0") << daemon->output();
    const std::string compose =
        "2561"
        "12345678901200"
        "20261226"
        "12345678"
        "20261226123000"
        "1234567890123456";
    EXPECT_EQ(tacCommands(*card), Lines{"00E2108040" + KalmoraRig::commandHex(compose) + "00"});
    EXPECT_EQ(call("GetTSAC"), expectedTac(compose, "88600123"));
}

}  // namespace
