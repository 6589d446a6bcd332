// Transaction fields: split, confirmation text, checks and padding per processing code,
// compose data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvXCrypt.h"
#include "KvXWebATM.h"

namespace {

// Eight value slots as the component keeps them.
struct Values {
    // Slots without a text stay null, which stands for a field that was not sent; an empty string
    // is a field sent empty.
    char* v[8] = {};
    // Takes at most eight texts, since nothing here checks the index against the array. Only the
    // characters are copied, so the terminator is the extra byte and relies on KvCryptMemAlloc
    // handing out zeroed memory.
    explicit Values(const std::vector<const char*>& texts) {
        for (size_t i = 0; i < texts.size(); ++i) {
            if (!texts[i]) continue;
            v[i] = static_cast<char*>(KvCryptMemAlloc(strlen(texts[i]) + 1));
            memcpy(v[i], texts[i], strlen(texts[i]));
        }
    }
    // Frees whatever the slots hold at the end, including longer strings that Check_TAC put there
    // when padding, so every slot must come from the KvCryptMemAlloc family.
    ~Values() {
        for (char* p : v) KvCryptMemFree(p);
    }
};

// Receives one output string and releases it on scope exit, even when a failed ASSERT returns
// early. Use a new one for each call, because a second result would overwrite the first pointer,
// and don't copy it, because both copies would free the same memory.
struct Owned {
    char* p = nullptr;
    ~Owned() { KvCryptMemFree(p); }
};

// Turns each pair of hex digits into one byte. An odd last digit is dropped, and a pair that does
// not start with a hex digit makes std::stoi throw.
std::string unhex(const char* text) {
    std::string out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        out += static_cast<char>(std::stoi(std::string(text + i, 2), nullptr, 16));
    return out;
}

TEST(Compose, SplitKeepsValuesByPosition) {
    char* values[4] = {};
    // The count of 2 limits the output: the third pair is dropped and its slot stays null.
    ASSERT_EQ(SplitStr("a:1;b:22;c:333", values, 2, ";", ":", 0), KVATM_OK);
    EXPECT_STREQ(values[0], "1");
    EXPECT_STREQ(values[1], "22");
    EXPECT_EQ(values[2], nullptr);
    for (char*& p : values) KvCryptMemFree(p);
    // Only the second piece of each pair is kept, so "t:12:30" yields "12" and loses "30".
    // Adjacent colons count as one separator, so "d::4" yields "4", and a pair without a second
    // piece yields an empty string, not null.
    ASSERT_EQ(SplitStr("t:12:30;:x;noColon;d::4", values, 4, ";", ":", 0), KVATM_OK);
    EXPECT_STREQ(values[0], "12");
    EXPECT_STREQ(values[1], "");  // nothing before the colon: "x" is the first piece
    EXPECT_STREQ(values[2], "");
    EXPECT_STREQ(values[3], "4");
    for (char*& p : values) KvCryptMemFree(p);
    EXPECT_EQ(SplitStr(nullptr, values, 4, ";", ":", 0), KVATM_ERR_BAD_ARGUMENT);
}

TEST(Compose, ConfirmationText) {
    Owned hex;
    ASSERT_EQ(ParseUserConirmData("a:1;b:2;", nullptr, &hex.p, 0), KVATM_OK);
    // "a:1<br>" is 7 characters, so two items make 14 bytes, or 28 hex digits.
    EXPECT_EQ(strlen(hex.p), 28u);
    EXPECT_EQ(unhex(hex.p), "a:1<br>b:2<br>");
    Owned time;
    // The bank name replaces the value that starts with OutBankID. The last item gets its <br>
    // even without a closing semicolon.
    ASSERT_EQ(ParseUserConirmData("Time:12:30;Bank:OutBankID 812", "Rendwick", &time.p, 0), KVATM_OK);
    EXPECT_EQ(unhex(time.p), "Time:12<br>Bank:Rendwick<br>");
    std::string many;
    // Twenty items go in, and only the first fifteen, k0 to k14, come out.
    for (int i = 0; i < 20; ++i) many += "k" + std::to_string(i) + ":v;";
    Owned fifteen;
    ASSERT_EQ(ParseUserConirmData(many.c_str(), "", &fifteen.p, 0), KVATM_OK);
    std::string shown = unhex(fifteen.p);
    EXPECT_NE(shown.find("k14:v<br>"), std::string::npos);
    EXPECT_EQ(shown.find("k15"), std::string::npos);
    Owned none;
    EXPECT_EQ(ParseUserConirmData("", nullptr, &none.p, 0), KVATM_ERR_BAD_ARGUMENT);
}

struct CheckCase {
    // Becomes part of the gtest test name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    int pcode;
    int flags;
    std::vector<const char*> values;
    int result;
    const char* account;  // after the check
    int field;            // a padded field to look at, or -1
    const char* padded;
};

class CheckTac : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckTac, ChecksAndPads) {
    const CheckCase& c = GetParam();
    Values values(c.values);
    Owned account;
    EXPECT_EQ(Check_TAC(values.v, c.pcode, c.flags, &account.p), c.result);
    // The account is set on a refusal too: short_date returns 5005 but still yields its finished
    // account.
    ASSERT_NE(account.p, nullptr);
    EXPECT_STREQ(account.p, c.account);
    if (c.field >= 0) {
        EXPECT_STREQ(values.v[c.field], c.padded);
    }
}

// A short account is zero-filled on the left to 12 digits, then "00" is added: "12345" becomes
// "000000012345" and then "00000001234500". Fourteen characters pass unchanged, thirteen are
// refused. With flags 1 a short date or 2500 field is padded with spaces instead of refused. In
// code2590_no_field4, field 1 is already padded to 16 when 5002 comes back.
INSTANTIATE_TEST_SUITE_P(
    Compose, CheckTac,
    testing::Values(
        CheckCase{"short_account", 2521, 0, {"2521", "12345", "20261226"}, 0, "00000001234500", -1, nullptr},
        CheckCase{"card_form_account",
                  2521,
                  0,
                  {"2521", "12345678901234", "20261226"},
                  0,
                  "12345678901234",
                  -1,
                  nullptr},
        CheckCase{
            "thirteen_characters", 2521, 0, {"2521", "1234567890123", "20261226"}, 5005, "", -1, nullptr},
        CheckCase{"no_account", 2510, 0, {"2510"}, 5005, "", -1, nullptr},
        CheckCase{"short_date", 2510, 0, {"2510", "1", "2026"}, 5005, "00000000000100", -1, nullptr},
        CheckCase{"short_date_padded", 2510, 1, {"2510", "1", "2026"}, 0, "00000000000100", 2, "2026    "},
        CheckCase{"field7_zero_filled",
                  2531,
                  0,
                  {"2531", "1", "20261226", "", "", "", "", "123"},
                  0,
                  "00000000000100",
                  7,
                  "0000000000000123"},
        CheckCase{"field7_missing", 2532, 0, {"2532", "1", "20261226"}, 5005, "00000000000100", -1, nullptr},
        CheckCase{"pay2566_no_date_check", 2566, 0, {"2566", "1", "x"}, 0, "00000000000100", -1, nullptr},
        CheckCase{"code2590_pads",
                  2590,
                  0,
                  {"2590", "ABCDE", "20261226", "20261226123000", "XYZ"},
                  0,
                  "",
                  4,
                  "XYZ       "},
        CheckCase{"code2590_no_field4", 2590, 0, {"2590", "ABCDE"}, 5002, "", 1, "ABCDE           "},
        CheckCase{"code2500_lengths", 2500, 0, {"2500", "12345678", "1234567890123456"}, 0, "", -1, nullptr},
        CheckCase{"code2500_short", 2500, 0, {"2500", "1234567", "1234567890123456"}, 5005, "", -1, nullptr},
        CheckCase{
            "code2500_short_padded", 2500, 1, {"2500", "1234567", "1234567890123456"}, 0, "", 1, "1234567 "}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(Compose, CombineByGroup) {
    Values full({"2561", "123456789012", "20261226", "12345678", "20261226123000", "1234567890123456"});
    Owned account, compose;
    // Check_TAC has to run first, since it builds the account that CombineComposeData puts in the
    // place of field 1.
    ASSERT_EQ(Check_TAC(full.v, 2561, 0, &account.p), KVATM_OK);
    int length = 0;
    ASSERT_EQ(CombineComposeData(2561, full.v, account.p, 0, &compose.p, &length), KVATM_OK);
    // 4 + 14 + 8 + 8 + 14 + 16, where the 12-digit account counts as 14 with its added "00".
    EXPECT_EQ(length, 64);
    EXPECT_STREQ(compose.p,
                 "256112345678901200202612261234567820261226123000"
                 "1234567890123456");
    Values pay({"2590", "ABCDEFGHIJKLMNOP", "20261226", "20261226123000", "0123456789", "TAIL"});
    Owned a2, c2;
    ASSERT_EQ(Check_TAC(pay.v, 2590, 0, &a2.p), KVATM_OK);
    ASSERT_EQ(CombineComposeData(2590, pay.v, a2.p, 0, &c2.p, &length), KVATM_OK);
    // 4 + 16 + 8 + 14 + 10; the sixth value is not part of the 2590 data.
    EXPECT_EQ(length, 52);
    EXPECT_EQ(std::string(c2.p).find("TAIL"), std::string::npos);
    Owned c3;
    EXPECT_EQ(CombineComposeData(2599, pay.v, a2.p, 0, &c3.p, &length), KVATM_ERR_UNSUPPORTED);
    EXPECT_EQ(c3.p, nullptr);
    // A field the page did not send is refused, not skipped.
    Values partial({"2520", "1", "20261226", "1"});
    Owned a4, c4;
    // The check passes although later fields are null, so it is CombineComposeData that catches
    // them.
    ASSERT_EQ(Check_TAC(partial.v, 2520, 0, &a4.p), KVATM_OK);
    EXPECT_EQ(CombineComposeData(2520, partial.v, a4.p, 0, &c4.p, &length), KVATM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(c4.p, nullptr);
}

}  // namespace
