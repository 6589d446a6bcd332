// Entry points and dispatch shared by every adapter library: the daemon calls
// callJsonMapMethod (or callMethod), which sets the adapter up once and dispatches
// by "KalmoraFunctionIndex" or by name to a JSON function or a system call.
#pragma once

#include "AdapterExport.h"
#include "AdapterMap.h"

struct KalmoraJsonMap;

// One row of an adapter's table of JSON functions; the row number is the function index.
struct KalmoraAdapterRow {
    const char* name;
    KalmoraAdapterHandler handler;
};

// What an adapter contributes to the framework; everything else is shared.
struct KalmoraAdapterInfo {
    const char* name;               // console prefix and log lines
    const KalmoraAdapterRow* rows;  // JSON functions in index order
    unsigned rowCount;
    KalmoraAdapterHandler version;  // the adapter's GetVersion JSON function
    void (*setup)();                // extra one-time set-up step, or null
    // What the instance gives back at Kalmora_Release (card connections, PC/SC contexts, token
    // sessions), or null; run again by a second release. Not left to the unload: a copy whose
    // card exchange ran out of time stays mapped, and its destructors never run while the
    // daemon lives.
    void (*release)();
    const char* (*originPatterns)();  // allow-list setting: patterns separated by ";"
};

// Defined once by each adapter library.
const KalmoraAdapterInfo& kalmoraAdapterInfo();

extern "C" {
KALMORA_ADAPTER_EXPORT char* callJsonMapMethod(KalmoraJsonMap* map, char* functionName);
KALMORA_ADAPTER_EXPORT char* callMethod(char* jsonText);
}

// Internal operations, reachable from tests linked with the framework.
char* Adapter_Init(KalmoraJsonMap* map);
char* Adapter_Process(KalmoraJsonMap* map, const char* functionName);
char* KalmoraGetVersion(KalmoraJsonMap* map);
char* KalmoraUnlock(KalmoraJsonMap* map);
char* KalmoraRelease(KalmoraJsonMap* map);
