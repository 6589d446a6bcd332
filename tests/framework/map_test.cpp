// The adapter function table: registration, order of names and the binary search.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AdapterMap.h"

namespace {

// Exercises the table that maps names to handler functions. makeMap fills a table and sorts it,
// because the binary search relies on ordered entries; a table with one entry needs no sorting.
// The two handlers are told apart by address and no test calls them, so an entry's handler shows
// which registration was kept. MapOwner finalizes the table it holds when it goes out of scope.
char* first(KalmoraJsonMap*) {
    return nullptr;
}
char* second(KalmoraJsonMap*) {
    return nullptr;
}

struct MapFinal {
    // KalmoraAdapterMapFinal takes the address of a pointer so it can clear it; here that is the
    // deleter's own parameter.
    void operator()(KalmoraAdapterMap* map) const { KalmoraAdapterMapFinal(&map); }
};
using MapOwner = std::unique_ptr<KalmoraAdapterMap, MapFinal>;

MapOwner makeMap(const std::vector<std::string>& names) {
    MapOwner map(getKalmoraAdapterMap());
    for (const std::string& name : names) addKalmoraAdapterMapFunction(map.get(), first, name.c_str());
    sortKalmoraAdapterMap(map.get());
    return map;
}

int compareNames(const char* a, const char* b) {
    KalmoraAdapterFunction x{};
    KalmoraAdapterFunction y{};
    snprintf(x.name, sizeof(x.name), "%s", a);
    snprintf(y.name, sizeof(y.name), "%s", b);
    return compareKalmoraAdapterFunction(&x, &y);
}

// A name that begins another sorts before it. Case is folded downwards, which decides the third
// pair: '_' is 0x5F, below 'r' (0x72) but above 'R' (0x52). Null entries give 100, outside the
// usual -1, 0 and 1.
TEST(AdapterMap, OrderOfNames) {
    EXPECT_EQ(compareNames("VOZE_SignData", "VOZE_SignDataEx"), -1);
    EXPECT_EQ(compareNames("VOZE_SignDataEx", "VOZE_SignData"), 1);
    // "_" sorts before the lower-case letters.
    EXPECT_EQ(compareNames("get_lastError", "GetReaderList"), -1);
    EXPECT_EQ(compareNames("GetVersion", "getversion"), 0);
    EXPECT_EQ(compareKalmoraAdapterFunction(nullptr, nullptr), 100);
}

TEST(AdapterMap, AddingKeepsTheFirstOfOneNameInAnyCase) {
    MapOwner map(getKalmoraAdapterMap());
    addKalmoraAdapterMapFunction(map.get(), first, "GetVersion");
    addKalmoraAdapterMapFunction(map.get(), second, "GetVersion");
    addKalmoraAdapterMapFunction(map.get(), second, "GETVERSION");
    addKalmoraAdapterMapFunction(map.get(), second, nullptr);
    addKalmoraAdapterMapFunction(nullptr, second, "Other");
    // Five calls leave one entry: two repeat its name, one has no name and one has no table.
    ASSERT_EQ(map->count, 1u);
    EXPECT_EQ(map->entries[0].handler, first);
}

TEST(AdapterMap, LongNamesAreCutTo127Characters) {
    MapOwner map(getKalmoraAdapterMap());
    std::string name(200, 'a');
    addKalmoraAdapterMapFunction(map.get(), first, name.c_str());
    EXPECT_EQ(std::string(map->entries[0].name), std::string(127, 'a'));
    // A request longer than the compared part only equals it there: no match, no overrun.
    EXPECT_EQ(BinarySearchKalmoraAdapterMap(map.get(), name.c_str()), nullptr);
}

TEST(AdapterMap, FindsEveryNameInAnyCaseAndNothingOutside) {
    std::vector<std::string> names = {"GetVersion",      "get_lastError",   "GetReaderList",
                                      "VOZE_SignData",   "VOZE_SignDataEx", "Kalmora_GetVersion",
                                      "Kalmora_Release", "Kalmora_Unlock",  "SetDialogString"};
    MapOwner map = makeMap(names);
    for (const std::string& name : names) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(tolower(c));
        EXPECT_NE(BinarySearchKalmoraAdapterMap(map.get(), name.c_str()), nullptr) << name;
        EXPECT_NE(BinarySearchKalmoraAdapterMap(map.get(), lower.c_str()), nullptr) << lower;
    }
    // "AAAA" and "zzzz" fall beyond the two ends of the sorted names; the near misses show that a
    // shared beginning is not a match.
    for (const char* missing : {"", "AAAA", "zzzz", "GetVersio", "GetVersionX", "Kalmora_"}) {
        EXPECT_EQ(BinarySearchKalmoraAdapterMap(map.get(), missing), nullptr) << missing;
    }
    EXPECT_EQ(BinarySearchKalmoraAdapterMap(map.get(), nullptr), nullptr);
    EXPECT_EQ(BinarySearchKalmoraAdapterMap(nullptr, "GetVersion"), nullptr);
}

TEST(AdapterMap, SmallTables) {
    MapOwner empty = makeMap({});
    EXPECT_EQ(BinarySearchKalmoraAdapterMap(empty.get(), "Echo"), nullptr);
    MapOwner one = makeMap({"Echo"});
    EXPECT_EQ(BinarySearchKalmoraAdapterMap(one.get(), "ECHO"), first);
    // "A" and "Z" steer the search below and above the only entry, so it must end in both
    // directions.
    EXPECT_EQ(BinarySearchKalmoraAdapterMap(one.get(), "A"), nullptr);
    EXPECT_EQ(BinarySearchKalmoraAdapterMap(one.get(), "Z"), nullptr);
}

TEST(AdapterMap, FullTableTakesNoMore) {
    MapOwner map(getKalmoraAdapterMap());
    // The names f0 to f1029 are distinct, so the limit of 1024, not the duplicate check, turns the
    // last six away.
    for (int i = 0; i < 1030; ++i) {
        addKalmoraAdapterMapFunction(map.get(), first, ("f" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(map->count, 1024u);
}

TEST(AdapterMap, FinalClearsThePointerAndIgnoresNull) {
    KalmoraAdapterMap* map = getKalmoraAdapterMap();
    KalmoraAdapterMapFinal(&map);
    EXPECT_EQ(map, nullptr);
    KalmoraAdapterMapFinal(&map);
    KalmoraAdapterMapFinal(nullptr);
}

}  // namespace
