// JSON parameter map: parsing a flat JSON object into a name-sorted table, lookup ignoring
// case, adding pairs, writing the reply text and the masked display of a request.
#include "Json.h"

#include <strings.h>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "Console.h"
#include "JsonNameOrder.h"
#include "KalmoraResult.h"
#include "Secret.h"
#include "Tool.h"
#include "ToolText.h"

// The one translation unit of the library that emits jsmn's code.
#include <jsmn.h>

namespace {

constexpr const char* kSource = "Json";
constexpr unsigned long kMaxUnits = 128;
constexpr unsigned kMaxTokens = 2 * kMaxUnits + 1;

// Key-check state of this library copy.
bool CheckJson = false;
int ErrCode = 0;

// The display reads the hide flag through the bool getter, whose encrypt modifier displays the
// map again; a display already running on this thread is therefore not started a second time.
thread_local bool displaying = false;

struct DisplayScope {
    DisplayScope() { displaying = true; }
    ~DisplayScope() { displaying = false; }
};

// A request's values may be a page's PIN or password, and its text holds them all: neither
// lingers in freed memory.
void freeValue(char* value) {
    Kalmora::wipeText(value);
    free(value);
}

void freeBytes(unsigned char* bytes, unsigned long length) {
    Kalmora::wipe(bytes, length);
    free(bytes);
}

// The order of two names ignoring case, as strcasecmp gives it, for placing a name, which
// mostly differs from the others in its first letter.
inline int orderIgnoringCase(const char* a, const char* b) {
    if (const int order = firstLetterOrder(a, b)) return order;
    return strcasecmp(a, b);
}

// A unit's name and value are one block, the value after the name's NUL: each unit of a
// request and each member of a reply costs one allocation, not two. Such a value is wiped with
// its block, never freed on its own; a value set later has a block of its own. (The C library
// puts a header before every block, so no block of its own starts right after a name's NUL.)
bool valueInNameBlock(const KalmoraJsonUnit& unit) {
    return unit.value == unit.name + strlen(unit.name) + 1;
}

inline void dropValue(KalmoraJsonUnit& unit) {
    if (!unit.value) return;
    if (valueInNameBlock(unit))
        Kalmora::wipeText(unit.value);
    else
        freeValue(unit.value);
    unit.value = nullptr;
}

// A block with the name and, with a value, room for that many characters after it; the value
// is left for the caller to write.
KalmoraJsonUnit newUnit(const char* name, size_t nameLength, bool withValue, size_t valueRoom) {
    char* block = newMemUnfilled(nameLength + 1 + (withValue ? valueRoom + 1 : 0));
    if (!block) return KalmoraJsonUnit{nullptr, nullptr, nullptr, 0};
    memcpy(block, name, nameLength);
    block[nameLength] = '\0';
    return KalmoraJsonUnit{block, withValue ? block + nameLength + 1 : nullptr, nullptr, 0};
}

// Stable, as the library's sort is: units of names equal but for case keep their order. A
// request carries a few names, which are sorted in place without the library's set-up.
void sortUnits(KalmoraJsonMap* map) {
    constexpr unsigned long kInsertionMost = 16;
    if (map->count > kInsertionMost) {
        qsort(map->units, map->count, sizeof(KalmoraJsonUnit), compareKalmoraJsonUnit);
        return;
    }
    for (unsigned long i = 1; i < map->count; ++i) {
        const KalmoraJsonUnit unit = map->units[i];
        unsigned long at = i;
        for (; at > 0 && orderIgnoringCase(map->units[at - 1].name, unit.name) > 0; --at)
            map->units[at] = map->units[at - 1];
        map->units[at] = unit;
    }
}

// Where a name goes in the map: the unit of that name (found), or the place that keeps the
// units sorted when it is added (found null; at is count when the map is not sorted, which
// an incomplete parse leaves). One pass, as every reply member is added this way.
struct UnitPlace {
    KalmoraJsonUnit* found = nullptr;
    unsigned long at = 0;
    bool sorted = true;
};

inline UnitPlace placeUnit(KalmoraJsonMap* map, const char* name) {
    UnitPlace place;
    const unsigned long count = map->count < kMaxUnits ? map->count : kMaxUnits;
    place.at = count;
    int previous = 0;
    for (unsigned long i = 0; i < count; ++i) {
        const int order = orderIgnoringCase(map->units[i].name, name);
        if (order == 0) {
            place.found = &map->units[i];
            return place;
        }
        if (order > 0 && place.at == count) place.at = i;
        // A pair on either side of the name is in order or out of it by the two orders alone;
        // only a pair on one side is compared, and none once the map is known to be unsorted.
        if (i > 0 && place.sorted) {
            if (previous > 0 && order < 0)
                place.sorted = false;
            else if ((previous < 0) == (order < 0) &&
                     orderIgnoringCase(map->units[i - 1].name, map->units[i].name) > 0)
                place.sorted = false;
        }
        previous = order;
    }
    return place;
}

// Adds a unit of a new name to a map with room for it, where it keeps the map sorted: put in
// its place, not by a sort of the whole map per unit. An unsorted map is sorted whole, as before.
inline void insertUnit(KalmoraJsonMap* map, const UnitPlace& place, const KalmoraJsonUnit& unit) {
    if (!place.sorted) {
        map->units[map->count++] = unit;
        return sortUnits(map);
    }
    // Most members go last, where nothing moves.
    if (place.at < map->count)
        memmove(&map->units[place.at + 1], &map->units[place.at], (map->count - place.at) * sizeof unit);
    map->units[place.at] = unit;
    ++map->count;
}

// One pass over the name, letters compared ignoring case and the name not copied: every member
// of a request is judged. A name holding "kalmora" anywhere is shown; else one holding "pin",
// "pw" or "pass" is hidden.
bool isMasked(const KalmoraJsonMap* map, const KalmoraJsonUnit& unit) {
    if (strcasecmp(unit.name, getKalmoraModifierKeyName()) == 0) return true;
    bool secretWord = false;
    for (const char* p = unit.name; *p; ++p) {
        switch (lowerLetter(*p)) {
            case 'k':
                if (startsWithWord(p, "kalmora")) return false;
                break;
            case 'p':
                secretWord = secretWord || startsWithWord(p, "pin") || startsWithWord(p, "pw") ||
                             startsWithWord(p, "pass");
                break;
        }
    }
    if (secretWord) return true;
    const std::string hideKey = std::string(unit.name) + "_KalmoraHide";
    return getKalmoraJsonBoolType(map, hideKey.c_str());
}

// Map blocks kept on the thread that freed them, for its next maps: every request makes two
// maps, whose 4 KB blocks the C library serves from outside its per-thread cache, sweeping its
// small free blocks first. Only a program that asks keeps them (keepKalmoraMapBlocks): a
// library copy that may be unloaded leaves no thread-exit work behind. A kept block holds no
// text of a map, only the count and pointers to freed (wiped) blocks.
bool KeepBlocks = false;

struct SpareBlocks {
    KalmoraJsonMap* blocks[2] = {};
    ~SpareBlocks() {
        for (KalmoraJsonMap* block : blocks) free(block);
    }
};

thread_local SpareBlocks Spares;

KalmoraJsonMap* takeBlock() {
    if (KeepBlocks)
        for (KalmoraJsonMap*& block : Spares.blocks)
            if (block) return std::exchange(block, nullptr);
    return static_cast<KalmoraJsonMap*>(malloc(sizeof(KalmoraJsonMap)));
}

void giveBlock(KalmoraJsonMap* map) {
    if (KeepBlocks)
        for (KalmoraJsonMap*& block : Spares.blocks)
            if (!block) {
                block = map;
                return;
            }
    free(map);
}

// An empty map. Its units are left unset: every reader stops at count, and zeroing the 4 KB
// of units cost each request more than the rest of making its two maps.
KalmoraJsonMap* allocEmptyMap() {
    auto* map = takeBlock();
    if (!map) return nullptr;
    map->jsonText = nullptr;
    map->count = 0;
    return map;
}

// The pairs of a flat JSON object, without the text itself; NULL when it is none. A pair that
// cannot be kept leaves the map with those before it, unsorted, and complete false.
KalmoraJsonMap* parseUnits(const char* jsonText, bool& complete) {
    jsmn_parser parser;
    jsmntok_t tokens[kMaxTokens];
    jsmn_init(&parser);
    const size_t length = strlen(jsonText);
    const int count = jsmn_parse(&parser, jsonText, length, tokens, kMaxTokens);
    if (count < 2) {
        printfColorErrorLine("", "jsmn parse error");
        // The rejected text may hold a PIN or the page's secret: report its size, not its content.
        const std::string size = std::to_string(length) + " bytes, not shown";
        printfColorErrorLine("Error json: ", size.c_str());
        return nullptr;
    }
    KalmoraJsonMap* map = allocEmptyMap();
    if (KALMORA_ALLOC_FAILED(map)) return nullptr;
    for (int i = count - 2; i >= 1; i -= 2) {
        const jsmntok_t& key = tokens[i];
        const jsmntok_t& range = tokens[i + 1];
        // A pair whose name or value the parser left unset cannot be kept, as one without memory.
        KalmoraJsonUnit unit{nullptr, nullptr, nullptr, 0};
        if (key.end >= key.start && range.end >= range.start)
            unit = newUnit(jsonText + key.start, key.end - key.start, true, range.end - range.start);
        if (KALMORA_ALLOC_FAILED(unit.name)) return map;
        // Straight from the text: a value may be most of a request of many megabytes.
        const size_t valueLength = range.end - range.start;
        const size_t written = undoJsonEscapes(unit.value, jsonText + range.start, valueLength);
        if (written < valueLength) {
            // Escapes made the value shorter: the block gives back what they took.
            const size_t size = static_cast<size_t>(unit.value - unit.name) + written + 1;
            if (char* smaller = static_cast<char*>(realloc(unit.name, size))) {
                unit.value = smaller + (unit.value - unit.name);
                unit.name = smaller;
            }
        }
        map->units[map->count++] = unit;
    }
    sortUnits(map);
    complete = true;
    return map;
}

}  // namespace

KalmoraJsonMap* getKalmoraJsonMap(const char* jsonText) {
    if (KALMORA_NULL_ARGUMENT(jsonText, "inputJsonStr")) return nullptr;
    bool complete = false;
    KalmoraJsonMap* map = parseUnits(jsonText, complete);
    if (map && complete) map->jsonText = newMem(jsonText);
    return map;
}

KalmoraJsonMap* takeKalmoraJsonMap(char* jsonText) {
    if (KALMORA_NULL_ARGUMENT(jsonText, "inputJsonStr")) return nullptr;
    bool complete = false;
    KalmoraJsonMap* map = parseUnits(jsonText, complete);
    if (map && complete)
        map->jsonText = jsonText;
    else
        freeValue(jsonText);
    return map;
}

void addKalmoraJsonMapUnit(KalmoraJsonMap* map, const char* name, const char* value) {
    if (KALMORA_NULL_ARGUMENT(map, "inputKalmoraJson")) return;
    if (KALMORA_NULL_ARGUMENT(name, "Key")) return;
    const UnitPlace place = placeUnit(map, name);
    if (KalmoraJsonUnit* unit = place.found) {
        dropValue(*unit);
        unit->value = newMem(value);
        return;
    }
    if (map->count >= kMaxUnits) return;
    const size_t valueLength = value ? strlen(value) : 0;
    KalmoraJsonUnit unit = newUnit(name, strlen(name), value != nullptr, valueLength);
    if (KALMORA_ALLOC_FAILED(unit.name)) return;
    if (value) memcpy(unit.value, value, valueLength + 1);
    insertUnit(map, place, unit);
}

void addKalmoraJsonMapUnit(KalmoraJsonMap* map, const char* name, int value) {
    char text[16];
    *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0';
    addKalmoraJsonMapUnit(map, name, text);
}

void addKalmoraJsonMapUnit(KalmoraJsonMap* map, const char* name, const unsigned char* bytes,
                           unsigned long length) {
    if (KALMORA_NULL_ARGUMENT(map, "inputKalmoraJson")) return;
    if (KALMORA_NULL_ARGUMENT(name, "Key")) return;
    if (length == 0) return;
    if (KALMORA_NULL_ARGUMENT(bytes, "inputBytes")) return;
    auto copy = Kalmora::to_c_unique(reinterpret_cast<unsigned char*>(newMemSize(length)));
    if (KALMORA_ALLOC_FAILED(copy)) return;
    memcpy(copy.get(), bytes, length);
    const UnitPlace place = placeUnit(map, name);
    if (KalmoraJsonUnit* unit = place.found) {
        freeBytes(unit->bytes, unit->bytesLength);
        unit->bytes = copy.release();
        unit->bytesLength = length;
        return;
    }
    if (map->count >= kMaxUnits) return;
    char* nameCopy = newMem(name);
    if (KALMORA_ALLOC_FAILED(nameCopy)) return;
    insertUnit(map, place, KalmoraJsonUnit{nameCopy, nullptr, copy.release(), length});
}

int compareKalmoraJsonUnit(const void* a, const void* b) {
    if (KALMORA_NULL_ARGUMENT(a, "inputA")) return 100;
    if (KALMORA_NULL_ARGUMENT(b, "inputB")) return 100;
    const int order = orderIgnoringCase(static_cast<const KalmoraJsonUnit*>(a)->name,
                                        static_cast<const KalmoraJsonUnit*>(b)->name);
    return (order > 0) - (order < 0);
}

namespace {

// The unit of the key's name between low and high (also one without a value), or null. The
// halving as it always was, also for ranges outside the units in use (an empty map, a high
// past the count), which find nothing.
const KalmoraJsonUnit* searchUnits(const KalmoraJsonMap* map, const char* name, int low, int high) {
    const long count = static_cast<long>(map->count < kMaxUnits ? map->count : kMaxUnits);
    for (;;) {
        const int mid = static_cast<int>((static_cast<long>(low) + high) >> 1);
        if (mid < 0 || mid >= count) break;
        const KalmoraJsonUnit& unit = map->units[mid];
        // Not the first-letter order: a look-up mostly ends on a name equal to its own, which
        // only the library call judges.
        const int order = strcasecmp(unit.name, name);
        if (order == 0) return &unit;
        if (low >= high) break;
        if (order < 0 && mid + 1 < count)
            low = mid + 1;
        else if (order > 0 && mid - 1 >= 0)
            high = mid - 1;
        else
            break;
    }
    if (CheckJson && !strstr(name, "Kalmora") && !strstr(name, "topui")) {
        printfColorWarningLine("Json map key not found: ", name);
        ErrCode = KALMORA_ERR_MISSING_KEY;
    }
    return nullptr;
}

}  // namespace

char* BinarySearchKalmoraJsonMap(const KalmoraJsonMap* map, KalmoraJsonUnit key, int low, int high) {
    if (KALMORA_NULL_ARGUMENT(map, "inputKalmoraJson")) return nullptr;
    if (KALMORA_NULL_ARGUMENT(key.name, "inputKey")) return nullptr;
    const KalmoraJsonUnit* unit = searchUnits(map, key.name, low, high);
    if (!unit) return nullptr;
    if (unit->value) return newMem(unit->value);
    if (!unit->bytes) return nullptr;
    // One byte more than the value: a getter may read a byte value as text.
    char* copy = newMemSize(unit->bytesLength + 1);
    if (KALMORA_ALLOC_FAILED(copy)) return nullptr;
    memcpy(copy, unit->bytes, unit->bytesLength);
    return copy;
}

const KalmoraJsonUnit* findKalmoraJsonUnit(const KalmoraJsonMap* map, const char* name) {
    if (KALMORA_NULL_ARGUMENT(map, "inputKalmoraJson")) return nullptr;
    if (KALMORA_NULL_ARGUMENT(name, "inputKey")) return nullptr;
    return searchUnits(map, name, 0, static_cast<int>(map->count) - 1);
}

char* getKalmoraMapString(const KalmoraJsonMap* map, bool base64Values) {
    if (KALMORA_NULL_ARGUMENT(map, "inputKalmoraJson")) return nullptr;
    // Sized first and written once: a reply may carry a value of many megabytes.
    const unsigned long count = map->count < kMaxUnits ? map->count : kMaxUnits;
    size_t size = 2;
    // Each name and value is measured once, for the size and for the writing.
    size_t lengths[kMaxUnits];
    size_t nameLengths[kMaxUnits];
    for (unsigned long i = 0; i < count; ++i) {
        const KalmoraJsonUnit& unit = map->units[i];
        if (!unit.value) continue;
        const size_t length = lengths[i] = strlen(unit.value);
        // As with Base64Encode: a value too long to encode fails the reply.
        if (KALMORA_ALLOC_FAILED(!base64Values || length <= static_cast<size_t>(INT_MAX / 4 * 3 - 3)))
            return nullptr;
        const size_t encoded =
            base64Values ? static_cast<size_t>(Base64encode_len(static_cast<int>(length))) - 1 : length;
        nameLengths[i] = strlen(unit.name);
        size += (size > 2 ? 2 : 0) + nameLengths[i] + encoded + 6;
    }
    char* text = newMemUnfilled(size + 1);
    if (KALMORA_ALLOC_FAILED(text)) return nullptr;
    char* p = text;
    auto put = [&p](const char* part, size_t length) {
        memcpy(p, part, length);
        p += length;
    };
    *p++ = '{';
    for (unsigned long i = 0; i < count; ++i) {
        const KalmoraJsonUnit& unit = map->units[i];
        if (!unit.value) continue;
        if (p > text + 1) put(", ", 2);
        *p++ = '"';
        put(unit.name, nameLengths[i]);
        put("\": \"", 4);
        const size_t length = lengths[i];
        if (base64Values)
            p += _Base64encode(p, unit.value, static_cast<int>(length)) - 1;
        else
            put(unit.value, length);
        *p++ = '"';
    }
    *p++ = '}';
    *p = '\0';
    return text;
}

void showKalmoraJsonMap(const KalmoraJsonMap* map) {
    // The labels and hide flags only serve the lines.
    if (displaying || consoleLinesGoNowhere()) return;
    DisplayScope scope;
    printfColorLine("= DISPLAY PARAMETER", " ===== start =====");
    for (unsigned long i = 0; map && i < map->count && i < kMaxUnits; ++i) {
        const KalmoraJsonUnit& unit = map->units[i];
        // Member names are the page's text too: a line end in one would start a line of its own.
        const std::string label = consoleShown(unit.name) + ": ";
        if (!unit.value) {
            printfColorLine(label.c_str(), unit.bytes ? "[binary_value]" : "[empty]");
        } else if (isMasked(map, unit)) {
            printfColorMaskedLine(label.c_str(), strlen(unit.value));
        } else {
            printfColorLine(label.c_str(), unit.value);
        }
    }
    printfColorLine("= DISPLAY PARAMETER", " ===== end =====");
}

void KalmoraJsonFinal(KalmoraJsonMap*& map) {
    if (!map) return;
    for (unsigned long i = 0; i < map->count && i < kMaxUnits; ++i) {
        KalmoraJsonUnit& unit = map->units[i];
        // A unit holds a text or bytes, seldom both: the other is not wiped and freed as null.
        dropValue(unit);
        free(unit.name);
        if (unit.bytes) freeBytes(unit.bytes, unit.bytesLength);
    }
    freeValue(map->jsonText);
    giveBlock(map);
    map = nullptr;
}

void keepKalmoraMapBlocks() {
    KeepBlocks = true;
}

KalmoraMapPtr newKalmoraJsonMap() {
    return KalmoraMapPtr(allocEmptyMap());
}

bool setJsonCheck(bool on) {
    CheckJson = on;
    if (on) ErrCode = 0;
    return CheckJson;
}

int getJsonErrorCode() {
    return ErrCode;
}
