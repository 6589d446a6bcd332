/* Base64 (in lines or one line), PEM armour with label lists, a walker over
 * texts of several PEM blocks, and upper-case hexadecimal. */
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "KvCryptLib.h"

namespace {

// Turns bytes into Base64 or hexadecimal text and back, with optional PEM armour around the
// Base64. Encoders work out the exact size first and then write, so the size formulas and the
// writing loop must agree. For Base64, a null output pointer asks for a new buffer, while a given
// one is checked against its stated capacity and the needed size is reported when it falls short.
// PEM decoding finds the body between the marker lines and passes it to the plain Base64 decoder;
// the walker repeats this block by block, moving a cursor.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Longest label the PEM readers accept, in characters without the dashes and the BEGIN or END
// word.
constexpr std::size_t kMaxLabel = 110;

// Maps a character to its 6-bit value, or to -1 outside the alphabet. It is computed from
// kAlphabet at compile time, so the two directions cannot drift apart. '=' and line ends also map
// to -1 and must be handled before a lookup.
struct ReverseTable {
    signed char value[256];
    constexpr ReverseTable() : value() {
        for (int i = 0; i < 256; ++i) value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr ReverseTable kReverse;

bool isSpace(char c) {
    // The cast matters where char is signed: std::isspace is undefined for negative values other
    // than EOF.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

/* Writes the characters of n bytes; lineBreaks puts a LF before every 65th
 * character of a line and after the last line. Returns the characters written. */
std::size_t encodeInto(const unsigned char* data, std::size_t n, char* out, bool lineBreaks) {
    std::size_t pos = 0;
    int column = 0;
    for (std::size_t i = 0; i < n; i += 3) {
        // The column grows in fours and so meets 64 exactly. Breaking before the next group, not
        // after the 64th character, avoids a double LF at the end: 48 bytes give 64 characters and
        // one LF.
        if (lineBreaks && column == 64) {
            out[pos++] = '\n';
            column = 0;
        }
        // Counts the bytes left for this group. Missing ones are read as 0 and their characters
        // become '='. The single byte 0x4D splits into 19 and 16 and gives "TQ==".
        const std::size_t rest = n - i;
        const unsigned b0 = data[i];
        const unsigned b1 = rest > 1 ? data[i + 1] : 0;
        const unsigned b2 = rest > 2 ? data[i + 2] : 0;
        out[pos++] = kAlphabet[b0 >> 2];
        out[pos++] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        out[pos++] = rest > 1 ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
        out[pos++] = rest > 2 ? kAlphabet[b2 & 0x3F] : '=';
        column += 4;
    }
    if (lineBreaks && n) out[pos++] = '\n';
    return pos;
}

/* Characters of Base64 for n bytes, 4 * ceil(n / 3). */
uint64_t base64Chars(uint64_t n) {
    return 4 * ((n + 2) / 3);
}

/* Size of the line form: characters plus one LF per started line. */
uint64_t base64LinesSize(uint64_t n) {
    // Has to match what encodeInto writes with line breaks, since callers size and report by it.
    // Example: 49 bytes give 68 characters on two lines, so 70 in all.
    const uint64_t c = base64Chars(n);
    return c + (c + 63) / 64;
}

int capacityOf(const KvXCryptBlob* blob) {
    // Blob lengths have 64 bits and the coders take int. Clamping can understate a very large
    // buffer but does not overstate one.
    return blob->length > INT_MAX ? INT_MAX : static_cast<int>(blob->length);
}

bool startsWith(const char* text, std::size_t available, const std::string& prefix) {
    // The length is compared first, so memcmp does not read beyond the text.
    return available >= prefix.size() && std::memcmp(text, prefix.data(), prefix.size()) == 0;
}

}  // namespace

int kvbase64_encode(const unsigned char* data, int length, char** text, int* textLength) {
    if (!text || !textLength || length < 0 || (length > 0 && !data)) return KVX_ERR_BAD_ARGUMENT;
    const uint64_t size = base64LinesSize(static_cast<uint64_t>(length));
    if (size > INT_MAX) return KVX_ERR_INDEX;
    const int t = static_cast<int>(size);
    // In the null case the function allocates and the caller owns the result. Otherwise
    // *textLength is the capacity on entry and the length on return.
    if (!*text) {
        // The extra byte lies behind the text and is not counted in *textLength. A caller's own
        // buffer needs just the t bytes and gets no NUL.
        auto* buffer = static_cast<char*>(KvCryptMemAlloc(static_cast<std::size_t>(t) + 1));
        if (!buffer) return KVX_ERR_MEMORY;
        encodeInto(data, static_cast<std::size_t>(length), buffer, true);
        *text = buffer;
    } else {
        if (*textLength < t) {
            *textLength = t;
            return KVX_ERR_BUFFER_TOO_SMALL;
        }
        encodeInto(data, static_cast<std::size_t>(length), *text, true);
    }
    *textLength = t;
    return KVX_OK;
}

int kvbase64_encode_ex(const unsigned char* data, int length, char** text, uint64_t* textLength) {
    if (!text || !textLength || length < 0 || (length > 0 && !data)) return KVX_ERR_BAD_ARGUMENT;
    // The single-line form does write a NUL, so the buffer must hold c + 1 while the reported
    // length is c: 3 bytes give 4 characters and need 5.
    const uint64_t c = base64Chars(static_cast<uint64_t>(length));
    if (!*text) {
        auto* buffer = static_cast<char*>(KvCryptMemAlloc(c + 1));
        if (!buffer) return KVX_ERR_MEMORY;
        *text = buffer;
    } else if (*textLength < c + 1) {
        *textLength = c + 1;
        return KVX_ERR_BUFFER_TOO_SMALL;
    }
    encodeInto(data, static_cast<std::size_t>(length), *text, false);
    (*text)[c] = '\0';
    *textLength = c;
    return KVX_OK;
}

int KvXCrypt_EncodeEx(const unsigned char* data, uint64_t length, KvXCryptBlob* out, void*) {
    if (!out || !data) return KVX_ERR_BAD_ARGUMENT;
    if (!kvxCryptFitsInt(length)) return KVX_ERR_BAD_ARGUMENT;
    char* text = reinterpret_cast<char*>(out->data);
    // The blob's length goes in as capacity and comes back as text length, or as the size needed
    // if the buffer was too small.
    int rc = kvbase64_encode_ex(data, static_cast<int>(length), &text, &out->length);
    if (rc == KVX_OK) out->data = reinterpret_cast<unsigned char*>(text);
    return rc;
}

int KvXCrypt_Encode(const unsigned char* data, uint64_t length, KvXCryptBlob* out, const char* label) {
    if (!data || length == 0 || !out) return KVX_ERR_BAD_ARGUMENT;
    if (!kvxCryptFitsInt(length)) return KVX_ERR_BAD_ARGUMENT;
    const int n = static_cast<int>(length);
    // Without a label the result is the line form with no armour around it.
    if (!label || !*label) {
        char* text = reinterpret_cast<char*>(out->data);
        int textLength = capacityOf(out);
        int rc = kvbase64_encode(data, n, &text, &textLength);
        if (rc == KVX_OK) out->data = reinterpret_cast<unsigned char*>(text);
        // Also stored when the buffer is too small, so that the caller learns the size to
        // allocate.
        if (rc == KVX_OK || rc == KVX_ERR_BUFFER_TOO_SMALL) out->length = static_cast<uint64_t>(textLength);
        return rc;
    }
    const uint64_t t = base64LinesSize(length);
    if (t > INT_MAX) return KVX_ERR_INDEX;
    // The fixed parts count 11 + 6 characters for the header and 9 + 6 for the footer, LF
    // included. With a one-letter label and 3 bytes the total is 18 + 5 + 16 = 39.
    const std::size_t a = std::strlen(label) + 17;  // "-----BEGIN L-----\n"
    const std::size_t z = std::strlen(label) + 15;  // "-----END L-----\n"
    const uint64_t total = a + t + z;
    char* buffer = reinterpret_cast<char*>(out->data);
    if (!buffer) {
        buffer = static_cast<char*>(KvCryptMemAlloc(total + 1));
        if (!buffer) return KVX_ERR_MEMORY;
    } else if (out->length < total) {
        out->length = total;
        return KVX_ERR_BUFFER_TOO_SMALL;
    }
    // The header and footer are written with memcpy: snprintf would need room
    // for a NUL that a caller's exact-size buffer does not have.
    std::size_t pos = 0;
    auto put = [&](const char* piece) {
        const std::size_t len = std::strlen(piece);
        std::memcpy(buffer + pos, piece, len);
        pos += len;
    };
    put("-----BEGIN ");
    put(label);
    put("-----\n");
    // The LF that ends the last Base64 line is what puts the footer on a line of its own.
    pos += encodeInto(data, length, buffer + pos, true);
    put("-----END ");
    put(label);
    put("-----\n");
    out->data = reinterpret_cast<unsigned char*>(buffer);
    out->length = total;
    return KVX_OK;
}

int kvbase64_decode(const char* text, int length, unsigned char** data, int* dataLength) {
    if (!text || length < 0 || !data || !dataLength) return KVX_ERR_BAD_ARGUMENT;
    // The text's length less its line ends (also those after a NUL) must be
    // whole groups of four; reading stops at the first NUL.
    int lineEnds = 0;
    for (int i = 0; i < length; ++i)
        if (text[i] == '\n' || text[i] == '\r') ++lineEnds;
    int end = 0;
    while (end < length && text[end] != '\0') ++end;
    // Spaces are counted as characters here, since they are read as '+' below. "QUJD" with one LF
    // is 5 - 1 = 4 and passes.
    if ((length - lineEnds) % 4 != 0) return KVX_ERR_BAD_BASE64;
    // Size the output from the characters before the first '=': counting the
    // '=' at the end instead lets extra padding shrink the buffer below what
    // the body decodes to.
    int bodyChars = 0;
    for (int i = 0; i < end && text[i] != '='; ++i)
        if (text[i] != '\n' && text[i] != '\r') ++bodyChars;
    // Two leftover characters carry one byte and three carry two. "TQ==" has a body of 2, so the
    // size is 1.
    const int size = bodyChars / 4 * 3 + (bodyChars % 4 == 3 ? 2 : bodyChars % 4 == 2 ? 1 : 0);

    unsigned char* out = *data;
    kvx_mem_ptr<unsigned char> allocated;
    if (!out) {
        allocated.reset(static_cast<unsigned char*>(KvCryptMemAlloc(static_cast<std::size_t>(size) + 1)));
        if (!allocated) return KVX_ERR_MEMORY;
        out = allocated.get();
    } else if (*dataLength < size) {
        *dataLength = size;
        return KVX_ERR_BUFFER_TOO_SMALL;
    }

    int produced = 0;
    unsigned group = 0;
    int pending = 0;
    bool padded = false;
    for (int i = 0; i < end; ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') continue;
        // Reading ends at the first '='. What follows counted towards the group test above but is
        // not examined.
        if (c == '=') {
            padded = true;
            break;
        }
        // Form decoding of URLs turns '+' into a space, and this turns it back.
        if (c == ' ') c = '+';
        const int value = kReverse.value[static_cast<unsigned char>(c)];
        if (value < 0) return KVX_ERR_BAD_BASE64;
        group = (group << 6) | static_cast<unsigned>(value);
        if (++pending == 4) {
            if (produced + 3 > size) return KVX_ERR_BAD_BASE64;
            out[produced++] = static_cast<unsigned char>(group >> 16);
            out[produced++] = static_cast<unsigned char>(group >> 8);
            out[produced++] = static_cast<unsigned char>(group);
            group = 0;
            pending = 0;
        }
    }
    // Padding needs two or three characters before it, so "QUJD====" fails with none pending.
    // Without padding the text must end on a full group.
    if (padded ? (pending < 2) : (pending != 0)) return KVX_ERR_BAD_BASE64;
    if (pending) {
        // Moves the leftover bits to the top of the 24-bit group so the shifts used for full
        // groups fit. "TQ" gives 0x4D0, shifted by 12 to 0x4D0000, whose top byte is 0x4D.
        group <<= 6 * (4 - pending);
        const int bytes = pending - 1;
        if (produced + bytes > size) return KVX_ERR_BAD_BASE64;
        out[produced++] = static_cast<unsigned char>(group >> 16);
        if (bytes == 2) out[produced++] = static_cast<unsigned char>(group >> 8);
    }
    // A new buffer is handed over on success alone, so after an error *data is still null. A
    // caller's own buffer may by then hold part of the output.
    if (allocated) *data = allocated.release();
    *dataLength = produced;
    return KVX_OK;
}

int KvXCrypt_Decode(const char* text, uint64_t length, KvXCryptBlob* out, const char* labels) {
    if (!text || length == 0 || !out) return KVX_ERR_BAD_ARGUMENT;
    if (!kvxCryptFitsInt(length)) return KVX_ERR_BAD_ARGUMENT;
    const char* end = text + length;
    const char* p = text;
    while (p < end && isSpace(*p)) ++p;
    // Unless a label matches, the whole text counts as the body. Armour with an unlisted label
    // thus reaches the decoder, where '-' is outside the alphabet.
    const char* body = p;
    const char* bodyEnd = end;

    if (labels && p < end && *p == '-') {
        std::string_view list(labels);
        // Labels are separated by ';' and tried from left to right; the first matching header
        // decides.
        while (!list.empty()) {
            const std::size_t cut = list.find(';');
            const std::string_view label = list.substr(0, cut);
            list = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
            if (label.size() > kMaxLabel) return KVX_ERR_ENCODING;
            const std::string header = "-----BEGIN " + std::string(label) + "-----";
            // The two markers take 16 and 14 characters plus the label twice, and the text must be
            // longer than that.
            if (length <= 2 * label.size() + 30 || !startsWith(p, end - p, header)) continue;
            const char* q = p + header.size();
            while (q < end && isSpace(*q)) ++q;
            if (q >= end - 1) return KVX_ERR_ENCODING;
            // Base64 has no '-', so the next one must begin the footer. Once the header has
            // matched, a wrong footer is an error and no further label is tried.
            const char* dash = static_cast<const char*>(std::memchr(q, '-', end - 1 - q));
            const std::string footer = "-----END " + std::string(label) + "-----";
            if (!dash || !startsWith(dash, end - dash, footer)) return KVX_ERR_ENCODING;
            body = q;
            bodyEnd = dash;
            break;
        }
    }
    while (bodyEnd > body && isSpace(bodyEnd[-1])) --bodyEnd;

    unsigned char* data = out->data;
    int dataLength = capacityOf(out);
    int rc = kvbase64_decode(body, static_cast<int>(bodyEnd - body), &data, &dataLength);
    if (rc == KVX_OK) out->data = data;
    if (rc == KVX_OK || rc == KVX_ERR_BUFFER_TOO_SMALL) out->length = static_cast<uint64_t>(dataLength);
    return rc;
}

int getDERfromPEM(const char** cursor, const char* end, const char* label, unsigned char** der,
                  int* derLength) {
    if (!label || std::strlen(label) > kMaxLabel || !cursor || !*cursor || !end || !der || !derLength)
        return -1;
    // Works on a copy of the cursor. *cursor moves past the footer on success, so the caller can
    // call again for the next block; on failure it stays put.
    const char* p = *cursor;
    while (p < end && isSpace(*p)) ++p;
    const std::string header = std::string("-----BEGIN ") + label + "-----";
    if (!startsWith(p, end - p, header)) return -1;
    p += header.size();
    while (p < end && isSpace(*p)) ++p;
    if (p >= end) return -1;
    const std::string footer = std::string("-----END ") + label + "-----";
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    const std::size_t at = rest.find(footer);
    if (at == std::string_view::npos) return -1;
    KvXCryptBlob blob = {0, nullptr};
    // The text passed has its markers cut off, hence no labels. The empty blob makes the decoder
    // allocate, and the caller owns the resulting DER. An empty body is refused there and gives
    // -1.
    if (KvXCrypt_Decode(p, at, &blob, nullptr) != KVX_OK) return -1;
    if (blob.length > INT_MAX) {
        KvXCryptFreeBlob(&blob);
        return -1;
    }
    *der = blob.data;
    *derLength = static_cast<int>(blob.length);
    *cursor = p + at + footer.size();
    return 0;
}

int KvXCrypt_HexEncode(const unsigned char* data, int length, char** text, int* textLength) {
    if (!data) return KVX_ERR_MEMORY;
    // The limit keeps 2 * length + 1 within int: two digits for each byte and one extra byte.
    if (length < 0 || !text || !textLength || length > (INT_MAX - 1) / 2) return KVX_ERR_BAD_ARGUMENT;
    auto* buffer = static_cast<char*>(KvCryptMemAlloc(2 * static_cast<std::size_t>(length) + 1));
    if (!buffer) return KVX_ERR_MEMORY;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < length; ++i) {
        // The high half comes first, so 0xAB becomes "AB".
        buffer[2 * i] = kDigits[data[i] >> 4];
        buffer[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    *text = buffer;
    *textLength = 2 * length;
    return KVX_OK;
}

// Digit value and error share one return, so callers compare with KVX_ERR_BAD_HEX before using the
// value. That code must stay outside 0 to 15.
int HexToInt(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return KVX_ERR_BAD_HEX;
}

int KvXCrypt_HexDecode(const char* text, int length, unsigned char** data, int* dataLength) {
    if (!text || length < 0 || length % 2 != 0 || !data || !dataLength) return KVX_ERR_BAD_ARGUMENT;
    // Unlike the Base64 decoder, this one allocates every time and ignores any buffer already in
    // *data. The extra byte keeps the request above 0 for empty text.
    auto* buffer = static_cast<unsigned char*>(KvCryptMemAlloc(static_cast<std::size_t>(length) / 2 + 1));
    if (!buffer) return KVX_ERR_MEMORY;
    for (int i = 0; i < length; i += 2) {
        const int high = HexToInt(text[i]);
        const int low = HexToInt(text[i + 1]);
        // One bad digit discards the whole result: the buffer is freed and *data set to null, so
        // no partial output gets out.
        if (high == KVX_ERR_BAD_HEX || low == KVX_ERR_BAD_HEX) {
            KvCryptMemFree(buffer);
            *data = nullptr;
            return KVX_ERR_BAD_HEX;
        }
        // For "7F" this is 7 * 16 + 15 = 127.
        buffer[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    *data = buffer;
    *dataLength = length / 2;
    return KVX_OK;
}
