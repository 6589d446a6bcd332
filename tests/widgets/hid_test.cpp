// USB HID token layer against the fake transport: listing, connections and handle numbers,
// the request frames by command length, response polling and the touch query's answers.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "FakeHidTransport.h"
#include "HIDUsb.h"

namespace {

using Bytes = FakeHidTransport::Bytes;

class WidgetHid : public ::testing::Test {
  protected:
    void SetUp() override { UKeySetTransport(&fake); }
    // Runs while the fixture still exists, so the layer is not left holding a pointer to a
    // destroyed fake.
    void TearDown() override { UKeySetTransport(nullptr); }

    std::string list(unsigned long* countOut = nullptr) {
        char names[858] = {};
        unsigned long len = sizeof names;
        // Preset to a number no listing here gives, so a count of 0 proves that the call wrote it.
        unsigned long count = 99;
        EXPECT_EQ(ListDevs(names, &len, &count), UKEY_OK);
        if (countOut != nullptr) *countOut = count;
        // Built from pointer and length, because the list contains zero bytes that a plain C
        // string conversion would cut off.
        return std::string(names, len);
    }

    // Lists first, so the layer has looked at the current fake.devices before it connects. A
    // failed connection is recorded but does not stop the test, which then carries on with handle
    // -1.
    int connect() {
        list();
        int handle = -1;
        EXPECT_EQ(ConnectDev("USBKEY  MSCA01", &handle), UKEY_OK);
        return handle;
    }

    // The token answers every command with these reports.
    void answer(std::deque<Bytes> reports) {
        // The lambda keeps its own copy of the reports, so each command is answered with the full
        // sequence from its start.
        fake.token_logic = [reports](const Bytes&) { return reports; };
    }

    FakeHidTransport fake;
};

// An empty list is still a success and consists of one zero byte, not of zero bytes. The refused
// connection must leave the caller's handle at 42.
TEST_F(WidgetHid, NoTokenListsNothing) {
    fake.devices = {FakeHidTransport::token(0x3203)};
    unsigned long count = 99;
    EXPECT_EQ(list(&count), std::string(1, '\0'));
    EXPECT_EQ(count, 0u);
    int handle = 42;
    EXPECT_EQ(ConnectDev("", &handle), UKEY_ERR_EXHAUSTED);
    EXPECT_EQ(handle, 42);
}

// Two devices give one entry: 14 characters of name, its terminator and the zero that ends the
// list make 16 bytes.
TEST_F(WidgetHid, FirstTokenOnlyAndGoneAfterUnplug) {
    fake.devices = {FakeHidTransport::token(0x3202, 5), FakeHidTransport::token(0x3201, 6)};
    unsigned long count = 0;
    EXPECT_EQ(list(&count), std::string("USBKEY  MSCA01\0\0", 16));
    EXPECT_EQ(count, 1u);
    fake.devices.clear();
    EXPECT_EQ(list(&count), std::string(1, '\0'));
    EXPECT_EQ(count, 0u);
}

// A null buffer asks for the length and succeeds with 16. A buffer of 15 is one byte short, so the
// unlocked call fails but still reports 16; in both cases it sets the count to 0.
TEST_F(WidgetHid, ListingBufferSizes) {
    fake.devices = {FakeHidTransport::token()};
    unsigned long len = 0, count = 99;
    EXPECT_EQ(UKeySCListDevs_HID(nullptr, &len, &count), UKEY_OK);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(count, 0u);
    char names[16];
    len = 15;
    count = 99;
    EXPECT_EQ(UKeySCListDevs_HID(names, &len, &count), UKEY_ERR_BUFFER);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(count, 0u);
    // The locked listing answers 0 and only tells the needed length.
    len = 15;
    // Set again because the call above wrote 0; the 99 expected below shows that the locked
    // listing leaves the count alone here.
    count = 99;
    EXPECT_EQ(UKeySCListDevs(names, &len, &count), UKEY_OK);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(count, 99u);
}

// Each connection gets the next number, but three of them cost a single open of the device.
// Nothing closes them, so they are still open when the device is exchanged below.
TEST_F(WidgetHid, ConnectionsShareTheDeviceWithNewNumbers) {
    fake.devices = {FakeHidTransport::token()};
    EXPECT_EQ(connect(), 1);
    EXPECT_EQ(connect(), 2);
    EXPECT_EQ(connect(), 3);
    EXPECT_EQ(fake.opens, 1);
    fake.openResult = -1;
    // A device that cannot be opened is found only by a process without an open handle.
    fake.devices = {FakeHidTransport::token(0x3201, 9)};
    list();
    int handle = 0;
    EXPECT_EQ(UKeySCConnectDev_HID("VID_32a3_PID_3201_bus_1,_device_5", &handle), UKEY_ERR_NOT_FOUND);
}

// A command length with the report expected for it. Four header bytes come before the command, and
// the sum is rounded up to a report size: 12 + 4 fills 16 bytes, while 13 + 4 needs the 24-byte
// report.
struct FrameCase {
    const char* name;
    unsigned long length;
    uint8_t reportId;
    size_t reportLength;
};

// GoogleTest finds this by argument type; without it a failure would print the raw bytes of the
// struct.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds only the parameter interface, since WidgetHid already derives from Test and TestWithParam
// would bring in a second Test base.
class WidgetHidFrame : public WidgetHid, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(WidgetHidFrame, ReportByCommandLength) {
    const FrameCase& c = GetParam();
    fake.devices = {FakeHidTransport::token()};
    answer({FakeHidTransport::responseReport({0x90, 0x00})});
    Bytes command(c.length);
    // The pattern repeats only after 256 bytes and starts with 1, so a shifted or missing byte
    // shows up in the comparison.
    for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<uint8_t>(i * 7 + 1);
    unsigned char out[16];
    unsigned long outLength = sizeof out;
    ASSERT_EQ(UKeySCTransmitEx_HID(command.data(), c.length, 0, out, &outLength), UKEY_OK);
    ASSERT_EQ(fake.sent.size(), 1u);
    const Bytes& frame = fake.sent[0];
    ASSERT_EQ(frame.size(), c.reportLength);
    EXPECT_EQ(frame[0], c.reportId);
    EXPECT_EQ(frame[1], 0);
    // The length is stored high byte first: 509 travels as 01 FD.
    EXPECT_EQ(frame[2] << 8 | frame[3], static_cast<int>(c.length));
    EXPECT_TRUE(std::equal(command.begin(), command.end(), frame.begin() + 4));
    // The rest of the report must be zero: bytes 9 to 15 for a five-byte command. For twelve bytes
    // the range is empty and the check holds trivially.
    EXPECT_TRUE(std::all_of(frame.begin() + 4 + c.length, frame.end(), [](uint8_t b) { return b == 0; }));
}

// Pairs such as 252 and 253, 508 and 509, or 1020 and 1021 sit on either side of a change of
// report, where an error of one byte would choose the wrong size.
INSTANTIATE_TEST_SUITE_P(
    Lengths, WidgetHidFrame,
    ::testing::Values(FrameCase{"five", 5, 0x02, 16}, FrameCase{"twelve", 12, 0x02, 16},
                      FrameCase{"thirteen", 13, 0x03, 24}, FrameCase{"last8_step", 252, 0x20, 256},
                      FrameCase{"first16_step", 253, 0x21, 272}, FrameCase{"last16_step", 508, 0x30, 512},
                      FrameCase{"one_kilobyte", 509, 0x31, 1024},
                      FrameCase{"one_kilobyte_full", 1020, 0x31, 1024},
                      FrameCase{"two_kilobytes", 1021, 0x32, 2048}, FrameCase{"longest", 2040, 0x32, 2048}),
    [](const auto& info) { return std::string(info.param.name); });

// One byte more than the longest accepted command, 2040; it must be refused before anything
// reaches the transport.
TEST_F(WidgetHid, TooLongCommandRefused) {
    Bytes command(2041, 0);
    unsigned long outLength = 16;
    EXPECT_EQ(UKeySCTransmitEx_HID(command.data(), command.size(), 0, nullptr, &outLength),
              UKEY_ERR_ARGUMENT);
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(WidgetHid, BusyReportsArePolledAgain) {
    fake.devices = {FakeHidTransport::token()};
    Bytes busy(1024, 0);
    // This first byte marks a report as not ready, so the layer has to read again.
    busy[0] = 0x60;
    // The second read writes nothing over the preset 31 00 00 00.
    answer({busy, Bytes(), FakeHidTransport::responseReport({0x01, 0x02, 0x90, 0x00})});
    const int handle = connect();
    const unsigned char command[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    unsigned char response[4] = {};
    // The length goes in as the room in the buffer and comes back as the data size without the
    // status word, which is returned separately in sw.
    unsigned long length = sizeof response, sw = 0;
    ASSERT_EQ(UKeySCTransmit(handle, command, sizeof command, 0, response, &length, &sw), UKEY_OK);
    // One read for each scripted report: the busy one, the empty one and the answer.
    EXPECT_EQ(fake.reads, 3);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(sw, 0x9000u);
    EXPECT_EQ(response[0], 0x01);
    // A caller's buffer too small gets the needed length.
    length = 1;
    answer({FakeHidTransport::responseReport({0x01, 0x02, 0x90, 0x00})});
    EXPECT_EQ(UKeySCTransmit(handle, command, sizeof command, 0, response, &length, &sw), UKEY_ERR_BUFFER);
    EXPECT_EQ(length, 2u);
}

TEST_F(WidgetHid, ImpossibleLengthsAndRefusedArguments) {
    fake.devices = {FakeHidTransport::token()};
    const int handle = connect();
    const unsigned char command[] = {0xFF, 0x01, 0x00, 0x00, 0x00};
    unsigned char response[8];
    unsigned long length = sizeof response, sw = 0;
    // A length of 1 cannot hold the two status bytes, and 2049 is just above 2048. In the header
    // 2049 becomes 08 01.
    for (unsigned n : {1u, 2049u}) {
        Bytes report(1024, 0);
        report[0] = 0x31;
        report[2] = static_cast<uint8_t>(n >> 8);
        report[3] = static_cast<uint8_t>(n);
        answer({report});
        EXPECT_EQ(UKeySCTransmit(handle, command, sizeof command, 0, response, &length, &sw),
                  UKEY_ERR_TRANSFER)
            << n;
    }
    // The token still answers with the length 2049, so a call that got as far as the exchange
    // would return UKEY_ERR_TRANSFER. The codes expected here therefore show that the arguments
    // are checked first.
    EXPECT_EQ(UKeySCTransmit(handle, command, 4, 0, response, &length, &sw), UKEY_ERR_ARGUMENT);
    EXPECT_EQ(UKeySCTransmit(handle, command, sizeof command, 2, response, &length, &sw), UKEY_ERR_ARGUMENT);
    EXPECT_EQ(UKeySCTransmit(handle, command, sizeof command, 0, response, nullptr, &sw), UKEY_ERR_ARGUMENT);
    EXPECT_EQ(UKeySCTransmit(handle + 40, command, sizeof command, 0, response, &length, &sw),
              UKEY_ERR_HANDLE);
}

// The payload is what the token returns, with the status word as its last two bytes.
struct TouchCase {
    const char* name;
    Bytes payload;
    uint64_t result;
};

void PrintTo(const TouchCase& c, std::ostream* os) {
    *os << c.name;
}

class WidgetHidTouch : public WidgetHid, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(WidgetHidTouch, OnlyNineThousandIsATouch) {
    fake.devices = {FakeHidTransport::token()};
    answer({FakeHidTransport::responseReport(GetParam().payload)});
    const int handle = connect();
    EXPECT_EQ(CheckUserTouch(handle), GetParam().result);
    ASSERT_FALSE(fake.sent.empty());
    // Looks at the last frame sent, and only at its four header bytes and the five command bytes,
    // not at the padding.
    EXPECT_EQ(Bytes(fake.sent.back().begin(), fake.sent.back().begin() + 9),
              (Bytes{0x02, 0x00, 0x00, 0x05, 0xFF, 0x01, 0x00, 0x00, 0x00}));
}

// The last case puts 12 34 before 90 00: data in front of the status must not change the result.
INSTANTIATE_TEST_SUITE_P(Answers, WidgetHidTouch,
                         ::testing::Values(TouchCase{"touched", {0x90, 0x00}, UKEY_OK},
                                           TouchCase{"not_yet", {0x69, 0x85}, UKEY_NOT_TOUCHED},
                                           TouchCase{
                                               "other_status_is_an_error", {0x6D, 0x00}, UKEY_ERR_STATUS},
                                           TouchCase{"data_then_touched", {0x12, 0x34, 0x90, 0x00}, UKEY_OK}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WidgetHid, TouchQueryFailures) {
    fake.devices = {FakeHidTransport::token()};
    // No connection is open yet, so even 1, the first number handed out, is refused.
    EXPECT_EQ(CheckUserTouch(1), UKEY_ERR_HANDLE);
    const int handle = connect();
    // Set after connecting, so the failure meets the touch query and not the connection.
    fake.getFailsAt = 0;
    EXPECT_EQ(CheckUserTouch(handle), UKEY_ERR_TRANSFER);
}

}  // namespace
