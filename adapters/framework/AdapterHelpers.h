// Plain C helper routines that the adapters use and export: home folder, file
// existence and listing, Base64 with caller or library buffers, owned copies,
// a leak-free realloc, character removal and text-encoding conversion.
// Returned memory is released by the caller with free().
#pragma once

#include <stddef.h>

#include "AdapterExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies the home folder into a zero-filled buffer, without a NUL; 5005 null buffer, 5902 not found.
KALMORA_ADAPTER_EXPORT int GetUserHomeDir(char* buffer);
KALMORA_ADAPTER_EXPORT int IsFileExist(const char* path);
// Names in folder containing pattern, each NUL-terminated, then one more NUL; *list must be null.
KALMORA_ADAPTER_EXPORT int ListFiles(const char* folder, const char* pattern, char** list,
                                     unsigned long* size);
// 0 for a bare file name, 5005 when it holds a folder separator (or is null).
KALMORA_ADAPTER_EXPORT int CheckAbsolutePath(const char* fileName);
// *text null: allocated here; else *textLength is its capacity (5003 with the size needed).
KALMORA_ADAPTER_EXPORT int Base64Encode(const unsigned char* bytes, unsigned long length, char** text,
                                        unsigned long* textLength);
// *bytes null: allocated here; else *byteLength is its capacity (5003 with the size needed).
KALMORA_ADAPTER_EXPORT int Base64Decode(const char* text, unsigned long length, unsigned char** bytes,
                                        unsigned long* byteLength);
// A negative length copies the whole text.
KALMORA_ADAPTER_EXPORT char* copyStr(const char* text, long length);
KALMORA_ADAPTER_EXPORT void* copyMem(const void* bytes, long length);
// Never leaks: on failure the old block is freed and null returned.
KALMORA_ADAPTER_EXPORT void* SafeRealloc(void* block, size_t size);
KALMORA_ADAPTER_EXPORT char* RemoveSymbol(const char* text, long length, const char* symbols);
// Encodings as iconv names them; null on any failure.
KALMORA_ADAPTER_EXPORT char* textcodeConvert(const char* target, const char* source, const char* bytes,
                                             size_t length);
// Kept for an older interface: copyStr of text and length.
KALMORA_ADAPTER_EXPORT char* makeBSTR(int unused, const char* text, long length);

#ifdef __cplusplus
}
#endif
