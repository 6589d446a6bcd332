// The adapter function table: registration in index order, sorting and lookup by name.
#include "AdapterMap.h"

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Console.h"

namespace {

constexpr const char* kSource = "AdapterMap";
// Taken from the array's own size, 1024 entries, so the limit follows a change to the header.
constexpr uint32_t kCapacity = sizeof(KalmoraAdapterMap::entries) / sizeof(KalmoraAdapterFunction);
// A name compared through a scratch entry keeps at most this many characters.
constexpr size_t kScratchChars = 126;

// Folds ASCII letters only, whatever the locale. Going through unsigned char keeps bytes above 127
// positive, so they sort after the letters.
int lowerByte(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

}  // namespace

// Zeroed memory makes this a valid empty table. The caller owns it and gives it back through
// KalmoraAdapterMapFinal.
KalmoraAdapterMap* getKalmoraAdapterMap() {
    auto* map = static_cast<KalmoraAdapterMap*>(std::calloc(1, sizeof(KalmoraAdapterMap)));
    KALMORA_ALLOC_FAILED(map);
    return map;
}

// Appends at the end, so the table has to be sorted before BinarySearchKalmoraAdapterMap is used.
// A name that differs only in case is a duplicate, and the first registration wins.
void addKalmoraAdapterMapFunction(KalmoraAdapterMap* map, KalmoraAdapterHandler handler, const char* name) {
    if (KALMORA_NULL_ARGUMENT(map, "inputAdapterMap")) return;
    if (KALMORA_NULL_ARGUMENT(name, "inputFunctionName")) return;
    for (uint32_t i = 0; i < map->count; ++i) {
        if (strcasecmp(map->entries[i].name, name) == 0) {
            printfColorWarningLine("Function name already exist: ", name);
            return;
        }
    }
    // The callers register a fixed table well below the limit; never write past it.
    if (map->count >= kCapacity) {
        printfColorWarningLine("Adapter map is full: ", name);
        return;
    }
    KalmoraAdapterFunction& entry = map->entries[map->count];
    // Cuts a longer name to 127 characters and always terminates it.
    std::snprintf(entry.name, sizeof(entry.name), "%s", name);
    entry.handler = handler;
    ++map->count;
    printfColorLine("Enable adapter func: ", name);
}

// Entries change places, so a position taken from registration order no longer holds afterwards.
// The search relies on this same comparison.
void sortKalmoraAdapterMap(KalmoraAdapterMap* map) {
    if (KALMORA_NULL_ARGUMENT(map, "inputAdapterMap")) return;
    std::sort(map->entries, map->entries + map->count,
              [](const KalmoraAdapterFunction& a, const KalmoraAdapterFunction& b) {
                  return compareKalmoraAdapterFunction(&a, &b) < 0;
              });
}

int compareKalmoraAdapterFunction(const KalmoraAdapterFunction* a, const KalmoraAdapterFunction* b) {
    if (KALMORA_NULL_ARGUMENT(a, "inputA")) return 100;
    if (KALMORA_NULL_ARGUMENT(b, "inputB")) return 100;
    // Stops at the NUL both names share, or at the array's end. "Sign" against "SignFile" differs
    // at index 4, where 0 is below 'f', so the result is -1.
    for (size_t i = 0; i < sizeof(a->name); ++i) {
        int ca = lowerByte(a->name[i]);
        int cb = lowerByte(b->name[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) break;
    }
    return 0;
}

int compareKalmoraAdapterFunctionByName(const KalmoraAdapterFunction* entry, const char* name) {
    if (KALMORA_NULL_ARGUMENT(entry, "inputA")) return 100;
    if (KALMORA_NULL_ARGUMENT(name, "inputB")) return 100;
    // Zero-filled, because strncpy leaves a name of 126 or more characters without a terminator.
    KalmoraAdapterFunction scratch{};
    std::strncpy(scratch.name, name, kScratchChars);
    return compareKalmoraAdapterFunction(entry, &scratch);
}

KalmoraAdapterHandler BinarySearchKalmoraAdapterMap(const KalmoraAdapterMap* map, const char* name) {
    if (KALMORA_NULL_ARGUMENT(map, "inputKalmoraJson")) return nullptr;
    if (KALMORA_NULL_ARGUMENT(name, "inputTargetKey")) return nullptr;
    if (map->count == 0) return nullptr;
    // Signed bounds, so that mid - 1 can be tested for falling below zero.
    long lo = 0;
    long hi = static_cast<long>(map->count) - 1;
    for (;;) {
        long mid = (lo + hi) / 2;
        const KalmoraAdapterFunction& entry = map->entries[mid];
        // Equality is tested on the full name before the bounds, so the last remaining candidate
        // is still examined.
        if (strcasecmp(entry.name, name) == 0) return entry.handler;
        if (lo >= hi) return nullptr;
        int order = compareKalmoraAdapterFunctionByName(&entry, name);
        // The order is the entry's relative to the name: -1 means the entry sorts first, so the
        // search goes right. Looking for "C" in A, B, C starts at index 1, moves lo to 2 and finds
        // it there.
        if (order == -1) {
            lo = mid + 1;
            if (lo >= static_cast<long>(map->count)) return nullptr;
        } else if (order == 1) {
            if (mid - 1 < 0) return nullptr;
            hi = mid - 1;
        } else {
            // Only a name longer than the scratch entry whose start equals an entry's name.
            printfColorWarningLine("", "BinarySearchKalmoraAdapterMap Compare_Same!");
            return nullptr;
        }
    }
}

// Clears the caller's pointer too, so a second call does nothing. Names lie inside the block and
// need no freeing of their own.
void KalmoraAdapterMapFinal(KalmoraAdapterMap** map) {
    if (map == nullptr || *map == nullptr) return;
    (*map)->count = 0;
    std::free(*map);
    *map = nullptr;
}

void KalmoraAdapterMapDisplay(const KalmoraAdapterMap* map) {
    if (KALMORA_NULL_ARGUMENT(map, "inputAdapterMap")) return;
    for (uint32_t i = 0; i < map->count; ++i) {
        char label[160];
        // The longest label is 6 + 10 + 7 + 126 = 149 characters, which fits with its NUL.
        std::snprintf(label, sizeof(label), "Index %u Name: %.126s", i, map->entries[i].name);
        printfColorLine(label, "");
    }
}
