// Owned heap texts, Base64 and hex coding, and the single-key JSON scanners.
// Every producer hands out heap memory that its receiver releases with free().
#include "Tool.h"

#include <strings.h>
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Console.h"
#include "Secret.h"
#include "ToolText.h"

// The map parser in Json.cpp emits jsmn's code; here only its declarations.
#define JSMN_HEADER
#include <jsmn.h>

namespace {

constexpr KalmoraToolSource kSource{};

constexpr char basis_64[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kNotBase64 = 64;
// Unused bytes from which a decoded block is made smaller.
constexpr size_t kShrinkFrom = 1024;

// Text decoder: the standard alphabet; every other byte (also "=", NUL, line ends) ends the run.
constexpr std::array<unsigned char, 256> makePr2six() {
    std::array<unsigned char, 256> table{};
    for (auto& entry : table) entry = kNotBase64;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(basis_64[i])] = static_cast<unsigned char>(i);
    return table;
}

// Byte decoder: standard, URL-safe and the older "." / "," alphabets; anything else counts as 0.
constexpr std::array<int, 256> makeB64index() {
    std::array<int, 256> table{};
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(basis_64[i])] = i;
    table['-'] = 62;
    table['.'] = 62;
    table['_'] = 63;
    table[','] = 63;
    return table;
}

constexpr std::array<unsigned char, 256> pr2six = makePr2six();

// A group of four characters decoded by table: each character's bits at their place in the
// three bytes, the first byte lowest; a byte outside the alphabet sets a bit above them.
constexpr uint32_t kNotInGroup = 1u << 24;
constexpr std::array<std::array<uint32_t, 256>, 4> makeGroupBits() {
    std::array<std::array<uint32_t, 256>, 4> tables{};
    for (auto& table : tables)
        for (auto& entry : table) entry = kNotInGroup;
    for (uint32_t i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(basis_64[i]);
        tables[0][c] = i << 2;
        tables[1][c] = i >> 4 | (i & 0xF) << 12;
        tables[2][c] = (i >> 2) << 8 | (i & 0x3) << 22;
        tables[3][c] = i << 16;
    }
    return tables;
}
constexpr std::array<std::array<uint32_t, 256>, 4> kGroupBits = makeGroupBits();
constexpr std::array<int, 256> B64index = makeB64index();

// Length of the leading run of standard Base64 characters.
size_t base64Run(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    while (pr2six[p[n]] < kNotBase64) ++n;
    return n;
}

// The block the decoded bytes of a run of that many characters take, with their NUL.
size_t decodedBlock(size_t run) {
    return (run + 3) / 4 * 3 + 1;
}

// Decodes the leading run of Base64 characters among the text's first length bytes into out,
// which may be the text itself: each group's three bytes land before the group's end. With
// urlEscapes, "%2B" and "%2F" count as the characters they stand for. Answers the bytes
// written, without a NUL after them; run is the run's characters, an escape counting as one.
size_t decodeLeadingRun(unsigned char* out, const unsigned char* in, size_t length, bool urlEscapes,
                        size_t& run) {
    unsigned char* const start = out;
    size_t at = 0;
    run = 0;
    for (;;) {
        // Whole groups of alphabet characters, the common case.
        while (length - at >= 4) {
            const uint32_t bytes = kGroupBits[0][in[at]] | kGroupBits[1][in[at + 1]] |
                                   kGroupBits[2][in[at + 2]] | kGroupBits[3][in[at + 3]];
            if (bytes >= kNotInGroup) break;
            out[0] = static_cast<unsigned char>(bytes);
            out[1] = static_cast<unsigned char>(bytes >> 8);
            out[2] = static_cast<unsigned char>(bytes >> 16);
            out += 3;
            at += 4;
            run += 4;
        }
        // A group with an escape, or the run's end: a character at a time.
        uint32_t group = 0;
        unsigned count = 0;
        for (; count < 4 && at < length; ++count) {
            unsigned value = pr2six[in[at]];
            if (value < kNotBase64) {
                ++at;
            } else if (urlEscapes && in[at] == '%' && length - at >= 3 && in[at + 1] == '2' &&
                       (in[at + 2] == 'B' || in[at + 2] == 'F')) {
                value = in[at + 2] == 'B' ? 62 : 63;
                at += 3;
            } else {
                break;
            }
            group = group << 6 | value;
        }
        run += count;
        if (count == 4) {
            out[0] = static_cast<unsigned char>(group >> 16);
            out[1] = static_cast<unsigned char>(group >> 8);
            out[2] = static_cast<unsigned char>(group);
            out += 3;
            continue;
        }
        // A last single character carries no whole byte and is dropped.
        if (count == 2) *out++ = static_cast<unsigned char>(group >> 4);
        if (count == 3) {
            out[0] = static_cast<unsigned char>(group >> 10);
            out[1] = static_cast<unsigned char>(group >> 2);
            out += 2;
        }
        return static_cast<size_t>(out - start);
    }
}

char* encodeToOwned(const char* bytes, size_t length) {
    if (length > static_cast<size_t>(INT_MAX / 4 * 3 - 3)) return nullptr;
    const int n = static_cast<int>(length);
    char* out = newMemSize(static_cast<unsigned long>(Base64encode_len(n)) + 1);
    if (KALMORA_ALLOC_FAILED(out)) return nullptr;
    _Base64encode(out, bytes, n);
    return out;
}

// An escape a JSON text may hold and the byte it stands for.
struct Escape {
    std::string_view text;
    char byte;
};

// Only these JSON escapes are undone; every other one stays as the page wrote it.
constexpr Escape kJsonEscapes[] = {
    {"\\r", '\r'},       {"\\n", '\n'},       {"\\t", '\t'}, {"\\u000f", '\x0f'},
    {"\\u000e", '\x0e'}, {"\\u001b", '\x1b'}, {"\\\"", '"'},
};

// The block cut to the size in use; the same block when it cannot be.
char* shrunk(char* block, size_t size) {
    char* smaller = static_cast<char*>(realloc(block, size));
    return smaller ? smaller : block;
}

// Sizes above 2^31 - 1 are refused outright: no block of the library is that large.
bool isBlockSize(unsigned long size) {
    // A comparison, not the division it equals: every block of a request is sized here.
    return size != 0 && size <= 2147483647UL;
}

}  // namespace

char* newMemSize(unsigned long size) {
    if (!isBlockSize(size)) return nullptr;
    char* block = static_cast<char*>(calloc(size, 1));
    KALMORA_ALLOC_FAILED(block);
    return block;
}

char* newMemUnfilled(unsigned long size) {
    if (!isBlockSize(size)) return nullptr;
    char* block = static_cast<char*>(malloc(size));
    KALMORA_ALLOC_FAILED(block);
    return block;
}

char* newMem(const char* text) {
    if (!text) return nullptr;
    const size_t length = strlen(text);
    // Not zeroed first: the copy fills the whole block.
    char* copy = newMemUnfilled(length + 1);
    if (!copy) return nullptr;
    memcpy(copy, text, length + 1);
    return copy;
}

char* newMem(int value) {
    return _newMem(value);
}
char* newMem(long value) {
    return _newMem(value);
}
char* newMem(unsigned long value) {
    return _newMem(value);
}
char* newMem(float value) {
    return _newMem(value);
}
char* newMem(double value) {
    return _newMem(value);
}
char* newMem(bool value) {
    return newMem(value ? "true" : "false");
}

void ArrayCopy(char* destination, unsigned destinationSize, const char* source) {
    if (!source || !destination || destinationSize == 0) return;
    const size_t length = strlen(source) + 1;
    memcpy(destination, source, length <= destinationSize ? length : destinationSize);
    destination[destinationSize - 1] = '\0';
}

void ArrayCopyFree(char* destination, unsigned destinationSize, char* source) {
    ArrayCopy(destination, destinationSize, source);
    if (!source) return;
    Kalmora::wipeText(source);
    free(source);
}

int Base64encode_len(int n) {
    return (n + 2) / 3 * 4 + 1;
}

int _Base64encode(char* out, const char* bytes, int n) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
    char* p = out;
    int i = 0;
    for (; i < n - 2; i += 3) {
        *p++ = basis_64[in[i] >> 2];
        *p++ = basis_64[((in[i] & 0x3) << 4) | (in[i + 1] >> 4)];
        *p++ = basis_64[((in[i + 1] & 0xF) << 2) | (in[i + 2] >> 6)];
        *p++ = basis_64[in[i + 2] & 0x3F];
    }
    if (i < n) {
        *p++ = basis_64[in[i] >> 2];
        if (i == n - 1) {
            *p++ = basis_64[(in[i] & 0x3) << 4];
            *p++ = '=';
        } else {
            *p++ = basis_64[((in[i] & 0x3) << 4) | (in[i + 1] >> 4)];
            *p++ = basis_64[(in[i + 1] & 0xF) << 2];
        }
        *p++ = '=';
    }
    *p++ = '\0';
    return static_cast<int>(p - out);
}

char* Base64Encode(const char* text) {
    if (KALMORA_NULL_ARGUMENT(text, "input")) return nullptr;
    return encodeToOwned(text, strlen(text));
}

std::unique_ptr<char[]> Base64Encode(gsl::not_null<char const*> text) {
    const size_t length = strlen(text.get());
    if (length > static_cast<size_t>(INT_MAX / 4 * 3 - 3)) return nullptr;
    const int n = static_cast<int>(length);
    auto out = std::make_unique<char[]>(static_cast<size_t>(Base64encode_len(n)) + 1);
    _Base64encode(out.get(), text.get(), n);
    return out;
}

int Base64decode_len(const char* text) {
    return static_cast<int>(decodedBlock(base64Run(text)));
}

int _Base64decode(void* out, const char* text) {
    auto* bytes = static_cast<unsigned char*>(out);
    size_t run = 0;
    const size_t written =
        decodeLeadingRun(bytes, reinterpret_cast<const unsigned char*>(text), strlen(text), false, run);
    bytes[written] = '\0';
    return static_cast<int>(written);
}

char* Base64Decode(const char* text) {
    if (!text) return nullptr;
    const size_t length = strlen(text);
    char* copy = newMemSize(static_cast<unsigned long>(length + 1));
    if (KALMORA_ALLOC_FAILED(copy)) return nullptr;
    memcpy(copy, text, length);
    return Base64DecodeInPlace(copy, length);
}

char* Base64DecodeInPlace(char* text, unsigned long length) {
    if (!text) return nullptr;
    // Pages may send the body URL-encoded; "%3D" ends the run as "=" does, like any other byte
    // outside the alphabet.
    size_t run = 0;
    const size_t written = decodeLeadingRun(reinterpret_cast<unsigned char*>(text),
                                            reinterpret_cast<const unsigned char*>(text), length, true, run);
    const size_t size = decodedBlock(run) + 1;
    // Zeros after the bytes, as in a block of its own; the rest of the page's text goes too.
    Kalmora::wipe(text + written, length + 1 - written);
    // The block is given back what the decoding freed of a large text only: a small one keeps
    // its block, and the few bytes are not worth a reallocation per request.
    if (size <= length + 1) return length + 1 - size >= kShrinkFrom ? shrunk(text, size) : text;
    // Only a text of a few characters decodes to a block larger than its own.
    char* larger = static_cast<char*>(realloc(text, size));
    if (!larger) {
        free(text);
        return nullptr;
    }
    memset(larger + length + 1, 0, size - length - 1);
    return larger;
}

std::string Base64Decode(const void* data, unsigned long length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (!p) length = 0;
    const size_t pad = length > 0 && (length % 4 || p[length - 1] == '=');
    const size_t L = ((length + 3) / 4 - pad) * 4;
    std::string out(L / 4 * 3 + pad, '\0');
    size_t j = 0;
    for (size_t i = 0; i < L; i += 4) {
        const int n =
            B64index[p[i]] << 18 | B64index[p[i + 1]] << 12 | B64index[p[i + 2]] << 6 | B64index[p[i + 3]];
        out[j++] = static_cast<char>(n >> 16);
        out[j++] = static_cast<char>(n >> 8 & 0xFF);
        out[j++] = static_cast<char>(n & 0xFF);
    }
    if (pad) {
        // A last group of one character has no second one: read nothing beyond the input.
        const int second = L + 1 < length ? B64index[p[L + 1]] : 0;
        int n = B64index[p[L]] << 18 | second << 12;
        out[out.size() - 1] = static_cast<char>(n >> 16);
        if (length > L + 2 && p[L + 2] != '=') {
            n |= B64index[p[L + 2]] << 6;
            out.push_back(static_cast<char>(n >> 8 & 0xFF));
        }
    }
    return out;
}

std::string Base64Decode(const std::string& text) {
    return Base64Decode(text.data(), text.size());
}

void replaceAll(std::string& text, const char* pattern, const char* replacement) {
    // An empty pattern matches everywhere and would never end.
    if (!pattern || !*pattern) return;
    if (!replacement) replacement = "";
    const size_t patternLength = strlen(pattern);
    size_t at = text.find(pattern);
    if (at == std::string::npos) return;
    // Built anew in one pass: replacing in place moved the rest of the text at every
    // occurrence, which made a page's body of escapes cost quadratic time.
    std::string replaced;
    replaced.reserve(text.size());
    size_t from = 0;
    for (; at != std::string::npos; at = text.find(pattern, from)) {
        replaced.append(text, from, at - from);
        replaced += replacement;
        from = at + patternLength;
    }
    replaced.append(text, from, std::string::npos);
    Kalmora::wipe(text);  // the dropped buffer may hold a PIN or a key
    text.swap(replaced);
}

char* Base64DecodeFix(const char* text) {
    return text ? Base64DecodeFix(text, strlen(text)) : nullptr;
}

char* Base64DecodeFix(const char* text, unsigned long length) {
    if (!text) return nullptr;
    length = strnlen(text, length);
    // Not zeroed first: the text and its NUL are written over it; cut only where escapes were.
    char* out = newMemUnfilled(length + 1);
    if (!out) return nullptr;
    const size_t written = undoJsonEscapes(out, text, length);
    return written < length ? shrunk(out, written + 1) : out;
}

// Every escape starts with a backslash, which no escape holds later and none stands for:
// matches never overlap, so one pass gives what undoing one escape after the other over the
// whole text gave.
size_t undoJsonEscapes(char* out, const char* text, unsigned long length) {
    size_t written = 0;
    for (size_t at = 0; at < length;) {
        const void* mark = memchr(text + at, '\\', length - at);
        const size_t run = (mark ? static_cast<const char*>(mark) - text : length) - at;
        memmove(out + written, text + at, run);
        written += run;
        at += run;
        if (!mark) break;
        const Escape* found = nullptr;
        for (const Escape& escape : kJsonEscapes) {
            if (escape.text.size() <= length - at &&
                memcmp(text + at, escape.text.data(), escape.text.size()) == 0) {
                found = &escape;
                break;
            }
        }
        out[written++] = found ? found->byte : text[at];
        at += found ? found->text.size() : 1;
    }
    out[written] = '\0';
    return written;
}

char* HexEncode(const unsigned char* data, unsigned long length) {
    if (KALMORA_NULL_ARGUMENT(data, "input")) return nullptr;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (length > (4294967295UL >> 2)) return nullptr;
    char* out = newMemSize(2 * length + 1);
    if (KALMORA_ALLOC_FAILED(out)) return nullptr;
    for (unsigned long i = 0; i < length; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0xF];
    }
    return out;
}

unsigned char CharToByte(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return 0;
}

unsigned char* HexDecode(const char* text) {
    if (KALMORA_NULL_ARGUMENT(text, "input")) return nullptr;
    const size_t bytes = strlen(text) / 2;
    unsigned char* out = reinterpret_cast<unsigned char*>(newMemSize(bytes + 1));
    if (KALMORA_ALLOC_FAILED(out)) return nullptr;
    for (size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<unsigned char>(CharToByte(text[2 * i]) << 4 | CharToByte(text[2 * i + 1]));
    }
    return out;
}

char* getJsonCharValue(const char* jsonText, const char* key) {
    if (KALMORA_NULL_ARGUMENT(jsonText, "inputJSONObj")) return nullptr;
    auto lowerKey = Kalmora::to_c_unique(UpToLow(key));
    if (KALMORA_ALLOC_FAILED(lowerKey)) return nullptr;
    jsmn_parser parser;
    jsmntok_t tokens[64];
    jsmn_init(&parser);
    const int count = jsmn_parse(&parser, jsonText, strlen(jsonText), tokens, 64);
    if (count < 2) return nullptr;

    Kalmora::c_unique_ptr<char> value = Kalmora::c_nullptr<char>();
    for (int i = 1; i < count; i += 2) {
        auto name = Kalmora::to_c_unique(getRangeValue(jsonText, tokens[i].start, tokens[i].end));
        if (!name || !*name) continue;
        auto lowerName = Kalmora::to_c_unique(UpToLow(name.get()));
        if (!lowerName || strcmp(lowerName.get(), lowerKey.get()) != 0) continue;
        value = Kalmora::to_c_unique(
            i + 1 < count ? getRangeValue(jsonText, tokens[i + 1].start, tokens[i + 1].end) : newMem(""));
        break;
    }
    if (!value) return nullptr;
    return replace(value.get(), "\\\"", "\"");
}

bool getJsonBoolValue(const char* jsonText, const char* key) {
    if (KALMORA_NULL_ARGUMENT(jsonText, "inputJSONObj")) return false;
    if (KALMORA_NULL_ARGUMENT(key, "inputKey")) return false;
    auto value = Kalmora::to_c_unique(getJsonCharValue(jsonText, key));
    return value && strcasecmp(value.get(), "true") == 0;
}

long getJsonLongValue(const char* jsonText, const char* key) {
    if (KALMORA_NULL_ARGUMENT(key, "inputKey")) return 0;
    auto value = Kalmora::to_c_unique(getJsonCharValue(jsonText, key));
    if (KALMORA_ALLOC_FAILED(value)) return 0;
    return charToLong(value.get());
}
