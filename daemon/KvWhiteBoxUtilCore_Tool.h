// Small utility set of the table code and the key tool; messages go to standard output.
#pragma once

#include "Console.h"

// The table code reports to standard output in its own style, through the checks of
// Console.h: its files' kSource is this tag.
struct KvWhiteBoxSource {
    const char* name;
};
void reportNullArgument(const char* name, KvWhiteBoxSource source, int line);
void reportAllocFailure(KvWhiteBoxSource source, int line);

bool WU_getSecureRandom(void* buffer, int length);
char* WU_newMem(const char* text);
char* WU_newMemSize(unsigned long size);
char* WU_PaddingWith(const char* text, int width, char fill);
char* WU_PaddingWith(int value, int width, char fill);
char* WU_getTime();
bool WU_writeFile(const char* path, const char* data, const char* mode);
bool WU_isFileExist(const char* path);
bool WU_endsWith(const char* suffix, const char* text);
char* WU_readFile(const char* path, const char* mode);
char* WU_replace(const char* text, const char* pattern, const char* replacement);
// 64 random upper-case hex digits.
char* WU_genHex();
