// TAC request formatter: keyed request text into values, values into the fixed-width
// request of their processing code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvXWebATMRequest.h"

using Kv::WebATM::GetTacRequestApdu;
using Kv::WebATM::ParseTacRequestData;
using Values = std::vector<std::string>;

// Values come back in the order of their keys, not of the text: c, a, b with 3, 1, 2 gives 1, 2,
// 3. The next line shows that a key sorts before a longer one it begins, "a" before "ab".
TEST(TacRequest, ParseSortsByKey) {
    EXPECT_EQ(ParseTacRequestData("c=3; a=1;b=2", ";", "="), (Values{"1", "2", "3"}));
    EXPECT_EQ(ParseTacRequestData("ab=2;a=1", ";", "="), (Values{"1", "2"}));
    // A piece with an empty key and a piece without "=" are both dropped, which leaves only a and
    // c.
    EXPECT_EQ(ParseTacRequestData("c=3;=x;a=1;noKey", ";", "="), (Values{"1", "3"}));
    // Without a key separator there is nothing to sort by, so whole pieces stay in text order. The
    // blank in front of "a=1" is trimmed.
    EXPECT_EQ(ParseTacRequestData("c=3; a=1", ";", ""), (Values{"c=3", "a=1"}));
    EXPECT_TRUE(ParseTacRequestData("", ";", "=").empty());
}

// The first entry of `values` is the processing code, which picks the layout for the rest.
struct RequestCase {
    const char* name;
    Values values;
    int result;
    std::string text;  // when 0
};

class TacRequestFormat : public testing::TestWithParam<RequestCase> {};

TEST_P(TacRequestFormat, Layout) {
    // The marker text shows that a refused request leaves the caller's string untouched, with no
    // half-built output.
    std::string out = "before";
    EXPECT_EQ(GetTacRequestApdu(out, GetParam().values, 0), GetParam().result);
    EXPECT_EQ(out, GetParam().result == 0 ? GetParam().text : "before");
}

// Short values are filled up to their field width: "ABCDE" gets three blanks to make 8, and
// account "12345" gets leading zeros to make 12, followed by "00". Code 2566 has several layouts,
// and the number of values alone does not tell them apart: other2566 and ten2566 both have eight,
// yet "42" is right-aligned in the first and left-aligned in the second. In other2566 a last value
// of 8 characters is kept as it is, while one of 9 is padded to 10. A value wider than its field
// is refused with 5005 and not cut.
INSTANTIATE_TEST_SUITE_P(
    TacRequest, TacRequestFormat,
    testing::Values(
        RequestCase{"full2500", {"2500", "ABCDEFGH", "0123456789ABCDEF"}, 0, "2500ABCDEFGH0123456789ABCDEF"},
        RequestCase{"padded2500", {"2500", "ABCDE", "0123456789ABCDEF"}, 0, "2500ABCDE   0123456789ABCDEF"},
        RequestCase{"account2521",
                    {"2521", "12345", "20261226", "1", "20261226120000", "100", "9"},
                    0,
                    "2521"
                    "000000012345"
                    "00"
                    "20261226"
                    "1       "
                    "20261226120000"
                    "100             "
                    "9               "},
        RequestCase{"other2566_short7",
                    {"2566", "1", "42", "1234567890123", "20261226", "20261226120000", "A", "12345678"},
                    0,
                    "2566"
                    "000000000001"
                    "00"
                    "              42"
                    "1234567890123"
                    "20261226"
                    "20261226120000"
                    "A         "
                    "12345678"},
        RequestCase{"other2566_long7",
                    {"2566", "1", "42", "1234567890123", "20261226", "20261226120000", "A", "123456789"},
                    0,
                    "2566"
                    "000000000001"
                    "00"
                    "              42"
                    "1234567890123"
                    "20261226"
                    "20261226120000"
                    "A         "
                    "123456789 "},
        RequestCase{"ten2566",
                    {"2566", "1", "42", "20261226", "20261226120000", "10", "20", "PAYEE"},
                    0,
                    "2566"
                    "000000000001"
                    "00"
                    "42              "
                    "20261226"
                    "20261226120000"
                    "10"
                    "20"
                    "PAYEE                         "},
        RequestCase{"twenty2566",
                    {"2566", "1", "42", "20261226", "20261226120000", "20", "abc"},
                    0,
                    "2566"
                    "000000000001"
                    "00"
                    "42              "
                    "20261226"
                    "20261226120000"
                    "20"
                    "abc"},
        RequestCase{"code2590",
                    {"2590", "A", "B", "C", "D", "E"},
                    0,
                    "2590"
                    "A               "
                    "B       "
                    "C             "
                    "D         "
                    "E   "},
        RequestCase{"digits_then_letter", {"25x1", "ABCDEFGH", "0123456789ABCDEF"}, 5005, ""},
        RequestCase{"not_a_number", {"PAY", "ABCDEFGH", "0123456789ABCDEF"}, 5005, ""},
        RequestCase{"four_values2500", {"2500", "A", "B", "C"}, 5005, ""},
        RequestCase{"too_long2500", {"2500", "ABCDEFGHI", "B"}, 5005, ""},
        RequestCase{"empty", {}, 5005, ""}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST(TacRequest, Lengths) {
    // The same string serves all three calls, so the sizes also show that each call replaces the
    // earlier text and does not append to it.
    std::string out;
    ASSERT_EQ(
        GetTacRequestApdu(
            out, {"2566", "1", "42", "1234567890123", "20261226", "20261226120000", "A", "12345678"}, 0),
        0);
    // The fields add up as 4 + 14 + 16 + 13 + 8 + 14 + 10 + 8 = 87, the 14 being the 12-digit
    // account with its "00".
    EXPECT_EQ(out.size(), 87u);
    ASSERT_EQ(GetTacRequestApdu(out, {"2531", "1", "2", "3", "4", "5", "6", "7"}, 0), 0);
    // One-character values still give the full length, since padding and not the input decides the
    // size.
    EXPECT_EQ(out.size(), 85u);
    ASSERT_EQ(GetTacRequestApdu(out, {"2510", "1", "2", "3", "4", "5"}, 0), 0);
    EXPECT_EQ(out.size(), 64u);
}
