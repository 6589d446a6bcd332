// An adapter's table of JSON functions and system calls: fixed size, sorted by name
// (ignoring case) for the binary search that backs dispatch by name.
#pragma once

#include <cstdint>

struct KalmoraJsonMap;

// A JSON function or system call: reads the request map, answers a heap text.
typedef char* (*KalmoraAdapterHandler)(KalmoraJsonMap* map);

struct KalmoraAdapterFunction {
    char name[128];
    KalmoraAdapterHandler handler;
};

struct KalmoraAdapterMap {
    KalmoraAdapterFunction entries[1024];
    uint32_t count;
};

KalmoraAdapterMap* getKalmoraAdapterMap();
void addKalmoraAdapterMapFunction(KalmoraAdapterMap* map, KalmoraAdapterHandler handler, const char* name);
void sortKalmoraAdapterMap(KalmoraAdapterMap* map);
KalmoraAdapterHandler BinarySearchKalmoraAdapterMap(const KalmoraAdapterMap* map, const char* name);
// -1, 0 or 1 by lower-cased bytes, the shorter prefix first; 100 for a null argument.
int compareKalmoraAdapterFunction(const KalmoraAdapterFunction* a, const KalmoraAdapterFunction* b);
int compareKalmoraAdapterFunctionByName(const KalmoraAdapterFunction* entry, const char* name);
void KalmoraAdapterMapFinal(KalmoraAdapterMap** map);
void KalmoraAdapterMapDisplay(const KalmoraAdapterMap* map);
