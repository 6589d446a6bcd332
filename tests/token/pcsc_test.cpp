// PC/SC helpers against pcscd with the virtual reader and scripted virtual cards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "KvSCUtil.h"
#include "PcscTest.h"
#include "TempDir.h"
#include "kvlog.h"

using KalmoraRig::Pcscd;

namespace {

using KalmoraRig::TempDir;

const std::string kReader0 = Pcscd::readerName(0);
const std::string kReader1 = Pcscd::readerName(1);

// The list is one block of names, each ended by a null, with an empty name as the end mark:
// "A\0B\0\0" gives A and B. Stepping by strlen + 1 lands on the next name or on the end mark. The
// block belongs to the caller and goes back through KvSCMemFree.
std::vector<std::string> readerNames() {
    char* list = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(KvSCListReaders(nullptr, &list, &length), KVSC_OK);
    std::vector<std::string> names;
    for (const char* name = list; name && *name; name += strlen(name) + 1) names.emplace_back(name);
    KvSCMemFree(list);
    return names;
}

// Releases the record when a test ends, also after a failed ASSERT. The tests declare it after the
// virtual card, so it is destroyed first, while the card still exists. A failed connect leaves
// card null, and the release then gets that null.
struct Connection {
    _scinfo* card = nullptr;
    ~Connection() { KvSCStatusRelease(card); }
};

std::string hex(const uint8_t* data, size_t length) {
    std::string out;
    // Two digits and the terminator that snprintf writes.
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02X", data[i]);
        out += pair;
    }
    return out;
}

}  // namespace

// This is a plain TEST without a fixture, so nothing here starts pcscd. Scanning must also leave
// the record pointer null, since callers release whatever they find in it.
TEST(PcscNoService, EveryEntryAnswersContextFailure) {
    std::string why;
    if (!KalmoraRig::enterPcscNamespace(why)) GTEST_SKIP() << why;
    char* list = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(KvSCListReaders(nullptr, &list, &length), KVSC_ERR_CONTEXT);
    EXPECT_EQ(DetectCardStatus(nullptr), KVSC_ERR_CONTEXT);
    _scinfo* card = nullptr;
    EXPECT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &card), KVSC_ERR_CONTEXT);
    EXPECT_EQ(card, nullptr);
    // A missing output pointer is reported as such, even with no service to talk to: arguments are
    // checked first.
    EXPECT_EQ(KvSCListReaders(nullptr, nullptr, &length), KVSC_ERR_BAD_ARGUMENT);
}

TEST_F(NoReaderTest, EmptyListAndNoCard) {
    char* list = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(KvSCListReaders(nullptr, &list, &length), KVSC_OK);
    // With no readers the list is just its end mark, so the length is 1 and not 0, and there is
    // still a block to free.
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(list[0], '\0');
    KvSCMemFree(list);
    EXPECT_EQ(DetectCardStatus(nullptr), KVSC_ERR_NO_CARD);
}

TEST_F(PcscTest, EmptyReadersAreListedAndHoldNoCard) {
    EXPECT_EQ(readerNames(), (std::vector<std::string>{kReader0, kReader1}));
    // DetectCardStatus writes a line to standard output, and the exact text is part of what is
    // tested.
    testing::internal::CaptureStdout();
    EXPECT_EQ(DetectCardStatus(nullptr), KVSC_ERR_NO_CARD);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DetectCardStatus 14\n");
    _scinfo* card = nullptr;
    EXPECT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &card), KVSC_ERR_NO_CARD);
    EXPECT_EQ(card, nullptr);
}

// The card sits in the second reader. Null and the empty string accept any reader, a common prefix
// matches too, and a full name picks a single reader, so the first reader's name finds no card
// although one is present elsewhere.
TEST_F(PcscTest, CardPresenceFollowsTheReaderPrefix) {
    auto card = insertCard("", 1);
    EXPECT_EQ(DetectCardStatus(nullptr), KVSC_OK);
    EXPECT_EQ(DetectCardStatus(""), KVSC_OK);
    EXPECT_EQ(DetectCardStatus("Virtual PCD"), KVSC_OK);
    EXPECT_EQ(DetectCardStatus(kReader1.c_str()), KVSC_OK);
    EXPECT_EQ(DetectCardStatus(kReader0.c_str()), KVSC_ERR_NO_CARD);
    EXPECT_EQ(DetectCardStatus("Other reader"), KVSC_ERR_NO_CARD);
}

TEST_F(PcscTest, ConnectionRecordsAtrReaderAndProtocol) {
    auto card = insertCard("", 1);
    Connection c;
    ASSERT_EQ(KvSCScanCardInReader(kReader1.c_str(), 1, &c.card), KVSC_OK);
    ASSERT_NE(c.card, nullptr);
    EXPECT_EQ(hex(c.card->atr, c.card->atrLength), KalmoraRig::VirtualCard::Options().atr);
    EXPECT_STREQ(c.card->readerName, kReader1.c_str());
    // The stored length counts the terminator.
    EXPECT_EQ(c.card->readerNameLength, kReader1.size() + 1);
    EXPECT_EQ(c.card->activeProtocol, static_cast<uint32_t>(SCARD_PROTOCOL_T1));
    // SCARD_PCI_T1 stands for the address of a pcsc-lite structure, so this compares pointers: the
    // record must refer to the library's own T=1 entry.
    EXPECT_EQ(c.card->sendPci, SCARD_PCI_T1);
    EXPECT_EQ(c.card->cardState & SCARD_ABSENT, 0u);
    // Connecting again through the same record replaces its connection.
    ASSERT_EQ(KvSCScanCardInReader(kReader1.c_str(), 0, &c.card), KVSC_OK);
    ASSERT_NE(c.card, nullptr);
    // A reader without a card releases the record it was given.
    EXPECT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &c.card), KVSC_ERR_NO_CARD);
    EXPECT_EQ(c.card, nullptr);
}

// sendAPDU's status-word mapping, one card answer per case.
struct SwCase {
    const char* name;
    const char* answer;
    int result;
    // Counts only the data before the status word: 6F0A84089000 gives 4. It is 0 for every word
    // other than 9000, even when data came with it, as in 01026283.
    size_t answerSize;  // handed out
};

class StatusWords : public PcscTest, public testing::WithParamInterface<SwCase> {};

TEST_P(StatusWords, SendApduMapsTheAnswer) {
    // A script line is the expected command followed by the card's answer.
    auto card = insertCard(std::string("00A4040007A0000000031010 ") + GetParam().answer);
    Connection c;
    ASSERT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &c.card), KVSC_OK);
    const uint8_t aid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10};
    char* answer = nullptr;
    // Goes in as 64 and must come back as the data length, 0 included.
    size_t size = 64;
    testing::internal::CaptureStdout();
    // The class argument 0x100 goes out as byte 00, as both the printed line and the card's record
    // show. The 07 before the data is the length byte that sendAPDU adds.
    EXPECT_EQ(sendAPDU(c.card, 0x100, 0xA4, 0x04, 0x00, aid, sizeof aid, &answer, &size), GetParam().result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "APDU: 00 a4 04 00 07 a0 00 00 00 03 10 10 \n");
    EXPECT_EQ(size, GetParam().answerSize);
    if (GetParam().answerSize) {
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(answer), size),
                  std::string(GetParam().answer).substr(0, size * 2));
    } else {
        EXPECT_EQ(answer, nullptr);
    }
    KvSCMemFree(answer);
    // Exactly one command may reach the card, whatever it answered: no repeat and no follow-up
    // after an error word.
    EXPECT_EQ(card->received(), std::vector<std::string>{"00A4040007A0000000031010"});
}

INSTANTIATE_TEST_SUITE_P(PcscTest, StatusWords,
                         testing::Values(SwCase{"data_and_ok", "6F0A84089000", KVSC_OK, 4},
                                         SwCase{"ok_alone", "9000", KVSC_OK, 0},
                                         SwCase{"file_not_found", "6A82", KVSC_ERR_SW_FILE_NOT_FOUND, 0},
                                         SwCase{"sw6608", "6608", KVSC_ERR_SW_6608, 0},
                                         SwCase{"sw6620", "6620", KVSC_ERR_SW_6620, 0},
                                         SwCase{"other_word", "6982", KVSC_ERR_SW_OTHER, 0},
                                         SwCase{"data_with_warning", "01026283", KVSC_ERR_SW_OTHER, 0}),
                         [](const testing::TestParamInfo<SwCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PcscTest, ShortApduLimitsAndMissingStatusWord) {
    // The first line makes the card answer a single byte; the second takes any command that begins
    // with 00CA. There is no line for the 00D6 writes.
    auto card = insertCard("00B2010C00 90\n00CA* 6A8801");
    Connection c;
    ASSERT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &c.card), KVSC_OK);
    std::vector<uint8_t> data(256, 0x55);
    char* answer = nullptr;
    size_t size = 0;
    // 256 bytes cannot be told in a one-byte Lc: refused before anything is sent.
    EXPECT_EQ(sendAPDU(c.card, 0, 0xD6, 0, 0, data.data(), 256, &answer, &size), KVSC_ERR_BAD_ARGUMENT);
    EXPECT_TRUE(card->received().empty());
    // 255 is the most that goes.
    EXPECT_EQ(sendAPDU(c.card, 0, 0xD6, 0, 0, data.data(), 255, &answer, &size), KVSC_ERR_SW_OTHER);
    ASSERT_EQ(card->received().size(), 1u);
    // FF is the length byte for 255, and 255 bytes of 0x55 are 510 digits.
    EXPECT_EQ(card->received()[0], "00D60000FF" + std::string(510, '5'));
    // A one-byte answer has no status word.
    EXPECT_EQ(sendAPDU(c.card, 0, 0xB2, 1, 0x0C, nullptr, 0, &answer, &size), KVSC_ERR_TRANSMIT);
    uint8_t raw[] = {0x00, 0xB2, 0x01, 0x0C, 0x00};
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    int sw = 0;
    EXPECT_EQ(sendRawAPDU(c.card, raw, sizeof raw, buffer, &length, &sw), KVSC_ERR_TRANSMIT);
    // A three-byte answer that is not 9000 is reported unjudged by the raw exchange.
    uint8_t getData[] = {0x00, 0xCA, 0x9F, 0x17, 0x00};
    // length is the buffer's capacity going in and the data length coming out, so it has to be set
    // again before each exchange.
    length = sizeof buffer;
    EXPECT_EQ(sendRawAPDU(c.card, getData, sizeof getData, buffer, &length, &sw), KVSC_OK);
    // The last two bytes are taken as the status word: 6A 88 01 splits into one data byte, 6A, and
    // the word 8801.
    EXPECT_EQ(sw, 0x8801);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(buffer[0], 0x6A);
    // No commands at all is an error, not an empty success.
    EXPECT_EQ(sendRawAPDUs(c.card, 0, nullptr, nullptr, buffer, &length, &sw), KVSC_ERR_GENERAL);
    // A zeroed record holds no connection and must be told apart from a failed exchange; a null
    // record answers the same.
    _scinfo unconnected{};
    EXPECT_EQ(sendRawAPDU(&unconnected, raw, sizeof raw, buffer, &length, &sw), KVSC_ERR_NOT_CONNECTED);
    EXPECT_EQ(sendAPDU(nullptr, 0, 0xA4, 0, 0, nullptr, 0, &answer, &size), KVSC_ERR_NOT_CONNECTED);
}

TEST_F(PcscTest, SilentCardEndsItsExchangeWithinTheLimit) {
    // The card keeps the first read for 2.5 s, far beyond the limit set here.
    auto card = insertCard("00B2010C00 silent=2500 A1A29000");
    // The limit is in milliseconds and stays in force for later exchanges, so it is set back to 0
    // at the end.
    kvscSetExchangeLimit(300);
    Connection c;
    ASSERT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &c.card), KVSC_OK);
    const uint8_t read[] = {0x00, 0xB2, 0x01, 0x0C, 0x00};
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    int sw = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sendRawAPDU(c.card, read, sizeof read, buffer, &length, &sw), KVSC_ERR_TRANSMIT);
    // 2000 ms lies between the limit of 300 and the card's delay of 2500: a slow machine still
    // passes, while waiting for the card would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    // The connection went with the stuck exchange; a new one serves once the card answers.
    length = sizeof buffer;
    // The record is still there but no longer connected, so the read fails at once and never
    // reaches the card.
    EXPECT_EQ(sendRawAPDU(c.card, read, sizeof read, buffer, &length, &sw), KVSC_ERR_NOT_CONNECTED);
    ASSERT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &c.card), KVSC_OK);
    length = sizeof buffer;
    EXPECT_EQ(sendRawAPDU(c.card, read, sizeof read, buffer, &length, &sw), KVSC_OK);
    EXPECT_EQ(sw, 0x9000);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(buffer[0], 0xA1);
    // Two reads, not three: the one that timed out and the one after reconnecting.
    EXPECT_EQ(card->received(), (std::vector<std::string>{"00B2010C00", "00B2010C00"}));
    kvscSetExchangeLimit(0);
}

TEST_F(PcscTest, RawExchangesAndThePinFreeLog) {
    auto card = insertCard("0020000008* 9000\n00B2010C00 A1A2A3A49000\n00B2020C00 6A83");
    TempDir dir;
    kvlog_initialize(dir.file("pcsc.log").c_str(), KVLOG_DEBUG);
    Connection c;
    ASSERT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &c.card), KVSC_OK);
    const uint8_t verify[] = {0x00, 0x20, 0x00, 0x00, 0x08, 0x24, 0x12, 0x34, 0x5F, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t buffer[258];
    uint32_t length = sizeof buffer;
    int sw = 0;
    EXPECT_EQ(sendRawAPDUEx(c.card, verify, sizeof verify, buffer, &length, &sw, 1), KVSC_OK);
    EXPECT_EQ(sw, 0x9000);
    // The length leaves out the status word, so an answer of just 9000 gives 0.
    EXPECT_EQ(length, 0u);
    // Two reads in one call: the answer buffer holds the last one's.
    uint8_t reads[2][256] = {{0x00, 0xB2, 0x01, 0x0C, 0x00}, {0x00, 0xB2, 0x02, 0x0C, 0x00}};
    uint32_t lengths[2] = {5, 5};
    length = sizeof buffer;
    // The result says only that the exchanges took place. The second read's 6A83 is passed on in
    // sw and does not turn the call into a failure.
    EXPECT_EQ(sendRawAPDUs(c.card, 2, reads, lengths, buffer, &length, &sw), KVSC_OK);
    EXPECT_EQ(sw, 0x6A83);
    EXPECT_EQ(length, 0u);
    // Logging ends before the file is read back, and before the temporary folder goes away with
    // the test.
    kvlog_initialize(nullptr, 0);
    EXPECT_EQ(card->received(),
              (std::vector<std::string>{"00200000082412345FFFFFFFFF", "00B2010C00", "00B2020C00"}));
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) log += readAll(entry.path());
    // Searched in both cases, since hex digits may be written either way.
    EXPECT_EQ(log.find("2412345F"), std::string::npos) << log;
    EXPECT_EQ(log.find("2412345f"), std::string::npos) << log;
    // The ordinary read and its answer must be in the log; otherwise an empty log would satisfy
    // the two searches above.
    EXPECT_NE(log.find("00B2010C00"), std::string::npos) << log;
    EXPECT_NE(log.find("A1A2A3A4"), std::string::npos) << log;
}

TEST_F(PcscTest, SendApdu2CopiesDataAndHandsBackTheStatusWord) {
    auto card = insertCard("00B0000000 31323334355A9000\n00B0000100 6B00");
    Connection c;
    ASSERT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &c.card), KVSC_OK);
    // The caller provides the buffer, unlike with sendAPDU, which allocates the answer. length
    // goes in as 0 and comes back as 6 for 31323334355A.
    char buffer[256] = {};
    char* out = buffer;
    size_t length = 0;
    int sw = 0;
    EXPECT_EQ(sendAPDU2(c.card, 0, 0xB0, 0, 0, nullptr, 0, &out, &length, &sw), KVSC_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(std::string(buffer, length), "12345Z");
    // Where sendAPDU turns a word other than 9000 into an error, this call answers KVSC_OK and
    // leaves the judgement to whoever reads sw.
    EXPECT_EQ(sendAPDU2(c.card, 0, 0xB0, 0, 1, nullptr, 0, &out, &length, &sw), KVSC_OK);
    EXPECT_EQ(sw, 0x6B00);
}

TEST_F(PcscTest, GovernmentCardNumberAndRefusedReads) {
    auto card = insertCard("00A4020C02FE14 9000\n00B0000010 30313233343536373839414243444546 9000");
    uint8_t serial[128] = {};
    // The helper takes a reader name and does the whole job itself: it connects, selects file FE14
    // and reads 16 bytes, the 10 at the end of the read command.
    EXPECT_EQ(KvSC_VOZEGetCardNumber(kReader0.c_str(), serial), KVSC_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 16), "0123456789ABCDEF");
    // The status word is left in the buffer behind the 16 data bytes, so callers need more room
    // than the number itself takes.
    EXPECT_EQ(serial[16], 0x90);
    EXPECT_EQ(card->received(), (std::vector<std::string>{"00A4020C02FE14", "00B0000010"}));
    EXPECT_EQ(KvSC_VOZEGetCardNumber(kReader1.c_str(), serial), KVSC_ERR_NO_CARD);
    EXPECT_EQ(KvSC_VOZEGetCardNumber(kReader0.c_str(), nullptr), KVSC_ERR_BAD_ARGUMENT);
}

// The script refuses both steps, each with its own word, so the results show which step failed.
TEST_F(PcscTest, RefusedSelectAndReadAreFailures) {
    auto card = insertCard("00A4020C02* 6A82\n00B0000010 6986");
    Connection c;
    ASSERT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &c.card), KVSC_OK);
    const uint8_t file[] = {0xFE, 0x14};
    EXPECT_EQ(KvSC_XGPKISelectFile(c.card, file, 2, 0), KVSC_ERR_SW_FILE_NOT_FOUND);
    EXPECT_EQ(KvSC_XGPKISelectFile(c.card, file, 0, 0), KVSC_ERR_BAD_ARGUMENT);
    uint8_t serial[128];
    EXPECT_EQ(KvSC_XReadSerial(c.card, serial), KVSC_ERR_SW_OTHER);
    // The select comes first and its error ends the helper, so the answer is 6A82's code and not
    // that of the refused read.
    EXPECT_EQ(KvSC_VOZEGetCardNumber(kReader0.c_str(), serial), KVSC_ERR_SW_FILE_NOT_FOUND);
}

TEST_F(PcscTest, PulledCardFailsTheExchangeAndComesBack) {
    auto card = insertCard("00B0000010 0102030405060708090A0B0C0D0E0F10 9000");
    Connection c;
    ASSERT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &c.card), KVSC_OK);
    // The card is pulled while the connection is open, so the next read uses a handle whose card
    // is gone.
    ASSERT_TRUE(card->remove());
    uint8_t serial[128];
    int rc = KvSC_XReadSerial(c.card, serial);
    // Right after the removal pcsc-lite may still say "not transacted".
    EXPECT_TRUE(rc == KVSC_ERR_REMOVED || rc == KVSC_ERR_NOT_TRANSACTED) << rc;
    EXPECT_EQ(DetectCardStatus(nullptr), KVSC_ERR_NO_CARD);
    ASSERT_TRUE(card->insert());
    EXPECT_EQ(DetectCardStatus(nullptr), KVSC_OK);
    EXPECT_EQ(KvSC_XReadSerial(c.card, serial), KVSC_ERR_REMOVED);  // the old handle stays dead
    // Putting the card back does not revive the old connection; only a new scan through the same
    // record does.
    ASSERT_EQ(KvSCScanCardInReader(kReader0.c_str(), 0, &c.card), KVSC_OK);
    EXPECT_EQ(KvSC_XReadSerial(c.card, serial), KVSC_OK);
    EXPECT_EQ(serial[15], 0x10);
}

TEST(PcscHex, BinToHex) {
    const uint8_t bytes[] = {0x01, 0xAB};
    char text[16];
    EXPECT_EQ(bin_to_hex(bytes, 2, text, sizeof text, ':'), KVSC_OK);
    EXPECT_STREQ(text, "01:AB");
    EXPECT_EQ(bin_to_hex(bytes, 2, text, sizeof text, 0), KVSC_OK);
    EXPECT_STREQ(text, "01AB");
    // "01:AB" needs 5 characters and a terminator, so 6 bytes. Without the separator the same two
    // bytes would fit into 5.
    EXPECT_EQ(bin_to_hex(bytes, 2, text, 5, ':'), KVSC_ERR_BUFFER_TOO_SMALL);
    // No bytes still need room for the terminator, and a capacity of 1 is just enough.
    EXPECT_EQ(bin_to_hex(bytes, 0, text, 1, 0), KVSC_OK);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(bin_to_hex(bytes, 2, nullptr, 16, 0), KVSC_ERR_BAD_ARGUMENT);
}

struct HexCase {
    const char* name;
    const char* text;
    size_t capacity;
    int result;
    std::vector<uint8_t> bytes;  // written, also on failure
};

class HexToBin : public testing::TestWithParam<HexCase> {};

TEST_P(HexToBin, Groups) {
    uint8_t out[8] = {};
    // The length is the capacity going in and the number of bytes written coming out. It has to be
    // right after a failure too, because the comparison below uses it as the end of the range.
    size_t length = GetParam().capacity;
    EXPECT_EQ(hex_to_bin(GetParam().text, out, &length), GetParam().result);
    EXPECT_EQ(std::vector<uint8_t>(out, out + length), GetParam().bytes);
}

// On an error the bytes before it stay written and counted: "01:zz" leaves one byte, and "010203"
// with room for 2 leaves two. A separator ends a group, so "1:2" is two bytes and not 0x12.
INSTANTIATE_TEST_SUITE_P(
    PcscHex, HexToBin,
    testing::Values(HexCase{"colon_and_blank", "01:ab 02", 8, KVSC_OK, {0x01, 0xAB, 0x02}},
                    HexCase{"packed", "0A1b2C", 8, KVSC_OK, {0x0A, 0x1B, 0x2C}},
                    HexCase{"single_digit_group", "1:2", 8, KVSC_OK, {0x01, 0x02}},
                    HexCase{"dot_without_digits", ".x", 8, KVSC_OK, {0xF0}},
                    HexCase{"bad_digit", "01:zz", 8, KVSC_ERR_BAD_ARGUMENT, {0x01}},
                    HexCase{"beyond_capacity", "010203", 2, KVSC_ERR_BUFFER_TOO_SMALL, {0x01, 0x02}},
                    HexCase{"empty", "", 8, KVSC_OK, {}}),
    [](const testing::TestParamInfo<HexCase>& info) { return std::string(info.param.name); });
