// Entry points, one-time set-up, dispatch and the three system calls of an adapter.
// All state is per loaded library copy: the daemon loads one copy per page session.
#include "Adapter.h"

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Console.h"
#include "DaemonFolder.h"
#include "Json.h"
#include "KalmoraResult.h"
#include "Tool.h"
#include "checkURL.h"
#include "kvlog.h"

namespace {

// Takes a call from the daemon as JSON text or as a ready map and leads it to one handler. Both
// entry points run Adapter_Init and then Adapter_Process inside guarded, which turns exceptions
// and null results into answers. Two tables serve the lookup: functionList by the page's index,
// and adapterMap, sorted by name, as the fallback. KalmoraRelease drops both while initSuccess
// stays set, so they are not rebuilt and later calls reach just the system calls.
constexpr const char* kSource = "Adapter";

struct AdapterState {
    bool prepared = false;     // log, own set-up step and allow-list are in place
    bool initSuccess = false;  // the function tables are complete; never cleared
    KalmoraAdapterMap* adapterMap = nullptr;
    KalmoraAdapterFunction* functionList = nullptr;  // JSON functions in index order
    // Zero whenever functionList is absent: before the tables are built, after a failed allocation
    // and after release. The range check in Adapter_Process relies on this.
    int32_t componentApiSize = 0;
};
AdapterState state;

struct SystemCall {
    const char* name;
    // Negative numbers keep the system calls apart from component functions, whose indexes count
    // up from 0.
    long index;
    KalmoraAdapterHandler handler;
};
// In the order they are registered.
constexpr SystemCall kSystemCalls[] = {
    {"Kalmora_GetVersion", -1, KalmoraGetVersion},
    {"Kalmora_Release", -3, KalmoraRelease},
    {"Kalmora_Unlock", -2, KalmoraUnlock},
};

void printBuildStamp() {
    // The compiler fills in date and time where the macros stand, so the stamp tells when this
    // source file was compiled, not the adapter's other files.
    printfColorLine("Adatper compile date: ", __DATE__);
    printfColorLine("Adatper compile time: ", __TIME__);
}

char* emptyAnswer() {
    return newMem("");
}

// The daemon is C++ too: an exception must never unwind out of an entry point into it.
template <typename Dispatch>
char* guarded(Dispatch&& dispatch) {
    char* answer = nullptr;
    try {
        answer = dispatch();
    } catch (...) {
        printfColorWarningLine("", "Catch adapter exception");
        answer = newMem(KALMORA_ERR_EXCEPTION);
    }
    // A handler may return null to mean no text; the daemon then gets an empty string.
    return answer != nullptr ? answer : emptyAnswer();
}

// The system calls stay reachable by name once the released table is gone.
KalmoraAdapterHandler findFunction(const char* name) {
    if (state.adapterMap != nullptr) return BinarySearchKalmoraAdapterMap(state.adapterMap, name);
    for (const SystemCall& call : kSystemCalls) {
        if (strcasecmp(call.name, name) == 0) return call.handler;
    }
    return nullptr;
}

void buildTables(const KalmoraAdapterInfo& adapter) {
    // A retry after a failed allocation starts from nothing.
    KalmoraAdapterMapFinal(&state.adapterMap);
    std::free(state.functionList);
    state.functionList = nullptr;
    state.componentApiSize = 0;

    state.adapterMap = getKalmoraAdapterMap();
    if (state.adapterMap == nullptr) return;
    for (unsigned i = 0; i < adapter.rowCount; ++i) {
        addKalmoraAdapterMapFunction(state.adapterMap, adapter.rows[i].handler, adapter.rows[i].name);
    }
    // Taken before the system calls are added and before sorting: position = function index.
    uint32_t count = state.adapterMap->count;
    // Starts as true so that an adapter without rows, which needs no list, still counts as
    // complete.
    bool listMade = true;
    if (count > 0) {
        state.functionList =
            static_cast<KalmoraAdapterFunction*>(std::calloc(count, sizeof(KalmoraAdapterFunction)));
        listMade = state.functionList != nullptr;
    }
    if (!KALMORA_ALLOC_FAILED(listMade)) {
        if (count > 0)
            std::memcpy(state.functionList, state.adapterMap->entries,
                        count * sizeof(KalmoraAdapterFunction));
        // Set only once the list is filled, so that an index below this size has an entry behind
        // it.
        state.componentApiSize = static_cast<int32_t>(count);
    }
    for (const SystemCall& call : kSystemCalls)
        addKalmoraAdapterMapFunction(state.adapterMap, call.handler, call.name);
    // BinarySearchKalmoraAdapterMap needs the sorted order. The list copied above keeps the
    // registration order, which is why there are two tables.
    sortKalmoraAdapterMap(state.adapterMap);
    // Without the list, initSuccess stays false and the next call builds again. Until then
    // functions can still be found by name in the map.
    if (!listMade) return;

    printfColorLine("Success enable:", "");
    printfColorLine("\tComponent api: ", state.componentApiSize);
    // With 19 component functions and 22 entries in the map, this prints 3.
    printfColorLine("\tSystem api: ", static_cast<int>(state.adapterMap->count) - state.componentApiSize);
    state.initSuccess = true;
}

}  // namespace

char* Adapter_Init(KalmoraJsonMap*) {
    // Also true after KalmoraRelease, so a released adapter does not set itself up again.
    if (state.initSuccess) return nullptr;
    const KalmoraAdapterInfo& adapter = kalmoraAdapterInfo();
    if (!state.prepared) {
        setLog(Kalmora::kDaemonName, adapter.name);
        printfColorLine("Init adapter: ", adapter.name);
        printBuildStamp();
        if (adapter.setup != nullptr) adapter.setup();
        setUnlockURL(adapter.originPatterns != nullptr ? adapter.originPatterns() : nullptr);
        // Set last, so a set-up step that throws is repeated at the next call. Once it is set, a
        // retry for missing tables does not repeat the log, set-up or allow-list steps.
        state.prepared = true;
    }
    buildTables(adapter);
    return nullptr;
}

char* Adapter_Process(KalmoraJsonMap* map, const char* functionName) {
    if (KALMORA_NULL_ARGUMENT(map, "JsonMap")) return nullptr;
    if (KALMORA_NULL_ARGUMENT(functionName, "FunctionName")) return nullptr;
    long index = getKalmoraJsonLongType(map, "KalmoraFunctionIndex");
    char indexText[32];
    std::snprintf(indexText, sizeof(indexText), "%ld", index);
    printfColorLine("FunctionIndex: ", indexText);

    // System calls are matched by index alone, without comparing the name. This loop must come
    // before the range check, which lets -1 to -3 through and would otherwise read in front of the
    // list.
    for (const SystemCall& call : kSystemCalls) {
        if (call.index == index) return call.handler(map);
    }
    // With 19 functions, 0 to 18 use the list, while 19 or -4 goes on to the search by name.
    if (index < -3 || index >= state.componentApiSize) {
        printfColorWarningLine("FunctionIndex: ", "Out of range");
    } else {
        const KalmoraAdapterFunction& entry = state.functionList[index];
        // The name must agree with the index, ignoring case. A page whose numbering differs from
        // this adapter's therefore gets the function it named, not the one at that position.
        if (strcasecmp(entry.name, functionName) == 0) return entry.handler(map);
        printfColorWarningLine("", "KalmoraFunctionIndex is not match with adapter");
        printfColorWarningLine("FunctionName from web: ", functionName);
        printfColorWarningLine("FunctionName in adapter: ", entry.name);
    }
    printfColorWarningLine("FunctionIndex mode: ", "Fail");
    printfColorLine("Function search name mode: ", functionName);
    KalmoraAdapterHandler handler = findFunction(functionName);
    if (handler == nullptr) {
        printfColorWarningLine("Function name does not match: ", functionName);
        return newMem(KALMORA_ERR_NOT_FOUND);
    }
    return handler(map);
}

char* KalmoraGetVersion(KalmoraJsonMap* map) {
    KalmoraAdapterHandler version = kalmoraAdapterInfo().version;
    return version != nullptr ? version(map) : nullptr;
}

char* KalmoraUnlock(KalmoraJsonMap* map) {
    auto url = Kalmora::to_c_unique(getKalmoraJsonCharType(map, "url"));
    if (url) {
        printfColorLine("KalmoraUnlock url: ", url.get());
        // Once the session is unlocked, a repeated call just reports the state.
        if (!isUrlUnlock()) unlock(url.get());
    } else {
        // Reported under the source Json.h, as log readers know this line.
        reportAllocFailure("Json.h", __LINE__);
    }
    // The answer comes from the stored state, not from this call's url, so a missing url still
    // answers 0 in a session already unlocked.
    bool unlocked = isUrlUnlock();
    showNormalState("Check Kalmora url state: ", unlocked, "Success", "Fail");
    return newMem(unlocked ? 0 : KALMORA_ERR_ORIGIN_NOT_ALLOWED);
}

char* KalmoraRelease(KalmoraJsonMap*) {
    // The adapter's own hook goes first, while the tables still exist; for the card adapter it
    // disconnects the card.
    if (void (*release)() = kalmoraAdapterInfo().release) release();
    KalmoraAdapterMapFinal(&state.adapterMap);
    std::free(state.functionList);
    state.functionList = nullptr;
    // Later calls by index must fall back to the name, never into the freed list.
    state.componentApiSize = 0;
    freeCheckURL();
    printfColorLine("KalmoraRelease", "");
    return newMem(0);
}

extern "C" char* callJsonMapMethod(KalmoraJsonMap* map, char* functionName) {
    printfColorLine("Into json map adapter: ", kalmoraAdapterInfo().name);
    printBuildStamp();
    // A null map or name ends in an empty answer, before any set-up is done.
    if (KALMORA_NULL_ARGUMENT(map, "JsonMap")) return emptyAnswer();
    if (KALMORA_NULL_ARGUMENT(functionName, "FunctionName")) return emptyAnswer();
    return guarded([&] {
        Adapter_Init(map);
        return Adapter_Process(map, functionName);
    });
}

extern "C" char* callMethod(char* jsonText) {
    printfColorLine("Into adapter: ", kalmoraAdapterInfo().name);
    printBuildStamp();
    if (KALMORA_NULL_ARGUMENT(jsonText, "JSONObj")) return emptyAnswer();
    // This entry point owns the parsed map and frees it on return, so a handler's answer must not
    // point into it. In callJsonMapMethod the map remains the caller's.
    KalmoraMapPtr map(getKalmoraJsonMap(jsonText));
    if (KALMORA_ALLOC_FAILED(map)) return emptyAnswer();
    showKalmoraJsonMap(map.get());
    return guarded([&]() -> char* {
        // A text without a function name is answered with the not-found code before Adapter_Init
        // runs. The copied name lives until the handler has returned.
        auto name = Kalmora::to_c_unique(getKalmoraJsonCharType(map.get(), "FunctionName"));
        if (!name) {
            printfColorWarningLine("Function name is null", "");
            return newMem(KALMORA_ERR_NOT_FOUND);
        }
        Adapter_Init(map.get());
        return Adapter_Process(map.get(), name.get());
    });
}
