// Typed getters and the per-key modifiers, with the encrypt modifier fed by the openssl command,
// the guard against the display recursion, and the key material settings.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Console.h"
#include "Json.h"
#include "Tool.h"
#include "UtilTestSupport.h"

namespace {

using MapPtr = KalmoraMapPtr;

// 41 characters, longer than the 32 bytes used as the key, so the encrypt cases also show that the
// rest is ignored.
const std::string kSecret = "0123456789abcdef0123456789ABCDEF-and-more";

MapPtr mapOf(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    // The zeroed allocation is the empty map that the adding function starts from; the smart
    // pointer owns it from here on.
    MapPtr map(static_cast<KalmoraJsonMap*>(calloc(1, sizeof(KalmoraJsonMap))));
    for (const auto& [name, value] : pairs) addKalmoraJsonMapUnit(map.get(), name, value.c_str());
    return map;
}

// Owns and releases the getter's result. Null turns into "<null>" so that a missing value cannot
// pass for an empty one.
std::string text(char* owned) {
    auto holder = Kalmora::to_c_unique(owned);
    return holder ? std::string(holder.get()) : std::string("<null>");
}

std::string hex(const std::string& bytes) {
    // The length is passed along, so zero bytes inside the data are encoded and do not end it.
    return text(HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Hex ciphertext as a page makes it: AES-256-CBC of marker, text and NUL under the secret's first
// 32 bytes and the configured IV, made by the openssl command.
std::string pageEncrypt(const std::string& plain) {
    TempDir dir;
    // The text goes through a file because it ends in a NUL, which a command line argument cannot
    // carry. The one-character string adds that NUL; appending a "\0" literal would add nothing.
    writeAll(dir.file("plain"), "KalmoraAESCBC" + plain + std::string(1, '\0'));
    unsigned char iv[16];
    // Asking the tested code for the IV keeps this helper in step with an IV set through the
    // environment, which a test below relies on.
    getKalmoraModifierIV(iv);
    const std::string ivHex = hex(std::string(reinterpret_cast<char*>(iv), 16));
    // The -K and -iv options take hexadecimal text, so both are encoded first. The command adds
    // its default block padding.
    utiltest::runCommand("openssl enc -aes-256-cbc -K " + hex(kSecret.substr(0, 32)) + " -iv " + ivHex +
                         " -in " + dir.file("plain") + " -out " + dir.file("cipher"));
    return hex(readAll(dir.file("cipher")));
}

constexpr const char* kCipher = "<the ciphertext unchanged>";

// One row of the table: value is stored under "cstrData", extra holds the entries beside it, and
// expected is what the text getter must return. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores.
struct ModifierCase {
    const char* name;
    std::string value;
    std::vector<std::pair<const char*, std::string>> extra;
    std::string expected;  // kCipher: the page's hex ciphertext passes on as it came
    bool encrypt = false;  // the page sends value encrypted
};

}  // namespace

class Modifiers : public testing::TestWithParam<ModifierCase> {};

TEST_P(Modifiers, AppliedByTheTextGetter) {
    const auto& c = GetParam();
    // Encrypting here, not in the table, lets a row state its plain text; the ciphertext exists
    // only once the test runs.
    const std::string value = c.encrypt ? pageEncrypt(c.value) : c.value;
    auto map = mapOf({{"cstrData", value}});
    for (const auto& [name, value] : c.extra) addKalmoraJsonMapUnit(map.get(), name, value.c_str());
    std::string got;
    // The key is asked for in capitals though it was stored as "cstrData", so every row also
    // checks that lookup ignores case. The capture swallows what the encrypt modifier prints.
    utiltest::captureStdout([&] { got = text(getKalmoraJsonCharType(map.get(), "CSTRDATA")); });
    // A row cannot know its ciphertext in advance, so the placeholder is swapped for the value
    // that was really stored.
    EXPECT_EQ(got, c.expected == kCipher ? value : c.expected);
}

// At most one modifier is applied to a value. Encrypt goes before backslash, and both backslash
// forms go before base64: "YW*j" with two flags becomes "YW\j" and is not decoded afterwards. A
// flag counts only when its value is "true" in any letter case. Base64 input is URL-unescaped
// first, so "YWI%3D" becomes "YWI=" and then "ab". When decryption is impossible, because the
// secret is missing, short or wrong or the value is not hex, the value passes through untouched.
INSTANTIATE_TEST_SUITE_P(
    Getters, Modifiers,
    testing::Values(
        ModifierCase{"none", "a*b", {}, "a*b"},
        ModifierCase{"backslash", "a*b*", {{"cstrData_KalmoraFlag", "TRUE"}}, "a\\b\\"},
        ModifierCase{"backslash_not_true", "a*b", {{"cstrData_KalmoraFlag", "truely"}}, "a*b"},
        ModifierCase{"slash_marker", "C:==KalmoraSlash==x", {{"cstrData_KalmoraSlashFlag", "true"}}, "C:\\x"},
        ModifierCase{"base64", "YWJj", {{"cstrData_KalmoraBase64Flag", "True"}}, "abc"},
        ModifierCase{"base64_url_escaped", "YWI%3D", {{"cstrData_KalmoraBase64Flag", "true"}}, "ab"},
        ModifierCase{"backslash_wins_over_base64",
                     "YW*j",
                     {{"cstrData_KalmoraFlag", "true"}, {"cstrData_KalmoraBase64Flag", "true"}},
                     "YW\\j"},
        ModifierCase{"slash_wins_over_base64",
                     "YWJj==KalmoraSlash==",
                     {{"cstrData_KalmoraSlashFlag", "true"}, {"cstrData_KalmoraBase64Flag", "true"}},
                     "YWJj\\"},
        ModifierCase{"other_key_flag_ignored", "a*b", {{"cstrDat_KalmoraFlag", "true"}}, "a*b"},
        // Names that sort around the key's modifiers, in the map beside them.
        ModifierCase{"flag_among_neighbours",
                     "a*b",
                     {{"cstrData_a", "true"},
                      {"cstrData_Kalmora", "true"},
                      {"CSTRDATA_KALMORAFLAG", "true"},
                      {"cstrData_Kalmorb", "true"},
                      {"cstrDataZ", "true"}},
                     "a\\b"},
        ModifierCase{"stem_and_near_names_are_no_modifiers",
                     "a*b",
                     {{"cstrData_Kalmora", "true"},
                      {"cstrData_KalmoraFlagX", "true"},
                      {"cstrData_KalmorFlag", "true"},
                      {"cstrData_KalmoraFla", "true"}},
                     "a*b"},
        ModifierCase{"encrypt_without_secret", "00FF", {{"cstrData_KalmoraEncryptFlag", "true"}}, "00FF"},
        ModifierCase{"encrypt",
                     "hello \\ world",
                     {{"cstrData_KalmoraEncryptFlag", "true"}, {"Anmkqzi_rirtl_pmkfud", kSecret}},
                     "hello \\ world",
                     true},
        ModifierCase{"encrypt_wins_over_backslash",
                     "a*b",
                     {{"cstrData_KalmoraEncryptFlag", "true"},
                      {"cstrData_KalmoraFlag", "true"},
                      {"Anmkqzi_rirtl_pmkfud", kSecret}},
                     "a*b",
                     true},
        ModifierCase{"encrypt_wrong_secret",
                     "x",
                     {{"cstrData_KalmoraEncryptFlag", "true"},
                      {"Anmkqzi_rirtl_pmkfud", "ffffffffffffffffffffffffffffffff"}},
                     kCipher,
                     true},
        ModifierCase{
            "encrypt_short_secret",
            "x",
            {{"cstrData_KalmoraEncryptFlag", "true"}, {"Anmkqzi_rirtl_pmkfud", kSecret.substr(0, 31)}},
            kCipher,
            true},
        ModifierCase{"encrypt_not_hex",
                     "zz",
                     {{"cstrData_KalmoraEncryptFlag", "true"}, {"Anmkqzi_rirtl_pmkfud", kSecret}},
                     "zz"}),
    [](const auto& info) { return std::string(info.param.name); });

// A modifier name is cut at 511 characters: beside a long key only the cut name is looked for.
// At 500 the stem fits and the cut flag name applies; at 505 the stem itself is cut, and the
// cut name, which every modifier's name becomes, is taken for the encrypt modifier.
TEST(Modifiers, NamesOfALongKeyAreCut) {
    // The stem "_Kalmora" has 8 characters and "_KalmoraFlag" has 12. At 500 the stem ends at 508
    // and only the final "g" is lost; at 505 just 6 characters fit, leaving "_Kalmo".
    for (const size_t length : {500, 505}) {
        const std::string key(length, 'k');
        const std::string flag = (key + "_KalmoraFlag").substr(0, 511);
        auto map = mapOf({{key.c_str(), "a*b"}, {flag.c_str(), "true"}, {"z", "1"}});
        std::string got;
        const std::string out =
            utiltest::captureStdout([&] { got = text(getKalmoraJsonCharType(map.get(), key.c_str())); });
        // At 505 the encrypt modifier is chosen, but the map holds no secret, so the value comes
        // back unchanged.
        EXPECT_EQ(got, length == 500 ? "a\\b" : "a*b") << length;
        // The printed key list serves as the sign that the encrypt modifier ran, since the value
        // alone would look the same with no modifier at all.
        EXPECT_EQ(out.find("find key: ") != std::string::npos, length == 505) << length;
    }
}

TEST(EncryptModifier, ShowsTheMapWithTheSecretMasked) {
    // The prefix is global state shared with other tests; it is emptied so that the expected
    // output does not depend on what ran before.
    PrefixName[0] = '\0';
    auto map = mapOf({{"cstrData", pageEncrypt("plain")},
                      {"cstrData_KalmoraEncryptFlag", "true"},
                      {"Anmkqzi_rirtl_pmkfud", kSecret}});
    std::string value;
    const std::string out =
        utiltest::captureStdout([&] { value = text(getKalmoraJsonCharType(map.get(), "cstrData")); });
    EXPECT_EQ(value, "plain");
    EXPECT_NE(out.find("DISPLAY PARAMETER"), std::string::npos);
    // The name of the secret's entry is printed, between the terminal codes for reset and green,
    // while its value must not be.
    EXPECT_NE(out.find("find key: \x1b[0m\x1b[32mAnmkqzi_rirtl_pmkfud"), std::string::npos) << out;
    // Looking for just the first 8 characters also catches a secret that was printed in part.
    EXPECT_EQ(out.find(kSecret.substr(0, 8)), std::string::npos) << out;
}

TEST(EncryptModifier, HideFlagWithItsOwnEncryptFlagDoesNotRecurse) {
    PrefixName[0] = '\0';
    // Every key's hide flag carries its own encrypt flag: the display would show the map again
    // while showing it. The read must end, show the map once and be answered normally.
    auto map = mapOf({{"data", "a*b"},
                      {"data_KalmoraFlag", "true"},
                      {"data_KalmoraHide", "junk"},
                      {"data_KalmoraHide_KalmoraEncryptFlag", "true"},
                      {"other", "x"},
                      {"other_KalmoraEncryptFlag", "true"},
                      {"other_KalmoraHide", pageEncrypt("true")},
                      {"other_KalmoraHide_KalmoraEncryptFlag", "true"},
                      {"Anmkqzi_rirtl_pmkfud", kSecret}});
    // "data" has no encrypt flag of its own and is answered through its backslash flag. "other"
    // has one, so its read is the one that shows the map. While showing it, the hide flags have to
    // be read, and these carry encrypt flags again.
    std::string data, other;
    const std::string out = utiltest::captureStdout([&] {
        data = text(getKalmoraJsonCharType(map.get(), "data"));
        other = text(getKalmoraJsonCharType(map.get(), "other"));
    });
    EXPECT_EQ(data, "a\\b");
    EXPECT_EQ(other, "x");  // not hex ciphertext: passed on unchanged
    // Counts the opening banners. Each search starts one past the last hit, and a second banner
    // would mean that a display had started another.
    size_t displays = 0;
    for (size_t at = out.find("===== start"); at != std::string::npos; at = out.find("===== start", at + 1))
        ++displays;
    EXPECT_EQ(displays, 1u) << out;
    // Inside the display the hide flag is still decrypted: "other" is hidden by an encrypted "true".
    EXPECT_NE(out.find("] other: \x1b[0m\x1b[32m*\x1b[0m"), std::string::npos) << out;
}

// One text and what the long, int and bool getters make of it. The three are listed apart because
// they disagree for some texts.
struct NumberCase {
    const char* name;
    const char* value;
    long asLong;
    int asInt;
    bool asBool;
};

class NumberGetters : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberGetters, Convert) {
    const auto& c = GetParam();
    // Stored under "k" and read as "K" by the int getter, so the numeric path is checked for
    // ignoring case too.
    auto map = mapOf({{"k", c.value}});
    EXPECT_EQ(getKalmoraJsonLongType(map.get(), "k"), c.asLong);
    EXPECT_EQ(getKalmoraJsonIntType(map.get(), "K"), c.asInt);
    EXPECT_EQ(getKalmoraJsonBoolType(map.get(), "k"), c.asBool);
}

// The number getters take the words true and false in any case, then leading digits: "42abc" gives
// 42 and "abc" gives 0. The bool getter accepts only the word true, so "1" is false. 4294967296 is
// 2 to the power of 32: the long keeps it, while the int keeps its low 32 bits, which are all
// zero.
INSTANTIATE_TEST_SUITE_P(Getters, NumberGetters,
                         testing::Values(NumberCase{"true", "True", 1, 1, true},
                                         NumberCase{"false", "FALSE", 0, 0, false},
                                         NumberCase{"leading_digits", "42abc", 42, 42, false},
                                         NumberCase{"letters", "abc", 0, 0, false},
                                         NumberCase{"negative_blank", " -7", -7, -7, false},
                                         NumberCase{"long_range", "4294967296", 4294967296L, 0, false},
                                         NumberCase{"yes", "yes", 0, 0, false},
                                         NumberCase{"one", "1", 1, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Getters, MissingKeysAndNulls) {
    auto map = mapOf({{"f", "2.5"}, {"bad", "abc"}, {"k_KalmoraBase64Flag", "true"}, {"k", "MTI="}});
    // A missing key gives null for text and zero or false for the other types, so only the text
    // getter or the key test can tell it from a stored zero.
    EXPECT_EQ(getKalmoraJsonCharType(map.get(), "missing"), nullptr);
    EXPECT_EQ(getKalmoraJsonLongType(map.get(), "missing"), 0);
    EXPECT_EQ(getKalmoraJsonIntType(map.get(), "missing"), 0);
    EXPECT_FALSE(getKalmoraJsonBoolType(map.get(), "missing"));
    EXPECT_EQ(getKalmoraJsonFloatType(map.get(), "missing"), 0.0f);
    EXPECT_EQ(getKalmoraJsonDoubleType(map.get(), "missing"), 0.0);
    EXPECT_FLOAT_EQ(getKalmoraJsonFloatType(map.get(), "f"), 2.5f);
    EXPECT_DOUBLE_EQ(getKalmoraJsonDoubleType(map.get(), "F"), 2.5);
    // Unlike the integer getters, which give 0 for "abc", the floating point getters throw, so
    // their callers need to be ready for an exception.
    EXPECT_THROW(getKalmoraJsonDoubleType(map.get(), "bad"), std::invalid_argument);
    EXPECT_THROW(getKalmoraJsonFloatType(map.get(), "bad"), std::invalid_argument);
    // Conversions see the modified text; the key test applies no modifier.
    EXPECT_EQ(getKalmoraJsonIntType(map.get(), "k"), 12);
    // This key has a base64 flag beside it, yet the test only looks for the name, again ignoring
    // case.
    EXPECT_TRUE(hasKalmoraJsonKey(map.get(), "K"));
    EXPECT_FALSE(hasKalmoraJsonKey(map.get(), "missing"));

    // Null arguments are answered with a default and a message on stdout, which is captured to be
    // checked below. Given no map, fixParameter returns the value unmodified; given no value, it
    // returns null.
    const std::string out = utiltest::captureStdout([&] {
        EXPECT_EQ(getKalmoraJsonCharType(nullptr, "k"), nullptr);
        EXPECT_EQ(getKalmoraJsonIntType(map.get(), nullptr), 0);
        EXPECT_FALSE(hasKalmoraJsonKey(nullptr, "k"));
        EXPECT_EQ(text(fixParameter(nullptr, "k", "v")), "v");
        EXPECT_EQ(fixParameter(map.get(), "k", nullptr), nullptr);
    });
    EXPECT_NE(out.find("Parameter inputKalmoraJson is null at Json"), std::string::npos);
    EXPECT_NE(out.find("Parameter inputKey is null at Json"), std::string::npos);
    EXPECT_NE(out.find("Parameter inputValue is null at Json"), std::string::npos);
}

TEST(Getters, KeyCheckCountsGetterReads) {
    auto map = mapOf({{"present", "1"}});
    // The check is a process-wide switch, so it is turned off again at the end to leave later
    // tests unaffected.
    setJsonCheck(true);
    utiltest::captureStdout([&] {
        // This read also looks for modifier names that are not in the map. Those misses must not
        // count as errors, or every plain read would set the code.
        EXPECT_EQ(getKalmoraJsonIntType(map.get(), "present"), 1);  // its absent modifiers report nothing
        EXPECT_EQ(getJsonErrorCode(), 0);
        // Here the requested key itself is missing, and that is what sets the error code.
        EXPECT_EQ(getKalmoraJsonCharType(map.get(), "cstrData"), nullptr);
    });
    EXPECT_EQ(getJsonErrorCode(), 61016);
    setJsonCheck(false);
}

TEST(Getters, ByteValueReadsAsText) {
    auto map = mapOf({});
    const unsigned char bytes[] = {'a', 'b', 'c'};  // no terminator of its own
    // The length is given explicitly since the array has no end mark; the getter has to supply one
    // for the text it returns.
    addKalmoraJsonMapUnit(map.get(), "blob", bytes, 3);
    EXPECT_EQ(text(getKalmoraJsonCharType(map.get(), "blob")), "abc");
}

// Read in place: a value no modifier changes is the map's own text; a modified value, and the
// text of a byte value, are copies the reader owns.
TEST(Getters, TextReadInPlaceOrOwned) {
    auto map = mapOf({{"plain", "v"}, {"k_KalmoraBase64Flag", "true"}, {"k", "MTI="}});
    const unsigned char bytes[] = {'a', 'b'};
    addKalmoraJsonMapUnit(map.get(), "blob", bytes, 2);
    const KalmoraJsonText plain = readKalmoraJsonText(map.get(), "PLAIN");
    // Both sides are char pointers, so this compares addresses: it proves that no copy was made.
    // Such a text is usable only as long as the map keeps that entry.
    EXPECT_EQ(plain.text, findKalmoraJsonUnit(map.get(), "plain")->value);
    EXPECT_EQ(plain.owned, nullptr);
    const KalmoraJsonText modified = readKalmoraJsonText(map.get(), "k");
    ASSERT_NE(modified.owned, nullptr);
    // The text points into the buffer held by the same result, so it must not be used after that
    // result is gone.
    EXPECT_EQ(modified.text, modified.owned.get());
    EXPECT_STREQ(modified.text, "12");
    const KalmoraJsonText blob = readKalmoraJsonText(map.get(), "blob");
    ASSERT_NE(blob.owned, nullptr);
    EXPECT_STREQ(blob.text, "ab");
    // A missing key is told by a null text.
    EXPECT_EQ(readKalmoraJsonText(map.get(), "missing").text, nullptr);
}

// The key material comes from the environment, read once per process: checked in a fresh child.
TEST(ModifierSettingsDeathTest, EnvironmentOverridesKeyNameAndIv) {
    // The threadsafe style starts the test program anew for the child. A plain fork would inherit
    // settings that an earlier test had already caused to be read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variables are set before the first getter call, since later changes would go unnoticed.
    // The IV text spells the bytes 0 to 15, so byte i must equal i. Reading "moved" back shows
    // that the new key name and IV are used for decryption as well. The child leaves through
    // _exit, which flushes nothing, and reports only by its exit code.
    EXPECT_EXIT(
        {
            setenv("KALMORA_MODIFIER_KEY_NAME", "pageSecret", 1);
            setenv("KALMORA_MODIFIER_IV", "000102030405060708090a0b0c0d0e0f", 1);
            unsigned char iv[16];
            getKalmoraModifierIV(iv);
            bool ok = strcmp(getKalmoraModifierKeyName(), "pageSecret") == 0;
            for (int i = 0; i < 16; ++i) ok = ok && iv[i] == i;
            auto map = mapOf(
                {{"v", pageEncrypt("moved")}, {"v_KalmoraEncryptFlag", "true"}, {"pageSecret", kSecret}});
            fflush(stdout);
            ok = ok && text(getKalmoraJsonCharType(map.get(), "v")) == "moved";
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ModifierSettingsDeathTest, BadIvTextKeepsTheDefault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is too short and ends in characters that are not hex. The default must stay whole,
    // without taking over the five valid bytes at the front. The key name has no variable set here
    // and keeps its default as well. Setting the variable inside the child leaves the parent's
    // environment alone.
    EXPECT_EXIT(
        {
            setenv("KALMORA_MODIFIER_IV", "0001020304zz", 1);
            unsigned char iv[16];
            getKalmoraModifierIV(iv);
            const bool ok =
                hex(std::string(reinterpret_cast<char*>(iv), 16)) == "6B3F9A21D4C70E5827B1E8053CF46A9D" &&
                strcmp(getKalmoraModifierKeyName(), "Anmkqzi_rirtl_pmkfud") == 0;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
