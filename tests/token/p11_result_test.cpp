// Result codes: PKCS#11 values to layer codes and the names of the codes.
#include <gtest/gtest.h>

#include <string>

#include "KvP11APIs.h"

namespace {

// The mapping is given value and has to answer code. For PKCS#11 values the two differ, as 0x100
// becomes 9062; for codes that are already the layer's they are equal, as 5002 stays 5002. message
// belongs to code, not to value.
struct CodeCase {
    const char* name;
    CK_ULONG value;
    CK_ULONG code;
    const char* message;
};

class ErrorCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ErrorCodeTest, MapsAndNames) {
    const CodeCase& c = GetParam();
    EXPECT_EQ(c.code, KvXP11_ErrorCode("test", c.value));
    // A code passes a second time unchanged, so callees' codes can be mapped again.
    EXPECT_EQ(c.code, KvXP11_ErrorCode("test", c.code));
    EXPECT_STREQ(c.message, KvXP11_ErrorMessage(c.code));
}

// Each expected code must also map to itself, because the test sends it through a second time: 4
// becomes 9999, and 9999 must then stay 9999. Vendor values go two ways: 0x80000000 and 0x80000008
// get codes of the layer, while 0x80000016 comes back as it is and has only the unknown-error
// name.
const CodeCase kCodes[] = {
    {"ok", 0, 0, "KvP11_RTN_OK"},
    {"cancel", 0x1, 9001, "KvP11_RTN_CANCEL"},
    {"already_initialised", 0x191, 9080, "KvP11_RTN_CRYPTOKI_ALREADY_INITIALIZED"},
    {"already_logged_in", 0x100, 9062, "KvP11_RTN_USER_ALREADY_LOGGED_IN"},
    {"not_supported", 0x54, 9023, "KvP11_RTN_FUNCTION_NOT_SUPPORTED"},
    {"pin_incorrect", 0xA0, 9039, "KvP11_RTN_PIN_INCORRECT"},
    // The layer's names of the codes the government-card adapter judges.
    {"function_failed", 0x6, KVP11_RTN_FUNCTION_FAILED, "KvP11_RTN_FUNCTION_FAILED"},
    {"pin_locked", 0xA4, KVP11_RTN_PIN_LOCKED, "KvP11_RTN_PIN_LOCKED"},
    {"read_only", 0xB5, 9048, "KvP11_RTN_SESSION_READ_ONLY"},
    {"mutex_not_locked", 0x1A1, 9082, "KvP11_RTN_MUTEX_NOT_LOCKED"},
    {"vendor_defined", 0x80000000UL, 9083, "KvP11_RTN_VENDOR_DEFINED"},
    {"vendor_pin", 0x80000008UL, 9040, "KvP11_RTN_PIN_INVALID"},
    {"vendor_other", 0x80000016UL, 0x80000016UL, "KvP11_RTN_UNKNOW_ERROR"},
    {"later_version_130", 0x130, 9999, "KvP11_RTN_UNKNOW_ERROR"},
    {"later_version_1b0", 0x1B0, 9999, "KvP11_RTN_UNKNOW_ERROR"},
    {"gap_4", 4, 9999, "KvP11_RTN_UNKNOW_ERROR"},
    {"above_layer", 10000, 9999, "KvP11_RTN_UNKNOW_ERROR"},
    {"crypto_code", 5003, 5003, "KvP11_RTN_UNKNOW_ERROR"},
    {"memory", 5002, 5002, "KvP11_RTN_MEMORY_ALLOCATE_FAIL"},
    {"not_found", 9100, 9100, "KvP11_RTN_OBJECT_NOT_EXIST"},
    {"exists", 9101, 9101, "KvP11_RTN_OBJECT_EXIST"},
    {"several", 9102, 9102, "KvP11_RTN_OBJECT_HAS_PROBLEM"},
    {"not_loadable", 9110, 9110, "KvP11_RTN_LOAD_LIBRARY_FAIL"},
    {"not_initialised", 9111, 9111, "KvP11_RTN_LIBRARY_NOT_LOAD"},
    {"no_slot", 9112, 9112, "KvP11_RTN_SLOT_NOT_FOUND"},
};

// gtest builds the test name from this string, so the names must be unique in the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codes, ErrorCodeTest, ::testing::ValuesIn(kCodes),
                         [](const ::testing::TestParamInfo<CodeCase>& info) { return info.param.name; });

// Every standard value gets a distinct code, in ascending order from 9001 to
// 9083, each with a name of its own.
TEST(ErrorCodeTable, StandardValuesAreNumberedInOrder) {
    // The position decides the expected code: 0xA0 stands at index 38, so it must give 9039, the
    // same as the pin_incorrect case above. A value inserted in the middle moves the code of each
    // value after it.
    const CK_ULONG values[] = {
        0x1,   0x2,   0x3,   0x5,   0x6,   0x7,   0x8,   0x9,   0xA,   0x10,  0x11,        0x12,
        0x13,  0x20,  0x21,  0x30,  0x31,  0x32,  0x40,  0x41,  0x50,  0x51,  0x54,        0x60,
        0x62,  0x63,  0x64,  0x65,  0x66,  0x67,  0x68,  0x69,  0x6A,  0x70,  0x71,        0x82,
        0x90,  0x91,  0xA0,  0xA1,  0xA2,  0xA3,  0xA4,  0xB0,  0xB1,  0xB3,  0xB4,        0xB5,
        0xB6,  0xB7,  0xB8,  0xC0,  0xC1,  0xD0,  0xD1,  0xE0,  0xE1,  0xE2,  0xF0,        0xF1,
        0xF2,  0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x110, 0x112, 0x113, 0x114,       0x115,
        0x120, 0x121, 0x150, 0x160, 0x170, 0x180, 0x190, 0x191, 0x1A0, 0x1A1, 0x80000000UL};
    // The loop below runs to a literal 83, so a shortened array has to stop the test here before
    // it is read past its end.
    ASSERT_EQ(83u, sizeof values / sizeof values[0]);
    std::string previous;
    for (CK_ULONG i = 0; i < 83; ++i) {
        const CK_ULONG code = KvXP11_ErrorCode("table", values[i]);
        EXPECT_EQ(9001 + i, code) << std::hex << values[i];
        const std::string name = KvXP11_ErrorMessage(code);
        // With 0 as the start position rfind can match only at the beginning, which makes this a
        // prefix test.
        EXPECT_EQ(0u, name.rfind("KvP11_RTN_", 0)) << code;
        // previous starts empty, so the first name only has to be non-empty; each later one is
        // compared with the name before it.
        EXPECT_NE(previous, name);
        EXPECT_NE("KvP11_RTN_UNKNOW_ERROR", name);
        previous = name;
    }
}

}  // namespace
