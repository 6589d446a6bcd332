// TAC command and MAC on the virtual chip ATM card, recomputed with the openssl command;
// the advanced-reader list encrypted with it.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "AtmTest.h"
#include "KvXCrypt.h"
#include "KvXWebATM.h"

using KalmoraRig::Pcscd;
using Lines = std::vector<std::string>;

namespace {

// Name of the reader in slot 0, the one the cards of these tests are connected through.
const std::string kReader0 = Pcscd::readerName(0);

// Turns each pair of hex digits into one byte, so "0C0D" becomes two bytes. A single digit left at
// the end is ignored, and a pair that does not start with a hex digit makes std::stoi throw.
std::string fromHexText(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

using atmtest::trimmed;

// Computes the expected TAC and MAC with the openssl command, so the adapter's results are
// compared with an independent calculation and not with its own code.
class Tac : public AtmCardTest {
  protected:
    // The adapter's state is shared by the whole process. It is set back to defaults after the
    // disconnect, so that values such as gisAdvReader do not carry over into the next test.
    void TearDown() override {
        KvWebATM_DisconnectCard(0);
        kvWebATMState() = KvWebATMState();
        AtmCardTest::TearDown();
    }
    std::string file(const std::string& name, const std::string& bytes) {
        std::string path = folder + "/" + name;
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before a shell command reads the file.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The card's TAC over the compose data, as openssl computes it.
    std::string expectedTac(const std::string& compose, const std::string& serial8) {
        // The card's serial is hashed right after the compose data, so a TAC depends on the card
        // as well as on the transaction.
        std::string in = file("tac-in", compose + serial8);
        // The first 16 of the 32 digest bytes are encrypted. They fill two 8-byte DES blocks
        // exactly, and without -nopad openssl would add a third block and the result would be
        // longer than the card's 16 bytes.
        return trimmed(atmtest::shell("openssl dgst -sha256 -binary " + in +
                                      " | head -c 16 | openssl enc -des-ede3-cbc -nopad -K " +
                                      atmtest::kTacKey + " -iv 0000000000000000 | xxd -p -u -c 256"));
    }
    // The MAC over nonce and the first 8 TAC bytes, as openssl computes it.
    std::string expectedMac(const std::string& nonce, const std::string& tac8) {
        std::string key;
        // The AES-256 key is the XOR of two 32-byte halves that are kept as hex text. It is built
        // byte by byte and written back as hex, the form -K takes: 0F and F0 would give FF.
        for (int i = 0; i < 32; ++i) {
            int a = std::stoi(std::string(atmtest::kAKey + 2 * i, 2), nullptr, 16);
            int b = std::stoi(std::string(atmtest::kBKey + 2 * i, 2), nullptr, 16);
            char pair[3];
            snprintf(pair, sizeof pair, "%02X", a ^ b);
            key += pair;
        }
        std::string in = file("mac-in", nonce + tac8);
        // Padding stays on here, so the 32-byte digest grows to 48 encrypted bytes, which are 64
        // Base64 characters.
        return trimmed(atmtest::shell("openssl dgst -sha256 -binary " + in +
                                      " | openssl enc -aes-256-cbc -K " + key + " -iv " +
                                      std::string(32, '0') + " | base64 -w0"));
    }
};

TEST_F(Tac, DoGetTacWritesSerialTacAndMac) {
    // The serial has 16 characters, but only the first eight are reported and enter the TAC
    // calculation.
    auto card = atmCard({"--serial", "12345678ABCDEFGH"});
    ASSERT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_OK);
    const std::string compose =
        "2561"
        "00000000000100"
        "20261226"
        "12345678"
        "20261226123000"
        "1234567890123456";
    char sn[48] = {}, tac[48] = {}, mac[112] = {};
    const auto* data = reinterpret_cast<const unsigned char*>(compose.data());
    // Without the PIN the card refuses the TAC; the buffers stay as they were.
    EXPECT_EQ(KvWebATM_DoGetTAC(data, 64, 0, sn, tac, mac, nullptr, 0), KVATM_ERR_GENERAL);
    EXPECT_STREQ(tac, "");
    ASSERT_EQ(KvWebATM_VerifyPIN("123456", 6, 0), KVATM_OK);
    // Drops the connect and PIN commands, so the count below covers the TAC command alone.
    card->clearReceived();
    // The nonce holds control bytes and is passed with its length, so it need not be printable
    // text.
    const std::string nonce = "page nonce \x01\x02";
    ASSERT_EQ(
        KvWebATM_DoGetTAC(data, 64, 0, sn, tac, mac, reinterpret_cast<const unsigned char*>(nonce.data()),
                          static_cast<int>(nonce.size())),
        KVATM_OK);
    ASSERT_EQ(card->received().size(), 1u);
    // The compose data is 4 + 14 + 8 + 8 + 14 + 16 = 64 bytes, hence the length byte 40 in hex.
    // The closing 00 is the expected-length byte.
    EXPECT_EQ(card->received()[0], "00E2108040" + KalmoraRig::commandHex(compose) + "00");
    EXPECT_EQ(std::string(sn, 8), "12345678");
    const std::string tacHex = expectedTac(compose, "12345678");
    ASSERT_EQ(tacHex.size(), 32u);
    EXPECT_EQ(std::string(tac), tacHex);
    const std::string macText = mac;
    // 64 Base64 characters and the newline the adapter puts after them, which trimmed() removes
    // before the comparison.
    ASSERT_EQ(macText.size(), 65u);
    EXPECT_EQ(macText.back(), '\n');
    // 16 hex digits are the first 8 TAC bytes. They enter the MAC as raw bytes, not as hex text.
    EXPECT_EQ(trimmed(macText), expectedMac(nonce, fromHexText(tacHex.substr(0, 16))));
    // No nonce: no MAC, the buffer keeps its text.
    ASSERT_EQ(KvWebATM_DoGetTAC(data, 64, 0, sn, tac, mac, nullptr, 0), KVATM_OK);
    EXPECT_EQ(std::string(mac), macText);
}

TEST_F(Tac, RequestLengthsAndCardLengths) {
    // Each script line pairs a command, or the start of one before "*", with its answer and status
    // word. The A4 line lets the connect succeed, and the E2 lines are told apart by their length
    // byte and data, so every request below reaches its own answer.
    auto card = scriptedCard(
        "00A40400* 9000\n"
        "00E21080FB* 9000\n"
        "00E210800331323300 30" +
        std::string(94, 'A') +
        "0010 9000\n"                                           // serial of 48 bytes
        "00E210800341424300 08313233343536373800FF0102 9000\n"  // TAC past the answer
        "00E2108002313200 6982\n"
        "00E2109002* 0102 9000\n"
        "00E2108002* 0102030405060708090A0B0C0D0E0F10111213 9000");
    ASSERT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_OK);
    std::vector<unsigned char> big(252, '1');
    char* answer = nullptr;
    int length = 0;
    // 251 data bytes is the limit: one more is refused before it reaches the card. With the 5-byte
    // header and the expected-length byte the longest command has 257 bytes, recorded as 514 hex
    // digits.
    EXPECT_EQ(KvWebATM_GetTAC(big.data(), 252, 0, &answer, &length), KVATM_ERR_BUFFER_TOO_SMALL);
    card->clearReceived();
    EXPECT_EQ(KvWebATM_GetTAC(big.data(), 251, 0, &answer, &length), KVATM_OK);
    ASSERT_EQ(card->received().size(), 1u);
    EXPECT_EQ(card->received()[0].size(), 257u * 2);
    // Both answers arrive with status 9000 and are still refused. A 48-byte serial would leave no
    // room for the terminator in `sn`, and the second answer announces FF but carries only two
    // more bytes. Nothing is copied in either case.
    char sn[48] = {}, tac[48] = {}, mac[112] = {};
    EXPECT_EQ(
        KvWebATM_DoGetTAC(reinterpret_cast<const unsigned char*>("123"), 3, 0, sn, tac, mac, nullptr, 0),
        KVATM_ERR_GENERAL);
    EXPECT_EQ(
        KvWebATM_DoGetTAC(reinterpret_cast<const unsigned char*>("ABC"), 3, 0, sn, tac, mac, nullptr, 0),
        KVATM_ERR_GENERAL);
    EXPECT_STREQ(sn, "");
    // A request handed over with its NUL: Lc leaves it out.
    const unsigned char request[] = "12";
    EXPECT_EQ(KvWebATM_GetTACEx(request, 3, 0, &answer, &length, mac, nullptr, 0), KVATM_ERR_GENERAL);
    // The card's own status word remains readable after the general error. The script has this
    // answer only for length byte 02, so it also shows that the NUL was not counted.
    EXPECT_EQ(GetSW12(), 0x6982u);
    ASSERT_EQ(KvWebATM_WRITE_RECORD_W_SNUM_TAC(reinterpret_cast<const unsigned char*>("xy"), 2, 0, &answer,
                                               &length),
              KVATM_OK);
    // The answer comes back as allocated hex text, two characters for each byte, and is released
    // with KvCryptMemFree.
    EXPECT_STREQ(answer, "0102");
    KvCryptMemFree(answer);
    answer = nullptr;
    const std::string nonce = "n";
    ASSERT_EQ(KvWebATM_GetTACEx(reinterpret_cast<const unsigned char*>("zz"), 2, 0, &answer, &length, mac,
                                reinterpret_cast<const unsigned char*>(nonce.data()), 1),
              KVATM_OK);
    EXPECT_STREQ(answer, "0102030405060708090A0B0C0D0E0F10111213");
    // The answer has 19 bytes, 01 to 13 in hex. The MAC covers the eight that start at the twelfth
    // byte, 0C, and here these are also the last eight.
    EXPECT_EQ(trimmed(mac), expectedMac(nonce, fromHexText("0C0D0E0F10111213")));
    KvCryptMemFree(answer);
}

TEST_F(Tac, MacNeedsTheKeySettings) {
    // One half of the key comes from this environment variable. Without it the call must fail and
    // leave the output pointer null, not build a MAC from the other half alone.
    unsetenv("KALMORA_MAC_BKEY");
    char* mac = nullptr;
    EXPECT_NE(CreateMAC(reinterpret_cast<const unsigned char*>("a"), 1,
                        reinterpret_cast<const unsigned char*>("b"), 1, &mac),
              KVATM_OK);
    EXPECT_EQ(mac, nullptr);
}

// The advanced-reader list as the bank's side encrypts it.
class AdvancedReaders : public Tac {
  protected:
    std::string encryptedList(const std::string& plain) {
        return atmtest::encryptedReaderList(folder, plain);
    }
    // Returns 1 when the list names the reader and 0 otherwise. `code` is separate from that: it
    // carries the result of a dialog or the error met while reading the list. The 30 turns up
    // again as an argument of the device detection window.
    int check(const std::string& reader, const std::string& list, int flags, int& code) {
        return KvWebATM_CheckAdvReader(reader.c_str(), list.c_str(), atmtest::kClassId, atmtest::kClassName,
                                       flags, 30, &code);
    }
};

TEST_F(AdvancedReaders, ListDecidesAndDialogsFollowTheFlags) {
    atmtest::FakeDialog qt;
    qt.answers["qtTestCaptcha"] = {"5038", ""};
    qt.answers["qtTestDeviceDetect"] = {"0 done", ""};
    dialogs(qt);
    // List entries are fragments of reader names: "Virtual PCD 00" is held by "Virtual PCD 00 01",
    // so that reader counts as advanced and no dialog starts although the flags ask for one.
    const std::string list = encryptedList("Pad Reader X;Virtual PCD 00");
    int code = -1;
    EXPECT_EQ(check("Virtual PCD 00 01", list, 0x8000 | 0x10000, code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(kvWebATMState().gisAdvReader);
    EXPECT_TRUE(runs().empty());
    // A reader outside the list leads to the dialogs. The captcha's 5038 becomes the code, and the
    // single recorded run shows that no detection window followed it.
    EXPECT_EQ(check("Desk Reader", list, 0x8000 | 0x10000, code), 0);
    EXPECT_EQ(code, 5038);
    EXPECT_FALSE(kvWebATMState().gisAdvReader);
    EXPECT_EQ(runs(), (std::vector<Lines>{{"qtTestCaptcha", "1", "1048576", "auto", "0"}}));
    EXPECT_EQ(check("Desk Reader", list, 0x10000 | 0x800000, code), 0);
    EXPECT_EQ(code, 0);
    // Without 0x8000 the detection window runs instead. Its reply "0 done" is read as 0, and the
    // flags are passed on in decimal.
    EXPECT_EQ(check("Desk Reader", list, 0x10000 | 0x40000, code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(runs().back(),
              (Lines{"qtTestDeviceDetect", "auto", "30", "1", std::to_string(0x10000 | 0x40000)}));
    // A list that cannot be decrypted ends the check with an error before any dialog, even though
    // both dialog flags are set. The unchanged run count proves it.
    const size_t before = runs().size();
    EXPECT_EQ(check("Virtual PCD 00 00", "not base64 at all!", 0x8000 | 0x10000, code), 0);
    EXPECT_NE(code, 0);
    EXPECT_EQ(runs().size(), before);
    EXPECT_EQ(check("Virtual PCD 00 00", "", 0, code), 0);
    EXPECT_EQ(code, KVATM_ERR_GENERAL);
    // A trailing ";" is no fragment that every name holds.
    EXPECT_EQ(check("Desk Reader", encryptedList("Pad Reader X;"), 0, code), 0);
    EXPECT_EQ(code, 0);
}

}  // namespace
