// The adapters' C helper routines. None of them prints or logs: they report by code or null.
#include "AdapterHelpers.h"

#include <dirent.h>
#include <iconv.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Handles.h"
#include "KvXCrypt.h"
#include "Tool.h"

namespace {

// Standard alphabet only; 64 marks every other byte.
struct ReverseAlphabet {
    unsigned char values[256];
    constexpr ReverseAlphabet() : values{} {
        // Built at compile time: 'A' maps to 0 and '/' to 63. Six bits never exceed 63, so 64
        // cannot be mistaken for a value.
        constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (unsigned char& v : values) v = 64;
        for (unsigned char i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
    }
};
constexpr ReverseAlphabet kReverse;

// Closes the descriptor on every return, so it must be constructed only after iconv_open has
// succeeded.
struct IconvCloser {
    iconv_t cd;
    ~IconvCloser() { iconv_close(cd); }
};

// Appends bytes to a growing heap list; false when memory runs out (the list is then freed).
bool appendBytes(char*& list, unsigned long& size, unsigned long& capacity, const char* bytes,
                 unsigned long n) {
    if (size + n > capacity) {
        // Capacity starts at 256 and doubles: 250 bytes used plus 20 more moves it from 256 to
        // 512.
        unsigned long wanted = capacity == 0 ? 256 : capacity;
        while (size + n > wanted) wanted *= 2;
        // SafeRealloc refuses a null block, so the first allocation has to come from malloc.
        list = static_cast<char*>(list != nullptr ? SafeRealloc(list, wanted) : std::malloc(wanted));
        if (list == nullptr) return false;
        capacity = wanted;
    }
    std::memcpy(list + size, bytes, n);
    size += n;
    return true;
}

}  // namespace

extern "C" {

int GetUserHomeDir(char* buffer) {
    if (buffer == nullptr) return KVX_ERR_BAD_ARGUMENT;
    const char* home = nullptr;
    // pw_dir points into this storage, which therefore has to live until the copy at the end.
    std::vector<char> record(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, record.data(), record.size(), &found) == 0 && found != nullptr) {
        home = found->pw_dir;
    }
    // The account database wins; the HOME variable counts only when it gives no folder.
    if (home == nullptr) home = std::getenv("HOME");
    if (home == nullptr) return KVX_ERR_FILE;
    std::memcpy(buffer, home, std::strlen(home));
    return KVX_OK;
}

// lstat does not follow links, so a dangling symbolic link counts as existing, and so does a
// folder.
int IsFileExist(const char* path) {
    struct stat info;
    return path != nullptr && lstat(path, &info) == 0 ? 1 : 0;
}

// Matches a plain substring, not a wildcard, and keeps the order readdir gives. Names "a.p12" and
// "b.p12" produce 6 + 6 + 1 = 13 bytes. The caller's *list is set only on success.
int ListFiles(const char* folder, const char* pattern, char** list, unsigned long* size) {
    if (folder == nullptr || list == nullptr || *list != nullptr || pattern == nullptr)
        return KVX_ERR_BAD_ARGUMENT;
    Kalmora::unique_dir dir(opendir(folder));
    if (!dir) return KVX_ERR_FILE;
    char* names = nullptr;
    unsigned long used = 0;
    unsigned long capacity = 0;
    while (dirent* entry = readdir(dir.get())) {
        if (std::strstr(entry->d_name, pattern) == nullptr) continue;
        if (!appendBytes(names, used, capacity, entry->d_name, std::strlen(entry->d_name) + 1))
            return KVX_ERR_MEMORY;
    }
    // With no match the list is still allocated and holds this single NUL, with size 1.
    if (!appendBytes(names, used, capacity, "", 1)) return KVX_ERR_MEMORY;
    *list = names;
    if (size != nullptr) *size = used;
    return KVX_OK;
}

// A separator anywhere is refused, so the relative "a/b" fails just like "/a".
int CheckAbsolutePath(const char* fileName) {
    if (fileName == nullptr) return KVX_ERR_BAD_ARGUMENT;
    return std::strpbrk(fileName, "/\\") != nullptr ? KVX_ERR_BAD_ARGUMENT : KVX_OK;
}

int Base64Encode(const unsigned char* bytes, unsigned long length, char** text, unsigned long* textLength) {
    if (bytes == nullptr || text == nullptr || textLength == nullptr) return KVX_ERR_BAD_ARGUMENT;
    // The shared encoder counts in int.
    if (length > static_cast<unsigned long>(INT_MAX / 4 * 3 - 3)) return KVX_ERR_BAD_ARGUMENT;
    // Each started group of three bytes takes four characters: 1 byte gives 4, 4 bytes give 8. The
    // terminating NUL is extra, so a caller's buffer needs n + 1 while the length reported on
    // success is n.
    unsigned long n = (length + 2) / 3 * 4;
    char* out = *text;
    if (out == nullptr) {
        out = static_cast<char*>(std::calloc(n + 1, 1));
        if (out == nullptr) return KVX_ERR_MEMORY;
    } else if (*textLength < n + 1) {
        *textLength = n + 1;
        return KVX_ERR_BUFFER_TOO_SMALL;
    }
    _Base64encode(out, reinterpret_cast<const char*>(bytes), static_cast<int>(length));
    *text = out;
    *textLength = n;
    return KVX_OK;
}

// Sizes the output first, then decodes six bits at a time, skipping line ends and stopping at the
// first '=' or NUL. *bytes changes only on success, and *byteLength then holds the bytes really
// written.
int Base64Decode(const char* text, unsigned long length, unsigned char** bytes, unsigned long* byteLength) {
    if (text == nullptr || bytes == nullptr || byteLength == nullptr) return KVX_ERR_BAD_ARGUMENT;
    unsigned long padding = 0;
    while (padding < length && text[length - 1 - padding] == '=') ++padding;
    unsigned long lineEnds = 0;
    for (unsigned long i = 0; i < length; ++i) {
        if (text[i] == '\r' || text[i] == '\n') ++lineEnds;
    }
    // Line ends do not count towards the groups of four, so wrapped text passes the length check.
    unsigned long characters = length - lineEnds;
    if (characters % 4 != 0) return KVX_ERR_BAD_BASE64;
    // Keeps the unsigned subtraction below from wrapping: "====" would give 3 - 4.
    if (characters / 4 * 3 < padding) return KVX_ERR_BAD_BASE64;
    unsigned long n = characters / 4 * 3 - padding;

    unsigned char* out = *bytes;
    bool allocated = false;
    unsigned long capacity = *byteLength;
    if (out == nullptr) {
        out = static_cast<unsigned char*>(std::calloc(n + 1, 1));
        if (out == nullptr) return KVX_ERR_MEMORY;
        allocated = true;
        capacity = n + 1;
    } else if (capacity < n) {
        *byteLength = n;
        return KVX_ERR_BUFFER_TOO_SMALL;
    }
    // Frees only a buffer allocated here; a caller's buffer stays theirs and may already hold some
    // decoded bytes.
    auto fail = [&](int code) {
        if (allocated) std::free(out);
        return code;
    };

    unsigned long written = 0;
    unsigned long groupCharacters = 0;  // data characters read so far
    unsigned bits = 0;
    int bitCount = 0;
    bool stoppedAtPadding = false;
    for (unsigned long i = 0; i < length && text[i] != '\0'; ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            stoppedAtPadding = true;
            break;
        }
        if (c == ' ') c = '+';  // a form decoder turned the plus sign into a blank
        unsigned char value = kReverse.values[static_cast<unsigned char>(c)];
        if (value > 63) return fail(KVX_ERR_BAD_BASE64);
        ++groupCharacters;
        // For "QUI=" the values are 16, 20 and 8. After two of them bits is 1044 with 12 bits
        // held: 1044 >> 4 gives 65 and leaves 4. The third makes 264 with 10 bits, and 264 >> 2
        // gives 66, so the result is "AB".
        bits = (bits << 6) | value;
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            // Surplus padding can make the estimate too low: "QUI=====" yields n = 1 but decodes
            // to two bytes, which would overrun a caller's one-byte buffer.
            if (written >= capacity) return fail(KVX_ERR_BAD_BASE64);
            out[written++] = static_cast<unsigned char>(bits >> bitCount);
            bits &= (1u << bitCount) - 1;
        }
    }
    unsigned long lastGroup = groupCharacters % 4;
    // One character holds only six bits, less than a byte, so a padded last group needs two or
    // three. Without padding the last group must be complete.
    if (stoppedAtPadding ? lastGroup < 2 : lastGroup != 0) return fail(KVX_ERR_BAD_BASE64);
    *bytes = out;
    *byteLength = written;
    return KVX_OK;
}

char* copyStr(const char* text, long length) {
    if (text == nullptr) return nullptr;
    size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    // The zeroed extra byte is the terminator, because strncpy adds none when the text fills all n
    // characters. A length beyond the text's end is harmless: copying stops at its NUL and the
    // rest stays zero.
    char* copy = static_cast<char*>(std::calloc(n + 1, 1));
    if (copy == nullptr) return nullptr;
    std::strncpy(copy, text, n);
    return copy;
}

// Copies raw bytes without a terminator; a zero or negative length gives null, not an empty block.
void* copyMem(const void* bytes, long length) {
    if (bytes == nullptr || length <= 0) return nullptr;
    void* copy = std::malloc(static_cast<size_t>(length));
    if (copy != nullptr) std::memcpy(copy, bytes, static_cast<size_t>(length));
    return copy;
}

// Unlike realloc, a null block gives null and allocates nothing. The old pointer is dead after
// every call, so callers must overwrite it with the result.
void* SafeRealloc(void* block, size_t size) {
    if (block == nullptr) return nullptr;
    // realloc to 0 may free the block itself: freeing it again would be a double free.
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    void* resized = std::realloc(block, size);
    if (resized == nullptr) std::free(block);
    return resized;
}

// Each character found in symbols is dropped: "a-b-c" with "-" gives "abc". Null symbols keeps
// everything up to the NUL or length.
char* RemoveSymbol(const char* text, long length, const char* symbols) {
    if (text == nullptr || length <= 0) return nullptr;
    char* out = static_cast<char*>(std::calloc(static_cast<size_t>(length) + 1, 1));
    if (out == nullptr) return nullptr;
    size_t kept = 0;
    for (long i = 0; i < length && text[i] != '\0'; ++i) {
        if (symbols != nullptr && std::strchr(symbols, text[i]) != nullptr) continue;
        out[kept++] = text[i];
    }
    return out;
}

// Converts in a loop that grows the output whenever iconv reports it full, then repeats for the
// flush.
char* textcodeConvert(const char* target, const char* source, const char* bytes, size_t length) {
    if (target == nullptr || source == nullptr || bytes == nullptr || length == 0) return nullptr;
    iconv_t cd = iconv_open(target, source);
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    IconvCloser closer{cd};

    size_t capacity = 2 * length;
    char* out = static_cast<char*>(std::calloc(capacity, 1));
    if (out == nullptr) return nullptr;
    char* in = const_cast<char*>(bytes);
    size_t inLeft = length;
    size_t used = 0;
    // The second pass with no input flushes a stateful encoding's closing sequence.
    for (bool flushing = false;;) {
        // Recomputed from the offset each time, since growing the buffer may move it.
        char* dst = out + used;
        size_t outLeft = capacity - used;
        size_t result =
            flushing ? iconv(cd, nullptr, nullptr, &dst, &outLeft) : iconv(cd, &in, &inLeft, &dst, &outLeft);
        // Taken before the result is examined: a call that fails with E2BIG has already written
        // output and advanced the input, and the next one resumes from there.
        used = capacity - outLeft;
        if (result != static_cast<size_t>(-1)) {
            if (flushing) break;
            flushing = true;
            continue;
        }
        // Invalid or incomplete input ends the conversion, and the partial output is discarded.
        if (errno != E2BIG) {
            std::free(out);
            return nullptr;
        }
        out = static_cast<char*>(SafeRealloc(out, capacity + 10));
        if (out == nullptr) return nullptr;
        capacity += 10;
    }
    // Output may fill the buffer exactly: one Latin-1 byte that becomes two in UTF-8 uses all of 2
    // * 1, so the NUL needs one more byte.
    if (used == capacity) {
        out = static_cast<char*>(SafeRealloc(out, capacity + 1));
        if (out == nullptr) return nullptr;
    }
    out[used] = '\0';
    return out;
}

char* makeBSTR(int, const char* text, long length) {
    return copyStr(text, length);
}

}  // extern "C"
