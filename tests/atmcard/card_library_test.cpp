// The chip-card library against pcscd with the virtual reader: connection, status words,
// PIN, files and records, serial, TAC and MAC, the advanced-reader list.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AtmTest.h"
#include "KvXCrypt.h"
#include "KvXWebATM.h"
#include "WebATMComponents.h"

using KalmoraRig::Pcscd;

namespace {

const std::string kReader0 = Pcscd::readerName(0);
// SELECT by name: header 00A40400, length 08, the eight bytes of the application identifier, and a
// final 00 for the expected length.
const std::string kSelectAid = "00A4040008A00000017295000100";

// The library keeps its connection and settings in process-wide state, so each test has to leave
// it as it found it. The card is disconnected before the state is overwritten, and the base class
// then restores the working directory.
class CardLibrary : public AtmCardTest {
  protected:
    void TearDown() override {
        KvWebATM_DisconnectCard(0);
        kvWebATMState() = KvWebATMState();
        AtmCardTest::TearDown();
    }
    // Takes over a block the library allocated and frees it, so each block may be passed only
    // once. The length decides what is copied, so NUL bytes inside survive; a null block gives an
    // empty string.
    std::string text(char* block, int length) {
        std::string out(block ? block : "", block ? static_cast<size_t>(length) : 0);
        KvCryptMemFree(block);
        return out;
    }
};

using Lines = std::vector<std::string>;

TEST_F(CardLibrary, ConnectSelectsTheApplication) {
    // No card exists yet, so the connection fails and leaves no status record behind.
    EXPECT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_ERR_NOT_READY);
    EXPECT_EQ(KvWebATM_GetStatus(), nullptr);
    auto card = atmCard();
    // Set by hand to show that connecting clears it; the null name further down clears it too,
    // although that call fails.
    kvWebATMState().gisAdvReader = true;
    ASSERT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_OK);
    EXPECT_FALSE(kvWebATMState().gisAdvReader);
    EXPECT_EQ(card->received(), Lines{kSelectAid});
    EXPECT_EQ(KvWebATM_CheckStatus(0), KVATM_OK);
    EXPECT_EQ(GetSW12(), 0x9000u);
    // A null name keeps the connection.
    kvWebATMState().gisAdvReader = true;
    EXPECT_EQ(KvWebATM_ConnectCard(nullptr, 1, 0), KVATM_ERR_GENERAL);
    EXPECT_FALSE(kvWebATMState().gisAdvReader);
    EXPECT_NE(KvWebATM_GetStatus(), nullptr);
    EXPECT_EQ(KvWebATM_ConnectCard(std::string(300, 'R').c_str(), 1, 0), KVATM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(KvWebATM_DisconnectCard(0), 0);
    EXPECT_EQ(KvWebATM_CheckStatus(0), KVSC_ERR_NOT_CONNECTED);
    EXPECT_EQ(getStatus().card, 0);
}

TEST_F(CardLibrary, RefusedSelectionStillConnectsAndReaderSearch) {
    // The script pairs a command, with * for any rest, with the card's answer. Here the selection
    // is refused, yet the connection stands and only GetSW12 tells of the refusal.
    auto card = scriptedCard("00A40400* 6A82");
    EXPECT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 0, 0), KVATM_OK);
    EXPECT_EQ(GetSW12(), 0x6A82u);
    // The reader search wants the application: an empty reader, then one without it.
    std::string readers = Pcscd::readerName(1) + '\0' + kReader0 + '\0' + '\0';
    char name[64] = {};
    int rc = KvWebATM_SelectReaderWithCard(readers.data(), name, sizeof name, 0);
    EXPECT_NE(rc, KVATM_OK);
    EXPECT_STREQ(name, "");
    // An empty list gives pcsc-lite's "no readers available". 0x8010002E is 2148532270 as a long
    // and becomes -2146435026 in the int that the library returns.
    EXPECT_EQ(KvWebATM_SelectReaderWithCard(std::string(1, '\0').data(), name, sizeof name, 0),
              static_cast<int>(0x8010002EL));
}

TEST_F(CardLibrary, ReaderSearchFindsTheBankCard) {
    // The card sits in reader 1, so the search has to get past the empty reader 0. It leaves the
    // found card connected, as the status check below shows.
    auto card = atmCard({}, 1);
    std::string readers = kReader0 + '\0' + Pcscd::readerName(1) + '\0' + '\0';
    char name[64] = {};
    ASSERT_EQ(KvWebATM_SelectReaderWithCard(readers.data(), name, sizeof name, 1), KVATM_OK);
    EXPECT_EQ(std::string(name), Pcscd::readerName(1));
    EXPECT_EQ(KvWebATM_CheckStatus(0), KVATM_OK);
    // Only readers without a card: the last connection result.
    KvWebATM_DisconnectCard(0);
    std::string empty = kReader0 + '\0' + '\0';
    // The search passes on KVSC_ERR_NO_CARD, where KvWebATM_ConnectCard on an empty reader answers
    // KVATM_ERR_NOT_READY.
    EXPECT_EQ(KvWebATM_SelectReaderWithCard(empty.data(), name, sizeof name, 1), KVSC_ERR_NO_CARD);
}

// One row for both mapping tables. The input is a long so that 0x8010002E stays positive on 64-bit
// Linux. The name becomes part of the test's name, so it must be unique within its table and free
// of spaces and punctuation.
struct CodeCase {
    const char* name;
    long in;
    int out;
};
class StatusWordTable : public testing::TestWithParam<CodeCase> {};
TEST_P(StatusWordTable, Maps) {
    EXPECT_EQ(SW12_TRAN(static_cast<uint32_t>(GetParam().in)), GetParam().out);
}
// Several words share a result: 6A82 and 63C2 both give 5001, so a caller who must tell a wrong
// PIN from a missing file has to read GetSW12 as well.
INSTANTIATE_TEST_SUITE_P(
    CardLibrary, StatusWordTable,
    testing::Values(CodeCase{"ok", 0x9000, 0}, CodeCase{"sw6610", 0x6610, 30}, CodeCase{"sw6608", 0x6608, 30},
                    CodeCase{"sw6620", 0x6620, 31}, CodeCase{"cancelled", 0x69F0, 5070},
                    CodeCase{"sw6d00", 0x6D00, 5005}, CodeCase{"sw6700", 0x6700, 5005},
                    CodeCase{"sw6a82", 0x6A82, 5001}, CodeCase{"wrong_pin", 0x63C2, 5001}),
    [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

class ConnectTable : public testing::TestWithParam<CodeCase> {};
TEST_P(ConnectTable, Maps) {
    EXPECT_EQ(RTN_TRAN(GetParam().in), GetParam().out);
}
// 3036 passes through unchanged, but 5005 does not: it falls to 3999 like the unrelated 10.
INSTANTIATE_TEST_SUITE_P(
    CardLibrary, ConnectTable,
    testing::Values(CodeCase{"ok", 0, 0}, CodeCase{"passed_on", 3036, 3036}, CodeCase{"no_card", 14, 3005},
                    CodeCase{"no_readers", 0x8010002EL, 3011}, CodeCase{"no_context", 10, 3999},
                    CodeCase{"bad_argument", 5005, 3999}),
    [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

// Needs neither pcscd nor a card: each record is filled by hand and read back through the status
// check. In pcsc-lite's bits 0x34 is present, powered and negotiable, which counts as ready, while
// 0x04 is present without power and gives 3005. For 0x30034 only the lower half 0x34 counts, so
// the result is 0 again.
TEST(CardLibraryStatus, StoredStateWord) {
    struct Row {
        uint32_t state;
        int result;
    };
    // The upper half (pcsc-lite's event counter) does not count.
    for (Row row : {Row{0x34, 0}, Row{0x04, 3005}, Row{0x02, 3005}, Row{0x40, 0}, Row{0x80, 13},
                    Row{0x30034, 0}, Row{0x20002, 3005}, Row{0x0A, 3005}}) {
        // Allocated with the library's own allocator because KvWebATM_SetStatus takes this very
        // record, as the returned pointer shows; the test does not free it.
        auto* record = static_cast<_scinfo*>(KvSCMemMalloc(sizeof(_scinfo)));
        KvSCStatusInit(record);
        record->cardState = row.state;
        EXPECT_EQ(KvWebATM_SetStatus(record), record);
        EXPECT_EQ(KvWebATM_CheckStatus(0), row.result) << std::hex << row.state;
    }
    KvWebATM_DisconnectCard(0);
}

// The PIN goes out as an 8-byte block, two digits to a byte, filled up with F: "1234567" becomes
// 1234567FFFFFFFFF. Sixteen digits fill the block completely.
TEST_F(CardLibrary, VerifyPinBlocksAndChecks) {
    auto card = scriptedCard("00A40400* 9000\n0020001008* 9000\n80200010 9000");
    ASSERT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_OK);
    // Drops the SELECT of the connection, so that the lists compared below hold only the commands
    // under test.
    card->clearReceived();
    EXPECT_EQ(KvWebATM_VerifyPIN("123456", 6, 0), KVATM_OK);
    EXPECT_EQ(KvWebATM_VerifyPIN("1234567", 7, 0), KVATM_OK);
    EXPECT_EQ(KvWebATM_VerifyPIN("1234567890123456", 16, 0), KVATM_OK);
    // The length counts, not the text's end.
    EXPECT_EQ(KvWebATM_VerifyPIN("12345678", 6, 0), KVATM_OK);
    EXPECT_EQ(card->received(), (Lines{"0020001008123456FFFFFFFFFF", "00200010081234567FFFFFFFFF",
                                       "00200010081234567890123456", "0020001008123456FFFFFFFFFF"}));
    card->clearReceived();
    // These refusals must come before anything is sent; the empty list of received commands
    // further down proves it.
    EXPECT_EQ(KvWebATM_VerifyPIN("12345", 5, 0), KVATM_ERR_PIN_LENGTH);
    EXPECT_EQ(KvWebATM_VerifyPIN("12a456", 6, 0), KVATM_ERR_PIN_FORMAT);
    EXPECT_EQ(KvWebATM_VerifyPIN(nullptr, 6, 0), KVATM_ERR_BAD_ARGUMENT);
    // Answers the new maximum. From here nine digits are too long and four are enough.
    EXPECT_EQ(KvWebATM_SetPINRange(4, 8), 8);
    EXPECT_EQ(KvWebATM_VerifyPIN("123456789", 9, 0), KVATM_ERR_PIN_LENGTH);
    EXPECT_TRUE(card->received().empty());
    EXPECT_EQ(KvWebATM_VerifyPIN("1234", 4, 0), KVATM_OK);
    // An advanced reader skips the checks: letters go as their hex value, empty as all FF.
    kvWebATMState().gisAdvReader = true;
    EXPECT_EQ(KvWebATM_VerifyPIN("12a456", 6, 0), KVATM_OK);
    EXPECT_EQ(KvWebATM_VerifyPIN("", 0, 0), KVATM_OK);
    EXPECT_EQ(KvWebATM_VerifyPIN(nullptr, 0, 0x1000), KVATM_OK);
    // The length limit of the block holds even for an advanced reader: 17 digits do not fit into 8
    // bytes, and no command for them appears in the list below.
    EXPECT_EQ(KvWebATM_VerifyPIN(std::string(17, '1').c_str(), 17, 0), KVATM_ERR_PIN_LENGTH);
    EXPECT_EQ(card->received(), (Lines{"00200010081234FFFFFFFFFFFF", "002000100812A456FFFFFFFFFF",
                                       "0020001008FFFFFFFFFFFFFFFF", "0020001008FFFFFFFFFFFFFFFF"}));
    // The advanced VERIFY carries no PIN; 9000 ends there.
    card->clearReceived();
    EXPECT_EQ(KvWebATM_VerifyPIN_Adv("123456", 6, 0), KVATM_OK);
    EXPECT_EQ(card->received(), Lines{"80200010"});
    EXPECT_EQ(KvWebATM_CheckPassFormatWithNum(nullptr, 0), 0);
    EXPECT_EQ(KvWebATM_CheckPassFormatWithNum("", 0), 0);
}

TEST_F(CardLibrary, PinOnTheAtmCard) {
    auto card = atmCard({"--pin", "246810"});
    ASSERT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_OK);
    EXPECT_EQ(KvWebATM_VerifyPIN_Adv("246810", 6, 0), KVATM_OK);  // 6E00: the normal VERIFY follows
    card->clearReceived();
    // The card counts tries: by ISO 7816, 63C2 means two are left. The failing change below spends
    // another, so one more wrong PIN added before the correct one could block the card.
    EXPECT_EQ(KvWebATM_VerifyPIN("111111", 6, 0), KVATM_ERR_GENERAL);
    EXPECT_EQ(GetSW12(), 0x63C2u);
    // A wrong current PIN stops the change before the PIN file.
    EXPECT_EQ(KvWebATM_ChangePIN("111111", 6, "135790", 6, 0), KVATM_ERR_GENERAL);
    EXPECT_EQ(card->received(), (Lines{"0020001008111111FFFFFFFFFF", "0020001008111111FFFFFFFFFF"}));
    EXPECT_EQ(KvWebATM_ChangePIN("246810", 6, "13579", 5, 0), KVATM_ERR_PIN_LENGTH);
    EXPECT_EQ(KvWebATM_ChangePIN("246810", 6, "13579x", 6, 0), KVATM_ERR_PIN_FORMAT);
    card->clearReceived();
    // The change takes three steps: VERIFY with the old PIN, SELECT of file 00C2, and a write of
    // the new block to record 1.
    EXPECT_EQ(KvWebATM_ChangePIN("246810", 6, "1357902", 7, 0), KVATM_OK);
    EXPECT_EQ(card->received(),
              (Lines{"0020001008246810FFFFFFFFFF", "00A402000200C2", "00D20104081357902FFFFFFFFF"}));
    EXPECT_EQ(KvWebATM_VerifyPIN("1357902", 7, 0), KVATM_OK);
    // Unlike the change, a reset asks for no current PIN.
    EXPECT_EQ(KvWebATM_ResetPIN("975310"), KVATM_OK);
    EXPECT_EQ(KvWebATM_VerifyPIN("975310", 6, 0), KVATM_OK);
    EXPECT_EQ(KvWebATM_ResetPIN(nullptr), KVATM_ERR_BAD_ARGUMENT);
}

TEST_F(CardLibrary, PinBlockIsNotWrittenWithoutThePinFile) {
    // The script refuses the PIN file but would accept any write, so a block sent after the failed
    // SELECT would show in the received list. The reset sends no VERIFY, which is why its only
    // trace is the second SELECT.
    auto card = scriptedCard("00A40400* 9000\n0020001008* 9000\n00A402000200C2 6A82\n00D2* 9000");
    ASSERT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_OK);
    card->clearReceived();
    EXPECT_EQ(KvWebATM_ChangePIN("123456", 6, "654321", 6, 0), KVATM_ERR_GENERAL);
    EXPECT_EQ(KvWebATM_ResetPIN("654321"), KVATM_ERR_GENERAL);
    EXPECT_EQ(card->received(), (Lines{"0020001008123456FFFFFFFFFF", "00A402000200C2", "00A402000200C2"}));
}

TEST_F(CardLibrary, FilesRecordsAndSerial) {
    auto card = atmCard({"--serial", "ABCDEFGH12345678", "--record1001", "01023132333435"});
    ASSERT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_OK);
    char* data = nullptr;
    int length = 0;
    ASSERT_EQ(KvWebATM_GetSN(0, &data, &length), KVATM_OK);
    EXPECT_EQ(text(data, length), KalmoraRig::commandHex("ABCDEFGH12345678"));
    // A file identifier is four hex digits: a wrong length and a wrong digit have different
    // errors, and neither changes the selected file.
    EXPECT_EQ(KvWebATM_SelectEF("108", 0), KVATM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(KvWebATM_SelectEF("10G0", 0), KVATM_ERR_BAD_HEX);
    EXPECT_STREQ(kvWebATMState().selectedEFID, "");
    EXPECT_EQ(KvWebATM_SelectEF("1080", 0), KVATM_OK);
    EXPECT_STREQ(kvWebATMState().selectedEFID, "1080");
    // Record 1 of EF 1080: fields "ABC" and "DE", then eight bytes.
    ASSERT_EQ(KvWebATM_ReadRecord(1, 0, &data, &length), KVATM_OK);
    EXPECT_EQ(text(data, length), "ABC|DE|12345678");
    // The flag 0x1000000 keeps the fields but gives each as hex: "ABC" becomes 414243.
    ASSERT_EQ(KvWebATM_ReadRecord(1, 0x1000000, &data, &length), KVATM_OK);
    EXPECT_EQ(text(data, length), "414243|4445|3132333435363738");
    // Read like any file: from the third byte to the first NUL.
    ASSERT_EQ(KvWebATM_ReadRecord(1, 0x1, &data, &length), KVATM_OK);
    // The literal is split because a \x escape takes in every hex digit that follows: A, B and C
    // would otherwise belong to \x03.
    EXPECT_EQ(text(data, length),
              "\x03"
              "ABC\x02"
              "DE");
    EXPECT_EQ(KvWebATM_ReadRecord(4, 0, &data, &length), KVATM_ERR_GENERAL);  // 6A83
    EXPECT_EQ(KvWebATM_SelectEF("1001", 0), KVATM_OK);
    // With 0x10 the two leading bytes stay in the result, here 01 02, which a plain read leaves
    // out.
    ASSERT_EQ(KvWebATM_ReadRecord(1, 0x10, &data, &length), KVATM_OK);
    EXPECT_EQ(text(data, length), std::string("\x01\x02", 2) + "12345");
    // The account comes back as hex of the whole record: 01 02, then 31 32 33 34 36 for "12346".
    ASSERT_EQ(KvWebATM_GetAccount(2, 0, &data, &length), KVATM_OK);
    EXPECT_EQ(text(data, length), "01023132333436");
    // 0 and 11 lie just outside the range of account numbers.
    EXPECT_EQ(KvWebATM_GetAccount(0, 0, &data, &length), KVATM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(KvWebATM_GetAccount(11, 0, &data, &length), KVATM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(KvWebATM_SelectEF("2000", 0), KVATM_ERR_GENERAL);
    // A failed selection also forgets the file selected before, 1001.
    EXPECT_STREQ(kvWebATMState().selectedEFID, "");
}

TEST_F(CardLibrary, RecordTextEndsWithTheRecord) {
    // Data without a NUL up to its end: the status word 90 00 follows it in the answer.
    auto card = atmCard({"--record1001", "010E" + KalmoraRig::commandHex("00001234567800")});
    ASSERT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_OK);
    ASSERT_EQ(KvWebATM_SelectEF("1001", 0), KVATM_OK);
    char* data = nullptr;
    int length = 0;
    ASSERT_EQ(KvWebATM_ReadRecord(1, 0, &data, &length), KVATM_OK);
    // 14 is the data alone, 0E in the record's length byte; the two status bytes are not counted.
    EXPECT_EQ(length, 14);
    EXPECT_EQ(text(data, length), "00001234567800");
    // The component works on the same process-wide connection and selected file as the calls
    // above. Its result is a NUL-terminated string released with free, not with KvCryptMemFree.
    char* component = WebATM::ReadRecord(1, 0);
    ASSERT_NE(component, nullptr);
    EXPECT_STREQ(component, "00001234567800");
    free(component);
}

TEST_F(CardLibrary, SilentCardIsAnsweredAndReconnected) {
    auto card = scriptedCard("00A40400* 9000\n00A4020002* 9000\n00B2010400 silent=2500 0000414243 9000");
    // The limit of 300 ms is far below the card's silence of 2500 ms, so the first read has to run
    // out of time.
    kvscSetExchangeLimit(300);
    ASSERT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_OK);
    ASSERT_EQ(KvWebATM_SelectEF("1001", 0), KVATM_OK);
    char* data = nullptr;
    int length = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KvWebATM_ReadRecord(1, 0, &data, &length), KVSC_ERR_TRANSMIT);
    // 2000 ms is less than the silence, so passing shows that the limit ended the wait and not the
    // card's late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(data, nullptr);
    // The timeout also gave up the connection, so the next read fails at once instead of waiting
    // again.
    EXPECT_EQ(KvWebATM_ReadRecord(1, 0, &data, &length), KVSC_ERR_NOT_CONNECTED);
    // Exclusive access waits for the stuck exchange to give the card up (the card's late answer).
    int rc = KVATM_ERR_NOT_READY;
    // Only "not ready" is tried again; any other result ends the loop. Fifty tries 100 ms apart
    // allow about 5 s, enough for the rest of the 2500 ms silence.
    for (int tries = 0; tries < 50 && rc == KVATM_ERR_NOT_READY; ++tries) {
        rc = KvWebATM_ConnectCard(kReader0.c_str(), 1, 0);
        if (rc == KVATM_ERR_NOT_READY) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(rc, KVATM_OK);
    // The new connection has no file selected, so the selection is repeated before the read. The
    // 300 ms limit still holds, so this read passes only if the card now answers promptly.
    ASSERT_EQ(KvWebATM_SelectEF("1001", 0), KVATM_OK);
    ASSERT_EQ(KvWebATM_ReadRecord(1, 0, &data, &length), KVATM_OK);
    EXPECT_EQ(text(data, length), "ABC");
    // Ends the 300 ms limit, which would otherwise cut the exchanges of later tests.
    kvscSetExchangeLimit(0);
}

TEST_F(CardLibrary, CardLengthsAndRefusalsFromAScript) {
    auto card = scriptedCard(
        "00A40400* 9000\n00A4020002* 9000\n"
        "00B2010400 0000FF41 9000\n"      // field 1 claims 255 bytes
        "00B2020400 000003414243 9000\n"  // field 2's length lies past the answer
        "00B2030400 6610\n"
        "00B0000010 6982\n"
        "00D20204* 9000\n0082* 9000\n0086* 0102030405060708 9000");
    ASSERT_EQ(KvWebATM_ConnectCard(kReader0.c_str(), 1, 0), KVATM_OK);
    ASSERT_EQ(KvWebATM_SelectEF("1080", 0), KVATM_OK);
    char* data = nullptr;
    int length = 0;
    // Both records carry a length that reaches past the data: FF with a single byte behind it,
    // then a second field of 3 with no room left. The read must fail instead of running beyond the
    // answer.
    EXPECT_EQ(KvWebATM_ReadRecord(1, 0, &data, &length), KVATM_ERR_GENERAL);
    EXPECT_EQ(KvWebATM_ReadRecord(2, 0, &data, &length), KVATM_ERR_GENERAL);
    // The word 6610 has its own result here, unlike the 6982 that the serial read below turns into
    // the general error.
    EXPECT_EQ(KvWebATM_ReadRecord(3, 0, &data, &length), KVATM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(KvWebATM_GetSN(0, &data, &length), KVATM_ERR_GENERAL);
    EXPECT_EQ(data, nullptr);
    card->clearReceived();
    // The text is hex, so four characters are two bytes: record 2 is written with length 02 and
    // A1B2.
    EXPECT_EQ(KvWebATM_UpdateRecord(2, "A1B2", 4, 0), KVATM_OK);
    EXPECT_EQ(KvWebATM_UpdateRecord(2, std::string(252, 'A').c_str(), 252, 0), KVATM_ERR_BUFFER_TOO_SMALL);
    // Key C1 is refused, and so is a cryptogram of 14 digits, which is 7 bytes; C3 with 8 bytes
    // goes through.
    EXPECT_EQ(KvWebATM_TermAuth("C1", "0011223344556677", 16, 0), KVATM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(KvWebATM_TermAuth("C3", "00112233445566", 14, 0), KVATM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(KvWebATM_TermAuth("C3", "0011223344556677", 16, 0), KVATM_OK);
    ASSERT_EQ(KvWebATM_GenRandom(0, &data, &length), KVATM_OK);
    EXPECT_EQ(text(data, length), "0102030405060708");
    // Three commands for six calls: the refused ones never reached the card.
    EXPECT_EQ(card->received(), (Lines{"00D2020402A1B2", "00820018080011223344556677", "0086000008"}));
}

// Relies on the other tests' TearDown having disconnected. Each call must report the missing
// connection itself; only KvWebATM_SelectAID has a different code for it.
TEST_F(CardLibrary, NoConnection) {
    char* data = nullptr;
    int length = 0;
    EXPECT_EQ(KvWebATM_VerifyPIN("123456", 6, 0), KVSC_ERR_NOT_CONNECTED);
    EXPECT_EQ(KvWebATM_VerifyPIN_Adv("123456", 6, 0), KVSC_ERR_NOT_CONNECTED);
    EXPECT_EQ(KvWebATM_GetSN(0, &data, &length), KVSC_ERR_NOT_CONNECTED);
    EXPECT_EQ(KvWebATM_ReadRecord(1, 0, &data, &length), KVSC_ERR_NOT_CONNECTED);
    EXPECT_EQ(KvWebATM_SelectEF("1001", 0), KVSC_ERR_NOT_CONNECTED);
    EXPECT_EQ(KvWebATM_GenRandom(0, &data, &length), KVSC_ERR_NOT_CONNECTED);
    EXPECT_EQ(KvWebATM_SelectAID(0), KVATM_ERR_NOT_SELECTED);
    char sn[48] = {}, tac[48] = {}, mac[112] = {};
    EXPECT_EQ(
        KvWebATM_DoGetTAC(reinterpret_cast<const unsigned char*>("2500"), 4, 0, sn, tac, mac, nullptr, 0),
        KVSC_ERR_NOT_CONNECTED);
}

}  // namespace

namespace {

// Reader names longer than the page's list was ever given: refused, not cut or overflowed.
TEST(CardLibraryReaders, LongReaderListIsRefused) {
    std::string why;
    if (!KalmoraRig::enterPcscNamespace(why)) GTEST_SKIP() << why;
    // The next test shows six characters added to the given name and four readers in all. 48
    // characters thus make names of 54, and the list would take 4 * 55 = 220 characters against
    // 148 there.
    KalmoraRig::Pcscd pcscd(std::string(48, 'R'), 2);
    ASSERT_TRUE(pcscd.running());
    EXPECT_EQ(WebATM::GetReaderList(), nullptr);
    EXPECT_EQ(WebATM::GetErrorCode(), KVATM_ERR_BAD_ARGUMENT);
}

// Uses plain TEST because it needs two different pcscd set-ups in turn. The inner block ends the
// one without readers before the second starts.
TEST(CardLibraryReaders, ReaderListAsThePageReadsIt) {
    std::string why;
    if (!KalmoraRig::enterPcscNamespace(why)) GTEST_SKIP() << why;
    {
        KalmoraRig::Pcscd none(false);
        ASSERT_TRUE(none.running());
        char* list = WebATM::GetReaderList();
        // With no readers the list is a lone ";", not null, so a null result is left to mean an
        // error.
        EXPECT_STREQ(list, ";");
        free(list);
    }
    KalmoraRig::Pcscd pcscd(std::string(30, 'R'), 2);
    ASSERT_TRUE(pcscd.running());
    char* list = WebATM::GetReaderList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(strlen(list), 4u * 37);  // four names of 36 characters, each with its ";"
    free(list);
}

}  // namespace
