// Small utility set of the table code and the key tool; its messages go to standard
// output. Where the utility library already does the same job, it is called.
#include "KvWhiteBoxUtilCore_Tool.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Handles.h"
#include "Secret.h"
#include "ToolFile.h"
#include "ToolText.h"

namespace {

// Supplies the table code with helpers for heap text, padding, files and random hex. WU_newMem()
// and WU_genHex() take zero-filled blocks from WU_newMemSize(), and WU_readFile() returns its text
// through WU_newMem(), so the caller releases these with free(). The type of kSource steers the
// argument checks to the two report functions below.
constexpr KvWhiteBoxSource kSource{"KvWhiteBoxUtilCore_Tool"};

}  // namespace

void reportNullArgument(const char* name, KvWhiteBoxSource source, int line) {
    std::printf("[Warning] Parameter %s is null at %s %d\n", name, source.name, line);
}

void reportAllocFailure(KvWhiteBoxSource source, int line) {
    std::printf("Memory allocate fail\n[Safe Line] Safe at %d lines in %s\n", line, source.name);
}

bool WU_getSecureRandom(void* buffer, int length) {
    return getSecureRandom(buffer, length);
}

char* WU_newMem(const char* text) {
    if (!text) return nullptr;
    const size_t length = std::strlen(text);
    char* copy = WU_newMemSize(length + 1);
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

char* WU_newMemSize(unsigned long size) {
    if (size > 2147483647UL) return nullptr;
    // calloc() may answer null for 0 bytes, which would look like a failure, so at least one byte
    // is asked for.
    char* block = static_cast<char*>(std::calloc(size ? size : 1, 1));
    KALMORA_ALLOC_FAILED(block);
    return block;
}

char* WU_PaddingWith(const char* text, int width, char fill) {
    if (KALMORA_NULL_ARGUMENT(text, "inputText")) return nullptr;
    return PaddingWith(text, width, fill);
}

char* WU_PaddingWith(int value, int width, char fill) {
    return PaddingWith(value, width, fill);
}

char* WU_getTime() {
    return getTime("[%d-%02d-%02d %02d:%02d:%02d] ");
}

bool WU_writeFile(const char* path, const char* data, const char* mode) {
    KALMORA_NULL_ARGUMENT(path, "inputPath");
    KALMORA_NULL_ARGUMENT(data, "inputWriteData");
    KALMORA_NULL_ARGUMENT(mode, "inputMode");
    // Tested after the separate checks, so that each null argument gets its own report.
    if (!path || !data || !mode) return false;
    Kalmora::unique_file file(std::fopen(path, mode));
    if (!file) return false;
    std::fputs(data, file.get());
    return true;
}

bool WU_isFileExist(const char* path) {
    if (KALMORA_NULL_ARGUMENT(path, "inputFileName")) return false;
    struct stat info;
    return stat(path, &info) == 0;
}

bool WU_endsWith(const char* suffix, const char* text) {
    // Tested first, so a null suffix matches even a null text.
    if (!suffix) return true;
    if (!text) return false;
    return endsWith(suffix, text);
}

char* WU_readFile(const char* path, const char* mode) {
    KALMORA_NULL_ARGUMENT(path, "inputPath");
    KALMORA_NULL_ARGUMENT(mode, "inputMode");
    if (!path || !mode) return nullptr;
    Kalmora::unique_file file(std::fopen(path, mode));
    if (!file) {
        std::printf("Read file pointer is null\n");
        return nullptr;
    }
    std::string text;
    char piece[512];
    size_t count;
    while ((count = std::fread(piece, 1, sizeof piece, file.get())) > 0) text.append(piece, count);
    // The copy ends at the first zero byte: a file holding ab, a zero and cd comes back as ab. An
    // empty file gives an empty text, not null.
    return WU_newMem(text.c_str());
}

char* WU_replace(const char* text, const char* pattern, const char* replacement) {
    if (!text) return nullptr;
    // A copy rather than text itself, so the result is the caller's to free.
    if (!pattern || !*pattern) return WU_newMem(text);
    return replace(text, pattern, replacement ? replacement : "");
}

char* WU_genHex() {
    static constexpr char digits[] = "0123456789ABCDEF";
    unsigned char bytes[64];
    if (!WU_getSecureRandom(bytes, sizeof bytes)) return nullptr;
    char* text = WU_newMemSize(sizeof bytes + 1);
    if (!text) return nullptr;
    // 256 is a multiple of 16, so the remainder favours no digit: byte 171 gives 11, the digit B.
    for (size_t i = 0; i < sizeof bytes; ++i) text[i] = digits[bytes[i] % 16];
    // The low halves of these bytes spell the returned digits, so they must not stay on the stack.
    Kalmora::wipe(bytes, sizeof bytes);
    return text;
}
