// Text, number and version helpers: decimal conversion with a remembered error
// code, replacing and splitting texts, ranges, padding, session ids and versions.
#include "ToolText.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Console.h"
#include "KalmoraResult.h"
#include "SecureRandom.h"
#include "Tool.h"

namespace {

constexpr KalmoraToolSource kSource{};

// Result of the last charToLong of this library copy, of any thread: listener threads
// write it at the same time, so it is atomic.
std::atomic<int> LastErrorCode{0};

// Only the start of the text has to be a number: "12ab" gives 12 with no error, while "ab" and ""
// are errors. A failed conversion returns 0, which a real "0" also returns, so callers tell them
// apart with isCharToLongError.
long convert(const char* text, int base) {
    char* end = nullptr;
    // strtol sets errno on failure but never clears it, so an old ERANGE would otherwise condemn a
    // good number.
    errno = 0;
    long value = std::strtol(text, &end, base);
    if (end == text || errno == ERANGE || errno == EINVAL) {
        LastErrorCode = KALMORA_ERR_NUMBER_INVALID;
        return 0;
    }
    return value;
}

}  // namespace

long charToLong(const char* text, int base) {
    LastErrorCode = 0;
    if (text == nullptr) {
        LastErrorCode = KALMORA_ERR_NUMBER_NULL;
        return 0;
    }
    return convert(text, base);
}

long charToLong(const char* text) {
    return charToLong(text, 10);
}

// Strict mode checks each character before converting, so "12ab", " 12" and "+12" are refused. A
// lone "-" or an empty text passes the loop and is refused by convert, which finds no digits. A
// NULL text takes the lenient path because that overload records the NULL error.
long charToLong(const char* text, bool strict) {
    if (!strict || text == nullptr) return charToLong(text, 10);
    LastErrorCode = 0;
    for (const char* p = text; *p; ++p) {
        if ((*p < '0' || *p > '9') && !(*p == '-' && p == text)) {
            LastErrorCode = KALMORA_ERR_NUMBER_INVALID;
            return 0;
        }
    }
    return convert(text, 10);
}

bool isCharToLongError() {
    // Read once, so both comparisons judge the same value even when another thread converts in
    // between.
    const int code = LastErrorCode;
    return code == KALMORA_ERR_NUMBER_INVALID || code == KALMORA_ERR_NUMBER_NULL;
}

char* replace(const char* text, const char* pattern, const char* replacement) {
    if (text == nullptr) return nullptr;
    if (pattern == nullptr) pattern = "";
    if (replacement == nullptr) replacement = "";
    const size_t patternLength = std::strlen(pattern);
    // An empty pattern occurs everywhere and would never let the scan advance.
    if (patternLength == 0) return newMem(text);
    std::string result;
    const char* rest = text;
    // The scan resumes behind the hit in the source text, so inserted text is never searched again
    // and hits do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    for (const char* hit; (hit = std::strstr(rest, pattern)) != nullptr; rest = hit + patternLength) {
        result.append(rest, hit);
        result += replacement;
    }
    result += rest;
    return newMem(result.c_str());
}

std::vector<std::string_view> split(std::string_view text, std::string_view delimiters) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Runs of delimiters are skipped as a whole, so "a,,b" split at "," gives "a" and "b". The
    // pieces are valid only as long as the text behind the view.
    while ((start = text.find_first_not_of(delimiters, start)) != std::string_view::npos) {
        size_t end = text.find_first_of(delimiters, start);
        if (end == std::string_view::npos) end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end;
    }
    return pieces;
}

void splitString(std::string_view text, std::vector<std::string>& out, std::string_view separator) {
    size_t start = 0;
    // An empty separator separates nothing.
    for (size_t hit; !separator.empty() && (hit = text.find(separator, start)) != std::string_view::npos;
         start = hit + separator.size())
        out.emplace_back(text.substr(start, hit - start));
    if (start < text.size()) out.emplace_back(text.substr(start));
}

char** getSubStringList(const char* text, const char* separator) {
    std::vector<std::string> pieces;
    if (text != nullptr && separator != nullptr && *text && *separator) {
        splitString(text, pieces, separator);
        // splitString drops a trailing empty rest, so it is put back here: "a;b;" gives "a", "b"
        // and "".
        if (endsWith(separator, text)) pieces.emplace_back();
    }
    // One slot more than there are pieces. The loop below never writes it, so the closing NULL
    // depends on the block arriving zeroed. NULL or empty input gives a list holding just that
    // NULL.
    auto list = reinterpret_cast<char**>(newMemSize((pieces.size() + 1) * sizeof(char*)));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < pieces.size(); ++i) {
        list[i] = newMem(pieces[i].c_str());
        if (list[i] != nullptr) continue;
        // A failed copy gives up the whole list; the pieces copied so far are freed first, as the
        // caller gets no pointer to them.
        for (size_t j = 0; j < i; ++j) std::free(list[j]);
        std::free(list);
        return nullptr;
    }
    return list;
}

bool endsWith(const char* suffix, const char* text) {
    if (suffix == nullptr) return true;
    if (text == nullptr) return false;
    const size_t n = std::strlen(suffix), length = std::strlen(text);
    // The length test comes first, as length - n would wrap around for a suffix longer than the
    // text.
    return length >= n && std::memcmp(text + length - n, suffix, n) == 0;
}

char* getRangeValue(const char* text, unsigned long begin, unsigned long end) {
    if (text == nullptr || end < begin) return nullptr;
    // Not zeroed first: the range and its NUL are written over it.
    char* range = newMemUnfilled(end - begin + 1);
    if (range == nullptr) return nullptr;
    // Stay inside the text even when a caller passes an end beyond it.
    const size_t available = strnlen(text, end);
    // For "hello", 1 to 3 gives "el" and 3 to 9 gives "lo"; a begin at or past the end of the text
    // gives an empty text, not NULL.
    const size_t copied = available > begin ? available - begin : 0;
    if (copied) std::memcpy(range, text + begin, copied);
    range[copied] = '\0';
    return range;
}

std::unique_ptr<char[]> getRangeValue(std::string_view view) {
    // The trailing () zeroes the array, which supplies the final NUL that view.copy does not
    // write.
    std::unique_ptr<char[]> copy(new char[view.size() + 1]());
    view.copy(copy.get(), view.size());
    return copy;
}

char* UpToLow(const char* text) {
    if (KALMORA_NULL_ARGUMENT(text, "input")) return nullptr;
    char* lower = newMem(text);
    if (lower == nullptr) return nullptr;
    for (char* p = lower; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    return lower;
}

// With width 3 and fill '0', "7" becomes "007" and "12345" becomes "345". A width of zero or less
// gives an empty text.
char* PaddingWith(const char* text, int width, char fill) {
    if (KALMORA_NULL_ARGUMENT(text, "MainText")) return nullptr;
    const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    char* padded = newMemSize(w + 1);
    if (padded == nullptr) return nullptr;
    std::memset(padded, fill, w);
    const size_t length = std::strlen(text);
    // A longer text keeps its last width characters.
    if (length >= w)
        std::memcpy(padded, text + length - w, w);
    else
        std::memcpy(padded + w - length, text, length);
    return padded;
}

char* PaddingWith(int value, int width, char fill) {
    // Enough for the longest 32-bit value, "-2147483648", with its NUL.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return PaddingWith(text, width, fill);
}

char* genUUID() {
    static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char random[8];
    // Without randomness there is no session id to hand out, rather than a guessable one.
    if (!getSecureRandom(random, sizeof random)) {
        printfColorErrorLine("genUUID: ", "no random device");
        return nullptr;
    }
    // A byte from 128 on is read as a negative signed char reduced modulo 36 as
    // an unsigned 64-bit number, which comes to (v + 12) modulo 36.
    char id[sizeof random + 5];
    for (size_t i = 0; i < sizeof random; ++i) {
        const unsigned v = random[i];
        // Byte 200 is -56 when signed; (200 + 12) % 36 is 32, the letter W.
        id[i] = alphabet[v < 128 ? v % 36 : (v + 12) % 36];
    }
    // Five bytes, so the NUL is copied along with the suffix.
    std::memcpy(id + sizeof random, "_SID", 5);
    return newMem(id);
}

// Removes the first occurrence only; later ones stay.
void remove_substring(std::string& s, const char* pattern) {
    if (pattern == nullptr) return;
    size_t at = s.find(pattern);
    if (at != std::string::npos) s.erase(at, std::strlen(pattern));
}

namespace {

// The parts of a version text as numbers; false after the error line.
bool versionNumbers(const std::vector<std::string_view>& parts, std::vector<int>& numbers) {
    for (std::string_view part : parts) {
        // A view has no NUL at its end, so strtol needs a copy to stop at the end of the part.
        std::string text(part);
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(text.c_str(), &end, 10);
        // Text after the digits is ignored, so "3b" counts as 3; a part without leading digits is
        // an error.
        if (end == text.c_str()) {
            printfColorErrorLine("invalid version format", "");
            return false;
        }
        if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
            printfColorErrorLine("version out of range", "");
            return false;
        }
        numbers.push_back(static_cast<int>(value));
    }
    return true;
}

}  // namespace

int checkVersion(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return KALMORA_ERR_BAD_ARGUMENT;
    std::string first(a), second(b);
    for (std::string* v : {&first, &second}) {
        remove_substring(*v, " ");
        replaceAll(*v, ",", ".");
    }
    // The parts are views into first and second, so the clean-up above must be finished before
    // splitting.
    const auto partsA = split(first, "."), partsB = split(second, ".");
    // "1.2" and "1.2.0" are unlike formats, not equal versions. Equal part counts also keep the
    // index into numbersB in range below.
    if (partsA.size() != partsB.size()) {
        printfColorErrorLine("both versions have different formats", "");
        return 3;
    }
    std::vector<int> numbersA, numbersB;
    if (!versionNumbers(partsA, numbersA) || !versionNumbers(partsB, numbersB)) return 3;
    for (size_t i = 0; i < numbersA.size(); ++i) {
        // The first differing part decides, compared as a number: 1.10.0 against 1.9.5 gives 1,
        // because 10 is greater than 9.
        if (numbersA[i] != numbersB[i]) return numbersA[i] < numbersB[i] ? -1 : 1;
    }
    return 0;
}
