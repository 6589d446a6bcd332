// USB reader and token detection through a fixed device list in place of the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "KvUsbDetect.h"
#include "UsbDeviceList.h"

namespace {

// Checks which rows of the detection table are tried for a given filter, and with what result, by
// reading what the detection code prints. Each test fills this list, the installed lister hands it
// over as the devices on the bus, and detect() turns the captured output into "vid:pid" strings in
// the order tried. The lister, this list and the caller's table are all global, so TearDown puts
// them back after each test.
std::vector<KalmoraUsbDevice> attached;

int fixedList(std::vector<KalmoraUsbDevice>& devices) {
    devices = attached;
    return 0;
}
// A negative return stands for a bus that cannot be listed, as opposed to one that is merely
// empty.
int failingList(std::vector<KalmoraUsbDevice>&) {
    return -1;
}

class UsbDetect : public testing::Test {
  protected:
    void SetUp() override { kalmoraSetUsbLister(fixedList); }
    void TearDown() override {
        kalmoraSetUsbLister(nullptr);
        attached.clear();
        // A test may have set this to an array on its own stack, so the pointer must not outlive
        // that test.
        tokenListCus = nullptr;
        tokenListCusSize = 0;
    }
    // The result and the "Detect" lines, in the order printed.
    static int detect(const char* filter, std::vector<std::string>& tried, std::string& out) {
        testing::internal::CaptureStdout();
        int rc = DetectUSBStatus(filter, nullptr);
        out = testing::internal::GetCapturedStdout();
        static const std::regex line("Detect \\{pid:0x([0-9a-f]{4}),vid:0x([0-9a-f]{4})\\}");
        // The output names pid first, while the expectations put vid first, so the groups are
        // swapped: "{pid:0xb100,vid:0x072f}" becomes "072f:b100". The pattern takes lower-case hex
        // digits only.
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            tried.push_back((*it)[2].str() + ":" + (*it)[1].str());
        return rc;
    }
};

struct FilterCase {
    const char* name;
    const char* filter;
    std::vector<KalmoraUsbDevice> devices;
    int result;
    std::vector<std::string> tried;  // vid:pid of the rows tried, in order
};

class UsbFilter : public UsbDetect, public testing::WithParamInterface<FilterCase> {};

TEST_P(UsbFilter, RowsTriedAndResult) {
    attached = GetParam().devices;
    std::vector<std::string> tried;
    std::string out;
    EXPECT_EQ(detect(GetParam().filter, tried, out), GetParam().result);
    EXPECT_EQ(tried, GetParam().tried) << out;
    // The "present" and "not yet present" messages are expected from rows actually tried. When the
    // filter matches no row, neither may appear, hence the extra test for an empty list.
    const bool found = GetParam().result == KVSC_OK;
    EXPECT_EQ(out.find("Already-present!!") != std::string::npos, found) << out;
    EXPECT_EQ(out.find("Not-Yet-present!!") != std::string::npos, !found && !GetParam().tried.empty()) << out;
    // The newline makes the match cover the whole number, not just its first digits.
    EXPECT_NE(out.find("DetectUSBStatus " + std::to_string(GetParam().result) + "\n"), std::string::npos);
}

// Repeated ids are intended: the table holds several rows for one device, and each is tried again
// in its turn.
const std::vector<std::string> kAcsRows{"072f:0001", "072f:9000", "072f:90cc",
                                        "072f:b100", "072f:90cc", "072f:b100"};

INSTANTIATE_TEST_SUITE_P(
    UsbDetect, UsbFilter,
    testing::Values(
        // Rows 3, 4, 5, 6, 14 and 21 hold "ACS"; "GovCA ACR" and the ACR rows do not.
        FilterCase{"acs_nothing_attached", "ACS", {}, KVSC_USB_NOT_PRESENT, kAcsRows},
        FilterCase{"acs_found_at_row_six",
                   "ACS",
                   {{0x1D6B, 0x0002}, {0x072F, 0xB100}},
                   KVSC_OK,
                   {"072f:0001", "072f:9000", "072f:90cc", "072f:b100"}},
        // The filter holds the row's name: "ACS USB" and "ACS" rows are tried.
        FilterCase{"filter_longer_than_name",
                   "ACS USB Reader",
                   {},
                   KVSC_USB_NOT_PRESENT,
                   {"072f:0001", "072f:90cc", "072f:b100", "072f:b100"}},
        FilterCase{"no_row_matches", "Nothing like it", {{0x072F, 0xB100}}, KVSC_USB_NOT_PRESENT, {}},
        FilterCase{"case_matters", "acs", {{0x072F, 0xB100}}, KVSC_USB_NOT_PRESENT, {}},
        FilterCase{"empty_filter_stops_at_first_present", "", {{0x2F76, 0x0906}}, KVSC_OK, {"2f76:0906"}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST_F(UsbDetect, NullFilterWalksTheWholeTable) {
    std::vector<std::string> tried;
    std::string out;
    EXPECT_EQ(detect(nullptr, tried, out), KVSC_USB_NOT_PRESENT);
    // An ASSERT, because the indexing below needs the full number of rows. Index 22 is the
    // twenty-third row.
    ASSERT_EQ(tried.size(), static_cast<size_t>(KVSC_TOKEN_LIST_ROWS));
    EXPECT_EQ(tried.front(), "2f76:0906");
    EXPECT_EQ(tried[22], "32a3:3201");  // the "Ostrel" rows
    EXPECT_EQ(tried.back(), "08e6:3440");
}

TEST_F(UsbDetect, CallersTableReplacesTheBuiltInOne) {
    tagUSBInfo mine[2] = {{"Desk Reader", 0x1234, 0x0001}, {"Desk Token", 0x1234, 0x0002}};
    attached = {{0x072F, 0xB100}};
    DetectSetUSBList(nullptr, 5);  // changes nothing
    EXPECT_EQ(tokenListCus, nullptr);
    DetectSetUSBList(mine, 2);
    std::vector<std::string> tried;
    std::string out;
    // The attached device would satisfy a built-in "ACS" row, so finding nothing and trying
    // nothing shows that the built-in table is no longer consulted.
    EXPECT_EQ(detect("ACS", tried, out), KVSC_USB_NOT_PRESENT);
    EXPECT_TRUE(tried.empty()) << out;
    EXPECT_EQ(detect(nullptr, tried, out), KVSC_USB_NOT_PRESENT);
    EXPECT_EQ(tried, (std::vector<std::string>{"1234:0001", "1234:0002"}));
    attached.push_back({0x1234, 0x0002});
    tried.clear();
    // "Token" occurs only in the second name, so the first row is skipped, not tried and failed.
    EXPECT_EQ(detect("Token", tried, out), KVSC_OK);
    EXPECT_EQ(tried, std::vector<std::string>{"1234:0002"});
}

TEST_F(UsbDetect, UnterminatedCallerRowAndFailingDeviceList) {
    tagUSBInfo row{};
    // Fills the name to its last byte, leaving no NUL, so the filter comparison has to stop at the
    // field's size.
    memset(row.name, 'A', sizeof row.name);
    row.vid = 0x072F;
    row.pid = 0xB100;
    attached = {{0x072F, 0xB100}};
    EXPECT_EQ(DetectUSBStatus_Mac(&row, 1, "AAAA", nullptr), KVSC_OK);
    kalmoraSetUsbLister(failingList);
    // A failed listing must give the general error, not look like an absent reader. The same
    // lister stays installed below, where DetectUSBDisabledStatus is still expected to succeed.
    EXPECT_EQ(DetectUSBStatus("ACS", nullptr), KVSC_ERR_GENERAL);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DetectUSBDisabledStatus(), KVSC_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DetectUSBDisabledStatus 0\n");
}

}  // namespace
