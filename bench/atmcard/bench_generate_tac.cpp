// GenerateTAC benchmark, one run, ratio printed: the full flow (fields checked and composed,
// two serial reads, PIN verify, TAC and MAC) against the sum of the same four APDU round
// trips sent bare over the same connection, rounds taken in turn (goal: at most 1.2).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KvXWebATM.h"
#include "PcscRig.h"
#include "WebATMComponents.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
constexpr int kFlowsPerRound = 100;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The four exchanges of the flow, sent bare.
double bareRoundTrips(const std::string& compose) {
    std::vector<std::vector<uint8_t>> apdus{
        {0x00, 0xB0, 0x00, 0x00, 0x10},
        {0x00, 0xB0, 0x00, 0x00, 0x10},
        {0x00, 0x20, 0x00, 0x10, 0x08, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    std::vector<uint8_t> tac{0x00, 0xE2, 0x10, 0x80, static_cast<uint8_t>(compose.size())};
    tac.insert(tac.end(), compose.begin(), compose.end());
    tac.push_back(0x00);
    apdus.push_back(tac);
    auto start = Clock::now();
    for (int i = 0; i < kFlowsPerRound; ++i) {
        for (const auto& apdu : apdus) {
            uint8_t answer[258];
            uint32_t length = sizeof answer;
            int sw = 0;
            if (sendRawAPDUEx(KvWebATM_GetStatus(), apdu.data(), static_cast<uint32_t>(apdu.size()), answer,
                              &length, &sw, 1) != 0 ||
                sw != 0x9000) {
                fprintf(stderr, "bare exchange failed (sw %04X)\n", sw);
                exit(1);
            }
        }
    }
    return seconds(Clock::now() - start);
}

double flows(const std::string& fields, const std::string& nonce) {
    auto start = Clock::now();
    for (int i = 0; i < kFlowsPerRound; ++i) {
        if (int rc = WebATM::GenerateTAC("123456", 2500, fields.c_str(), nullptr, nonce.c_str(), 0)) {
            fprintf(stderr, "GenerateTAC failed: %d\n", rc);
            exit(1);
        }
    }
    return seconds(Clock::now() - start);
}

}  // namespace

int main() {
    std::string why;
    if (!KalmoraRig::enterPcscNamespace(why)) {
        fprintf(stderr, "no private namespace: %s\n", why.c_str());
        return 2;
    }
    // Test values: the MAC needs its key halves.
    setenv("KALMORA_MAC_AKEY", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", 1);
    setenv("KALMORA_MAC_BKEY", "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0", 1);
    KalmoraRig::Pcscd pcscd;
    KalmoraRig::VirtualCard::Options options;
    options.card = {"atm"};
    KalmoraRig::VirtualCard card(options);
    if (!pcscd.running() || !card.running()) {
        fprintf(stderr, "pcscd or the virtual card did not start\n");
        return 1;
    }
    if (int rc = WebATM::ConnectCard(KalmoraRig::Pcscd::readerName(0).c_str())) {
        fprintf(stderr, "ConnectCard failed: %d\n", rc);
        return 1;
    }
    const std::string fields = "p:2500;a:ABCDEFGH;b:0123456789ABCDEF";
    const std::string compose = "2500ABCDEFGH0123456789ABCDEF";
    const std::string nonce = "bm9uY2UtMjAyNg==";
    // The flow's console lines go where a daemon's would, not into the measurement's terminal.
    fflush(stdout);
    int console = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    flows(fields, nonce);  // warm-up
    double bestFlow = 1e9, bestBare = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        bestFlow = std::min(bestFlow, flows(fields, nonce));
        bestBare = std::min(bestBare, bareRoundTrips(compose));
    }
    fflush(stdout);
    dup2(console, 1);
    close(devnull);
    close(console);
    WebATM::DisconnectCard();
    const double flowMs = bestFlow * 1000 / kFlowsPerRound;
    const double bareMs = bestBare * 1000 / kFlowsPerRound;
    const double ratio = bestFlow / bestBare;
    printf("GenerateTAC flow: %.3f ms; its 4 APDU round trips: %.3f ms; ratio %.3f (goal <= 1.2) %s\n",
           flowMs, bareMs, ratio, ratio <= 1.2 ? "ok" : "MISSED");
    return ratio <= 1.2 ? 0 : 1;
}
