// JSON parameter map: a fixed, name-sorted table of up to 128 name/value pairs from a flat
// JSON object, with typed getters that apply the page's per-key modifiers.
#pragma once

#include "Handles.h"
#include "Tool.h"

// The layout is shared by the daemon and the adapters, which get a map by pointer: keep it as is.
struct KalmoraJsonUnit {
    char* name;
    char* value;
    unsigned char* bytes;
    unsigned long bytesLength;
};

struct KalmoraJsonMap {
    KalmoraJsonUnit units[128];
    char* jsonText;
    unsigned long count;
};

KalmoraJsonMap* getKalmoraJsonMap(const char* jsonText);
// The same for a heap text the map then keeps as its jsonText (freed with the map, or at once
// when no whole map comes of it): a request of many megabytes is not held twice.
KalmoraJsonMap* takeKalmoraJsonMap(char* jsonText);
void addKalmoraJsonMapUnit(KalmoraJsonMap* map, const char* name, const char* value);
void addKalmoraJsonMapUnit(KalmoraJsonMap* map, const char* name, int value);
void addKalmoraJsonMapUnit(KalmoraJsonMap* map, const char* name, const unsigned char* bytes,
                           unsigned long length);
int compareKalmoraJsonUnit(const void* a, const void* b);
char* BinarySearchKalmoraJsonMap(const KalmoraJsonMap* map, KalmoraJsonUnit key, int low, int high);
// The unit of that name, as BinarySearchKalmoraJsonMap finds it over the whole map, not copied.
const KalmoraJsonUnit* findKalmoraJsonUnit(const KalmoraJsonMap* map, const char* name);
char* getKalmoraMapString(const KalmoraJsonMap* map, bool base64Values);
void showKalmoraJsonMap(const KalmoraJsonMap* map);
void KalmoraJsonFinal(KalmoraJsonMap*& map);
// Owner of a map from getKalmoraJsonMap, takeKalmoraJsonMap or a zero-filled calloc.
using KalmoraMapPtr = Kalmora::free_with_ptr<KalmoraJsonMap, KalmoraJsonFinal>;
// An empty map (the reply or control map; only its count and text are set, as every reader
// stops at count), or null when memory is short.
KalmoraMapPtr newKalmoraJsonMap();
// From now on this copy of the library keeps freed map blocks on their thread for its next
// maps. For a program, once at its start: a library that may be unloaded must not.
void keepKalmoraMapBlocks();
bool setJsonCheck(bool on);
int getJsonErrorCode();

// A key's text with its modifiers applied: borrowed from the map where no modifier changes it
// (valid while the map is not changed), else owned; text is null when the key is absent.
struct KalmoraJsonText {
    const char* text = nullptr;
    Kalmora::c_unique_ptr<char> owned = Kalmora::c_nullptr<char>();
};
KalmoraJsonText readKalmoraJsonText(const KalmoraJsonMap* map, const char* key);

// Typed getters: look the key up, apply its modifiers (fixParameter), convert.
char* getKalmoraJsonCharType(const KalmoraJsonMap* map, const char* key);
long getKalmoraJsonLongType(const KalmoraJsonMap* map, const char* key);
int getKalmoraJsonIntType(const KalmoraJsonMap* map, const char* key);
float getKalmoraJsonFloatType(const KalmoraJsonMap* map, const char* key);
double getKalmoraJsonDoubleType(const KalmoraJsonMap* map, const char* key);
bool getKalmoraJsonBoolType(const KalmoraJsonMap* map, const char* key);
bool hasKalmoraJsonKey(const KalmoraJsonMap* map, const char* key);
char* fixParameter(const KalmoraJsonMap* map, const char* key, const char* value);

// Key material of the encrypt modifier, read once from the environment:
//   KALMORA_MODIFIER_KEY_NAME  name of the request key that carries the page's secret
//                              (default "Anmkqzi_rirtl_pmkfud");
//   KALMORA_MODIFIER_IV        the 16-byte initialisation vector as 32 hexadecimal digits
//                              (default: the built-in value).
// An unusable IV text falls back to the default.
const char* getKalmoraModifierKeyName();
void getKalmoraModifierIV(unsigned char iv[16]);
