// JSON parameter map: parsing and sorting, lookup ignoring case, adding, the reply text,
// the masked display and the key check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Console.h"
#include "Json.h"
#include "Tool.h"
#include "UtilTestSupport.h"

namespace {

using MapPtr = KalmoraMapPtr;

// Null when the text is refused. Callers pass temporary strings and go on using the map, so the
// map must not point into the argument.
MapPtr parse(const std::string& json) {
    return MapPtr(getKalmoraJsonMap(json.c_str()));
}

// A block of zero bytes is a valid empty map: the count is 0, jsonText is null and so are the
// fields of the units. The units lie inside the block, so a test may also fill them directly.
MapPtr emptyMap() {
    return MapPtr(static_cast<KalmoraJsonMap*>(calloc(1, sizeof(KalmoraJsonMap))));
}

// The lookup as every caller makes it; "<null>" when nothing is found.
std::string find(const KalmoraJsonMap* map, const char* name) {
    // Only the name matters for the comparison; value, bytes and length stay empty.
    KalmoraJsonUnit key{const_cast<char*>(name), nullptr, nullptr, 0};
    // Both bounds are inclusive, so the last one is count - 1. The count becomes an int before the
    // subtraction, which gives an empty map the range 0 to -1. The result is a copy that belongs
    // to the caller, so it is put in an owner at once.
    auto value =
        Kalmora::to_c_unique(BinarySearchKalmoraJsonMap(map, key, 0, static_cast<int>(map->count) - 1));
    // The marker keeps a missing name apart from a member whose value is an empty string, which
    // comes back as "".
    return value ? std::string(value.get()) : std::string("<null>");
}

std::string names(const KalmoraJsonMap* map) {
    std::string text;
    for (unsigned long i = 0; i < map->count; ++i) text += std::string(i ? "," : "") + map->units[i].name;
    return text;
}

// Builds an object of distinct names: members(2) is {"k0": "v", "k1": "v"}. The tests use it on
// both sides of the limit, 128 members being accepted and 129 refused.
std::string members(int count) {
    std::string json = "{";
    for (int i = 0; i < count; ++i) json += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": \"v\"";
    return json + "}";
}

// The display's value for one unit, from the captured console text.
std::string shownValue(const std::string& out, const std::string& name) {
    // The "] " before the name and the ": " after it make the match exact, so looking for "data"
    // does not stop at "data_KalmoraHide".
    const std::string label = "] " + name + ": \x1b[0m\x1b[32m";
    const size_t at = out.find(label);
    if (at == std::string::npos) return "<not shown>";
    const size_t begin = at + label.size();
    // The value ends at the next colour reset. If there is none, the length becomes a huge number
    // and substr takes the rest of the text.
    return out.substr(begin, out.find("\x1b[0m", begin) - begin);
}

}  // namespace

TEST(JsonMapParse, SortsAndFindsIgnoringCase) {
    // A name of a byte above 127 sorts by that byte, after the letters.
    const std::string json = "{\"b\": \"2\", \"\xc3\xa9\": \"5\", \"A\": \"1\", \"_x\": \"3\", \"9\": \"4\"}";
    auto map = parse(json);
    ASSERT_NE(map, nullptr);
    // The underscore is 95, above "A" (65) but below "a" (97), so its place before "A" shows that
    // names are compared in lower case. The byte 0xc3 counts as 195; read as a signed char it
    // would be -61 and come first.
    EXPECT_EQ(names(map.get()), "9,_x,A,b,\xc3\xa9");
    EXPECT_EQ(find(map.get(), "a"), "1");
    EXPECT_EQ(find(map.get(), "B"), "2");
    EXPECT_EQ(find(map.get(), "_X"), "3");
    EXPECT_EQ(find(map.get(), "c"), "<null>");
    EXPECT_EQ(map->jsonText, json);
}

// The JSON and the expected value are owned strings, so a case can be built from temporaries; name
// and key point to literals.
struct ValueCase {
    const char* name;
    std::string json;
    const char* key;
    std::string value;
};

class JsonMapValues : public testing::TestWithParam<ValueCase> {};

TEST_P(JsonMapValues, TextOfEachMember) {
    auto map = parse(GetParam().json);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(find(map.get(), GetParam().key), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Json, JsonMapValues,
    testing::Values(ValueCase{"escaped_quote", R"({"q": "a\"b"})", "q", "a\"b"},
                    ValueCase{"double_backslash_n", R"({"q": "a\\nb"})", "q", "a\\\nb"},
                    ValueCase{"other_escape_kept", R"({"q": "\u0041\/"})", "q", "\\u0041\\/"},
                    ValueCase{"number", R"({"n": 12, "t": true, "z": null})", "n", "12"},
                    ValueCase{"true", R"({"n": 12, "t": true, "z": null})", "t", "true"},
                    ValueCase{"null", R"({"n": 12, "t": true, "z": null})", "z", "null"},
                    ValueCase{"empty_string", R"({"e": ""})", "e", ""},
                    ValueCase{"nested_kept_whole", R"({"o": {"i": 1}})", "o", R"({"i": 1})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonMapParse, RefusedTextsSayNothingOfTheirContent) {
    // In order: one member more than a map holds, an object without members, a bare word, and a
    // string that never closes. The last carries a PIN, whose digits must not reach the error
    // output.
    for (const std::string& json :
         {members(129), std::string("{}"), std::string("word"), std::string("{\"pin\": \"1234")}) {
        const std::string out = utiltest::captureStdout([&] { EXPECT_EQ(parse(json), nullptr) << json; });
        EXPECT_NE(out.find("jsmn parse error"), std::string::npos) << out;
        EXPECT_NE(out.find("Error json: "), std::string::npos) << out;
        EXPECT_EQ(out.find("1234"), std::string::npos) << out;
    }
    // An array is accepted but gives a map without units, unlike the empty object above, which is
    // refused. Its element is not taken for a name.
    auto array = parse(R"(["one"])");
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->count, 0u);
    EXPECT_EQ(find(array.get(), "one"), "<null>");
    EXPECT_EQ(getKalmoraJsonMap(nullptr), nullptr);
}

TEST(JsonMapAdd, FullMapTakesNoNewNameButReplaces) {
    auto map = parse(members(128));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->count, 128u);
    addKalmoraJsonMapUnit(map.get(), "new", "x");
    EXPECT_EQ(map->count, 128u);
    EXPECT_EQ(find(map.get(), "new"), "<null>");
    // The name matches "k7", so its value is replaced and no free unit is needed; that is why it
    // works at 128 units while a new name is ignored.
    addKalmoraJsonMapUnit(map.get(), "K7", "changed");
    EXPECT_EQ(find(map.get(), "k7"), "changed");
    const unsigned char bytes[] = {1, 2};
    addKalmoraJsonMapUnit(map.get(), "newbytes", bytes, 2);
    EXPECT_EQ(map->count, 128u);
}

TEST(JsonMapAdd, ReplacesKeepingTheFirstName) {
    auto map = emptyMap();
    addKalmoraJsonMapUnit(map.get(), "result", "1");
    addKalmoraJsonMapUnit(map.get(), "zeta", 5);
    addKalmoraJsonMapUnit(map.get(), "Alpha", "a");
    // Matches the "result" added first: the number is stored as decimal text and the first
    // spelling of the name stays.
    addKalmoraJsonMapUnit(map.get(), "Result", -61001);
    EXPECT_EQ(names(map.get()), "Alpha,result,zeta");
    EXPECT_EQ(find(map.get(), "RESULT"), "-61001");
    EXPECT_EQ(find(map.get(), "zeta"), "5");
    addKalmoraJsonMapUnit(map.get(), "alpha", static_cast<const char*>(nullptr));
    // A null value does not remove the unit; it stays in its place, the first one, without text.
    // The map was never parsed from anything, so jsonText is null as well.
    EXPECT_EQ(map->units[0].value, nullptr);
    EXPECT_EQ(map->jsonText, nullptr);
}

// Each name goes where it keeps the map sorted; a map that is not sorted (a parse cut short
// leaves one) is sorted whole by the next name added.
TEST(JsonMapAdd, KeepsTheMapSorted) {
    auto map = emptyMap();
    // Every name is added out of turn at least once, so the insertion has to work at the front, in
    // the middle and at the end.
    for (const char* name : {"m", "Z", "a", "B", "n", "_"}) addKalmoraJsonMapUnit(map.get(), name, "v");
    EXPECT_EQ(names(map.get()), "_,a,B,m,n,Z");
    // Out of order across the new name, on its one side only, and after a pair in order across it.
    const std::pair<std::vector<const char*>, const char*> unsortedCases[] = {
        {{"y", "c", "q"}, "c,d,q,y"}, {{"a", "c", "B"}, "a,B,c,d"}, {{"a", "m", "k"}, "a,d,k,m"}};
    for (const auto& [start, sorted] : unsortedCases) {
        auto unsorted = emptyMap();
        // Writing the units directly goes around the sorted insertion and leaves the names in the
        // order given. They are copies from newMem because the map owns its names; a literal could
        // not be freed with it.
        for (const char* name : start) unsorted->units[unsorted->count++].name = newMem(name);
        addKalmoraJsonMapUnit(unsorted.get(), "d", 1);
        EXPECT_EQ(names(unsorted.get()), sorted);
        EXPECT_EQ(find(unsorted.get(), "D"), "1");
    }
}

// The halving looks only within the range given and finds nothing outside the units in use.
TEST(JsonMapSearch, OnlyWithinTheRangeGiven) {
    auto map = parse(R"({"a": "1", "b": "2", "c": "3", "d": "4", "e": "5"})");
    ASSERT_NE(map, nullptr);
    // The names a to e stand at 0 to 4. A range that reaches outside the units in use finds
    // nothing, even if the name lies inside it: "e" in 0 to 10 and "c" in -4 to 2 both fail. So
    // does a range whose low end is above its high end, while one of a single unit still works.
    const struct {
        const char* name;
        int low, high;
        const char* value;
    } cases[] = {{"d", 0, 4, "4"},       {"E", 0, 4, "5"},      {"e", 0, 10, "<null>"}, {"a", 2, 4, "<null>"},
                 {"c", -4, 2, "<null>"}, {"b", 3, 1, "<null>"}, {"a", 0, 0, "1"},       {"c", 2, 2, "3"}};
    for (const auto& c : cases) {
        KalmoraJsonUnit key{const_cast<char*>(c.name), nullptr, nullptr, 0};
        auto value = Kalmora::to_c_unique(BinarySearchKalmoraJsonMap(map.get(), key, c.low, c.high));
        EXPECT_STREQ(value ? value.get() : "<null>", c.value) << c.name << " " << c.low << ".." << c.high;
    }
    auto empty = emptyMap();
    EXPECT_EQ(find(empty.get(), "a"), "<null>");
}

TEST(JsonMapAdd, ByteValues) {
    auto map = emptyMap();
    const unsigned char bytes[] = {'a', 0, 'b'};
    // A length of 0 adds no unit at all, not one with an empty value.
    addKalmoraJsonMapUnit(map.get(), "blob", bytes, 0);
    EXPECT_EQ(map->count, 0u);
    addKalmoraJsonMapUnit(map.get(), "blob", bytes, 3);
    ASSERT_EQ(map->count, 1u);
    KalmoraJsonUnit key{const_cast<char*>("BLOB"), nullptr, nullptr, 0};
    auto found = Kalmora::to_c_unique(BinarySearchKalmoraJsonMap(map.get(), key, 0, 0));
    ASSERT_NE(found, nullptr);
    // The length is given because the value holds a zero byte; built from the pointer alone, the
    // string would end after "a".
    EXPECT_EQ(std::string(found.get(), 3), std::string("a\0b", 3));
    EXPECT_EQ(found.get()[3], '\0');  // a getter may read the copy as text
    addKalmoraJsonMapUnit(map.get(), "blob", "text");
    // The unit now has both a text and bytes. The new length of 1 replaces the 3 from before, and
    // the text is left alone.
    addKalmoraJsonMapUnit(map.get(), "blob", bytes + 2, 1);
    EXPECT_EQ(map->units[0].bytesLength, 1u);
    EXPECT_EQ(find(map.get(), "blob"), "text");  // the text value is preferred
}

TEST(JsonMapString, ReplyText) {
    auto map = emptyMap();
    auto text = Kalmora::to_c_unique(getKalmoraMapString(map.get(), true));
    EXPECT_STREQ(text.get(), "{}");
    addKalmoraJsonMapUnit(map.get(), "result", "0");
    text = Kalmora::to_c_unique(getKalmoraMapString(map.get(), true));
    // With true each value is written in Base64: the character "0" becomes "MA==". Names are
    // written as they are.
    EXPECT_STREQ(text.get(), R"({"result": "MA=="})");
    EXPECT_EQ(strlen(text.get()), 18u);
    const unsigned char bytes[] = {7};
    addKalmoraJsonMapUnit(map.get(), "bin", bytes, 1);  // no text value: left out
    addKalmoraJsonMapUnit(map.get(), "SessionID", "AB_SID");
    text = Kalmora::to_c_unique(getKalmoraMapString(map.get(), false));
    // "bin" sorts first but has no text, so it is skipped. The comma must therefore depend on what
    // has been written already and not on the index, or the reply would begin with one.
    EXPECT_STREQ(text.get(), R"({"result": "0", "SessionID": "AB_SID"})");
    EXPECT_EQ(getKalmoraMapString(nullptr, true), nullptr);
}

// Values of every length modulo three, one of them long, in reply order: the text as the
// pieces would be joined one by one.
TEST(JsonMapString, SizedReplyMatchesPiecesJoined) {
    auto map = emptyMap();
    // The lengths 0, 1, 2, 3 and 100001 leave the remainders 0, 1, 2, 0 and 2, so each kind of
    // Base64 padding occurs. The long one becomes 133336 characters, 4 for each started group of 3
    // bytes.
    const std::string values[] = {"", "a", "ab", "abc", std::string(100001, 'v')};
    for (size_t i = 0; i < 5; ++i)
        addKalmoraJsonMapUnit(map.get(), ("k" + std::to_string(i)).c_str(), values[i].c_str());
    for (bool base64 : {true, false}) {
        std::string expected = "{";
        // The names k0 to k4 sort in the order of their index, so walking the array gives the
        // order of the reply.
        for (size_t i = 0; i < 5; ++i) {
            auto encoded =
                Kalmora::to_c_unique(base64 ? Base64Encode(values[i].c_str()) : newMem(values[i].c_str()));
            expected += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": \"" + encoded.get() + "\"";
        }
        expected += "}";
        auto text = Kalmora::to_c_unique(getKalmoraMapString(map.get(), base64));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text.get()), expected);
    }
}

TEST(JsonMapTake, KeepsTheTextOrFreesIt) {
    const char json[] = R"({"b": "x\ny", "a": "1"})";
    char* text = newMem(json);
    // The map takes over the block, so the test must neither free text nor use it after the map is
    // gone.
    MapPtr map(takeKalmoraJsonMap(text));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->jsonText, text);  // the very text, not a copy
    EXPECT_STREQ(map->jsonText, json);
    // The value holds a real line break while jsonText above still has the escape, so decoding
    // must work on a copy and not inside the kept text.
    EXPECT_EQ(find(map.get(), "B"), "x\ny");
    EXPECT_EQ(names(map.get()), "a,b");
    // A text that gives no map is freed here (the leak checker of the sanitizer build sees it).
    const std::string out =
        utiltest::captureStdout([] { EXPECT_EQ(takeKalmoraJsonMap(newMem("{\"pin\": \"12")), nullptr); });
    EXPECT_NE(out.find("jsmn parse error"), std::string::npos);
    EXPECT_EQ(takeKalmoraJsonMap(nullptr), nullptr);
}

TEST(JsonMapShow, MasksSecrets) {
    // PrefixName is shared by the whole program, so it is emptied here instead of relying on what
    // ran before.
    PrefixName[0] = '\0';
    // cstrPIN, userPass, newPw and xPaSSy are masked by their names alone, whatever the case. A
    // companion name ending in _KalmoraHide masks another member when its value is "true" in any
    // case, as for "data"; "yes" has no effect on "other", and "false" does not unmask cstrPIN.
    auto map = parse(R"({"Anmkqzi_rirtl_pmkfud": "0123456789abcdef0123456789abcdef", "cstrPIN": "1234",
        "userPass": "hunter2", "newPw": "abc", "cstrPIN_KalmoraHide": "false", "KalmoraFunctionIndex": "3",
        "data": "visible?", "data_KalmoraHide": "TRUE", "other": "plain", "other_KalmoraHide": "yes",
        "PinKalmoraCount": "7", "xPaSSy": "s3"})");
    ASSERT_NE(map, nullptr);
    const unsigned char bytes[] = {1};
    addKalmoraJsonMapUnit(map.get(), "blob", bytes, 1);
    addKalmoraJsonMapUnit(map.get(), "nothing", static_cast<const char*>(nullptr));
    const std::string out = utiltest::captureStdout([&] { showKalmoraJsonMap(map.get()); });

    EXPECT_EQ(shownValue(out, "Anmkqzi_rirtl_pmkfud"), std::string(32, '*'));
    // One star stands for each character of the value, so "1234" gives four and "s3" two.
    EXPECT_EQ(shownValue(out, "cstrPIN"), "****");
    EXPECT_EQ(shownValue(out, "userPass"), "*******");
    EXPECT_EQ(shownValue(out, "newPw"), "***");
    EXPECT_EQ(shownValue(out, "cstrPIN_KalmoraHide"), "false");
    EXPECT_EQ(shownValue(out, "KalmoraFunctionIndex"), "3");
    EXPECT_EQ(shownValue(out, "data"), "********");
    EXPECT_EQ(shownValue(out, "other"), "plain");
    EXPECT_EQ(shownValue(out, "PinKalmoraCount"), "7");  // "kalmora" anywhere: shown
    EXPECT_EQ(shownValue(out, "xPaSSy"), "**");
    EXPECT_EQ(shownValue(out, "blob"), "[binary_value]");
    EXPECT_EQ(shownValue(out, "nothing"), "[empty]");
    // The whole output is searched, because a value printed outside its own line would escape the
    // checks above.
    for (const char* secret : {"0123456789abcdef", "1234", "hunter2", "visible?"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_NE(out.find("= DISPLAY PARAMETER\x1b[0m\x1b[32m ===== start ====="), std::string::npos);
    EXPECT_NE(out.find("= DISPLAY PARAMETER\x1b[0m\x1b[32m ===== end ====="), std::string::npos);

    // A null map still prints the start and end lines, with nothing between them.
    const std::string frameOnly = utiltest::captureStdout([] { showKalmoraJsonMap(nullptr); });
    EXPECT_NE(frameOnly.find("start"), std::string::npos);
    EXPECT_NE(frameOnly.find("end"), std::string::npos);
}

// A member name is the page's text as well: it may begin no line of its own and is cut when long.
TEST(JsonMapShow, NamesEscapedAndCut) {
    PrefixName[0] = '\0';
    const std::string longName(ConsoleValueShown + 100, 'k');
    // The line break is a raw byte inside the first name, followed by text shaped like a log line.
    // The second name is 100 characters longer than the console shows.
    auto map = parse("{\"a\n[2026-12-26 00:00:00][KalmoraSession][Normal] Unlock: Success\": \"1\", \"" +
                     longName + "\": \"2\"}");
    ASSERT_NE(map, nullptr);
    const std::string out = utiltest::captureStdout([&] { showKalmoraJsonMap(map.get()); });
    // The break must come out as a backslash and an "n", so that the imitation stays in the middle
    // of its line.
    EXPECT_EQ(out.find("\n[2026-12-26"), std::string::npos) << out;
    EXPECT_NE(out.find("a\\n[2026-12-26"), std::string::npos) << out;
    EXPECT_EQ(out.find(longName), std::string::npos);
    // The number given after the cut is the full length of the name, not that of the part shown.
    EXPECT_NE(out.find("... (" + std::to_string(longName.size()) + " bytes): "), std::string::npos);
}

TEST(JsonKeyCheck, ReportsMissingKeysOnlyWhileOn) {
    auto map = parse(R"({"present": "1"})");
    ASSERT_NE(map, nullptr);
    // The answer is the new state, not the one before: true on switching on, false on switching
    // off. Switching on also sets the error code back to 0.
    EXPECT_TRUE(setJsonCheck(true));
    EXPECT_EQ(getJsonErrorCode(), 0);
    std::string out = utiltest::captureStdout([&] {
        // These two names are exempt from the check: the lookup finds nothing, yet no message is
        // printed and the code stays 0. The plain "cstrData" below is reported and sets 61016.
        EXPECT_EQ(find(map.get(), "cstrData_KalmoraFlag"), "<null>");
        EXPECT_EQ(find(map.get(), "topuiX"), "<null>");
    });
    EXPECT_EQ(getJsonErrorCode(), 0);
    EXPECT_EQ(out.find("Json map key not found"), std::string::npos);
    out = utiltest::captureStdout([&] { EXPECT_EQ(find(map.get(), "cstrData"), "<null>"); });
    EXPECT_EQ(getJsonErrorCode(), 61016);
    EXPECT_NE(out.find("Json map key not found: \x1b[0m\x1b[33mcstrData"), std::string::npos) << out;
    EXPECT_FALSE(setJsonCheck(false));
    EXPECT_EQ(getJsonErrorCode(), 61016);  // switching off keeps the code for the handler
    EXPECT_TRUE(setJsonCheck(true));
    EXPECT_EQ(getJsonErrorCode(), 0);
    // The switch outlives this test, so it is turned off again; otherwise later lookups of missing
    // names would be reported.
    setJsonCheck(false);
    auto empty = emptyMap();
    EXPECT_EQ(find(empty.get(), "x"), "<null>");
}

TEST(JsonMapRelease, NullAndPointerReset) {
    KalmoraJsonMap* none = nullptr;
    KalmoraJsonFinal(none);
    EXPECT_EQ(none, nullptr);
    // A raw pointer, since the release function itself is under test; it takes the pointer by
    // reference and sets it to null. An owner would free the map a second time.
    KalmoraJsonMap* map = getKalmoraJsonMap(R"({"a": "1"})");
    ASSERT_NE(map, nullptr);
    KalmoraJsonFinal(map);
    EXPECT_EQ(map, nullptr);
    KalmoraJsonUnit a{const_cast<char*>("a"), nullptr, nullptr, 0};
    const std::string out = utiltest::captureStdout([&] {
        // A null on either side gives 100 instead of an order, and the message names the side that
        // was null.
        EXPECT_EQ(compareKalmoraJsonUnit(nullptr, &a), 100);
        EXPECT_EQ(compareKalmoraJsonUnit(&a, nullptr), 100);
    });
    EXPECT_NE(out.find("Parameter inputA is null at Json"), std::string::npos);
    EXPECT_NE(out.find("Parameter inputB is null at Json"), std::string::npos);
}

// A program that keeps map blocks gets a freed block back for the next map made on that
// thread; another thread does not take it.
TEST(JsonMapBlocks, KeptForTheNextMapOfTheThread) {
    keepKalmoraMapBlocks();
    // The owner gives the map up because KalmoraJsonFinal releases it below.
    KalmoraJsonMap* first = newKalmoraJsonMap().release();
    ASSERT_NE(first, nullptr);
    addKalmoraJsonMapUnit(first, "pin", "1234");
    // Saved before the release sets first to null. From then on it is only compared as an address
    // and never read through.
    const void* block = first;
    KalmoraJsonFinal(first);
    // The thread makes its map while the block is kept for this one, and is joined before the next
    // parse so that the two cannot overlap.
    std::thread([block] {
        auto other = newKalmoraJsonMap();
        EXPECT_NE(static_cast<const void*>(other.get()), block);
    }).join();
    auto next = parse(R"({"a": "1"})");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(static_cast<const void*>(next.get()), block);
    // The block held "pin" before. Finding only "a" shows that a reused block starts empty and
    // carries nothing over from the earlier map.
    EXPECT_EQ(names(next.get()), "a");
    EXPECT_EQ(find(next.get(), "a"), "1");
}
