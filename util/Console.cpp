// Coloured console lines of the utility library; every line is also copied into the file log
// at level 5. Caller texts and values are written as plain characters, never used as formats.
#include "Console.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>

#include "Tool.h"
#include "ToolFile.h"
#include "kvlog.h"

char PrefixName[64];

namespace {

// Serialises the undecorated line and the coloured number; the other members print unlocked.
std::mutex printerLock;

// A report that itself fails (no memory for its line) must not report again.
thread_local bool reporting = false;

constexpr int kColourBold = 15;
constexpr int kColourNormal = 10;
constexpr int kColourWarning = 14;
constexpr int kColourError = 12;

const char* colourSequence(int colour) {
    switch (colour) {
        case 4:
        case 12:
            return "\x1b[31m";
        case 10:
        case 138:
            return "\x1b[32m";
        case 14:
            return "\x1b[33m";
        case 15:
            return "\x1b[1m";
        default:
            return "\x1b[0m";
    }
}

// Decimal text of the integer members' values.
struct Decimal {
    explicit Decimal(int value) { snprintf(text, sizeof text, "%d", value); }
    char text[16];
};

void printLevelLine(const char* level, int colour, const char* text, const char* value, int nested);

// Length of the control character at p: 1 for C0 and DEL, 2 for the UTF-8 form of a C1 one
// (which some terminals obey), 0 for anything else and the end. A tab stays: it ends no line
// and commands no terminal, and the adapters' own lines are indented with it.
size_t controlLength(const char* p) {
    const auto c = static_cast<unsigned char>(p[0]);
    if (c == '\t') return 0;
    if (c < 0x20 || c == 0x7f) return c ? 1 : 0;
    const auto next = static_cast<unsigned char>(p[1]);
    return c == 0xc2 && next >= 0x80 && next <= 0x9f ? 2 : 0;
}

// A line's text on the stack; only a line longer than that goes to the heap. (No buffer kept
// per thread: an adapter library carries this code too, and a thread-local object with a
// destructor would keep every unloaded copy of it mapped until the thread ends.)
class LineText {
  public:
    LineText() { stack_[0] = '\0'; }
    LineText(const LineText&) = delete;
    LineText& operator=(const LineText&) = delete;
    void append(const char* begin, const char* end) {
        const size_t length = static_cast<size_t>(end - begin);
        if (!spilled_ && size_ + length < sizeof stack_) {
            memcpy(stack_ + size_, begin, length);
            stack_[size_ + length] = '\0';
        } else {
            if (!spilled_) heap_.assign(stack_, size_);
            spilled_ = true;
            // Room for a few more pieces after a long one (a request's value may be megabytes,
            // and a doubled copy of it for the colour code behind it is what this saves).
            if (heap_.capacity() < size_ + length)
                heap_.reserve(std::max(2 * heap_.capacity(), size_ + length + (size_ + length) / 8 + 64));
            heap_.append(begin, length);
        }
        size_ += length;
    }
    LineText& operator+=(const char* text) {
        append(text, text + strlen(text));
        return *this;
    }
    LineText& operator+=(char c) {
        append(&c, &c + 1);
        return *this;
    }
    LineText& operator+=(std::initializer_list<char> chars) {
        append(chars.begin(), chars.end());
        return *this;
    }
    const char* c_str() const { return spilled_ ? heap_.c_str() : stack_; }
    size_t size() const { return size_; }

  private:
    char stack_[1024];
    size_t size_ = 0;
    bool spilled_ = false;
    std::string heap_;
};

// Page texts (request names and values, headers) reach these lines: a raw line end or terminal
// escape in them would let a page write whole console and log lines of its own. Control
// characters are appended escaped; other text is appended unchanged.
void appendEscaped(LineText& out, const char* text) {
    if (!text) return;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const char* p = text;;) {
        const char* run = p;
        while (*p && !controlLength(p)) ++p;
        out.append(run, p);
        if (!*p) return;
        const size_t length = controlLength(p);
        if (*p == '\n') {
            out += "\\n";
        } else if (*p == '\r') {
            out += "\\r";
        } else {
            for (size_t i = 0; i < length; ++i) {
                const auto b = static_cast<unsigned char>(p[i]);
                out += {'\\', 'x', kDigits[b >> 4], kDigits[b & 15]};
            }
        }
        p += length;
    }
}

void appendColoured(LineText& out, int colour, const char* text) {
    out += colourSequence(colour);
    if (!text) return;
    out += text;
    out += colourSequence(0);
}

// The console time stamp; the local time is worked out once a second per thread, as every
// line of a request falls in the same second.
void appendStamp(LineText& out) {
    thread_local time_t second = -1;
    thread_local char stamp[64];
    const time_t now = time(nullptr);
    if (now != second) {
        std::tm local{};
        if (localtime_r(&now, &local))
            snprintf(stamp, sizeof stamp, "[%d-%02d-%02d %02d:%02d:%02d]", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        else
            snprintf(stamp, sizeof stamp, "Unknow time");
        second = now;
    }
    appendColoured(out, kColourBold, stamp);
}

// One write call per line: written in pieces, lines of other threads could land inside it.
void writeOut(const LineText& text) {
    fwrite(text.c_str(), 1, text.size(), stdout);
}

void reportLineFailure(int line, int nested) {
    if (reporting) return;
    reporting = true;
    printLevelLine("Error", kColourError, "Memory allocation fail at file: Tool:", Decimal(line).text,
                   nested);
    reporting = false;
}

// Formats "[prefix][level] text" and prints it with the value in the level's colour.
void printLevelLine(const char* level, int colour, const char* text, const char* value, int nested) {
    try {
        LineText lineText;
        lineText += '[';
        lineText.append(PrefixName, PrefixName + strnlen(PrefixName, sizeof PrefixName - 1));
        lineText += "][";
        lineText += level;
        lineText += "] ";
        appendEscaped(lineText, text);
        if (value && *value) {
            // Only a value that holds control characters needs a text of its own.
            const char* p = value;
            while (*p && !controlLength(p)) ++p;
            if (*p) {
                LineText escaped;
                appendEscaped(escaped, value);
                printfColorLine(lineText.c_str(), colour, escaped.c_str(), nested);
                return;
            }
        }
        printfColorLine(lineText.c_str(), colour, value, nested);
    } catch (const std::bad_alloc&) {
        reportLineFailure(__LINE__, nested);
    }
}

}  // namespace

char* formatLog(const char* level, const char* text) {
    if (!level) level = "Undefined";
    if (!text) text = "";
    const size_t prefixLength = strnlen(PrefixName, sizeof PrefixName - 1);
    const size_t size = prefixLength + strlen(level) + strlen(text) + 7;
    // Plain calloc: an allocation report of newMemSize would print a line, which needs this again.
    char* lineText = static_cast<char*>(calloc(size, 1));
    if (!lineText) return nullptr;
    snprintf(lineText, size, "[%.*s][%s] %s", static_cast<int>(prefixLength), PrefixName, level, text);
    return lineText;
}

char* getTime() {
    return getTime("[%d-%02d-%02d %02d:%02d:%02d]");
}

bool checkNoValue(const char* text) {
    return !text || !*text;
}

void printfColor(int colour, const char* text, int nested) {
    if (nested == 0 && text) kvlog(KVLOG_DEBUG, 0, "%s", text);
    LineText out;
    appendColoured(out, colour, text);
    writeOut(out);
}

void printfColor(int colour, const char* text) {
    printfColor(colour, text, 0);
}

void printfColor(int colour, int value) {
    std::lock_guard<std::mutex> hold(printerLock);
    printfColor(colour, Decimal(value).text, 0);
}

void printfColorLine(const char* text, int colour, const char* value, int nested) {
    if (!value) value = "";
    if (nested == 0) kvlog(KVLOG_DEBUG, 0, "%s%s", text ? text : "", value);
    LineText out;
    if (nested == 0) appendStamp(out);
    appendColoured(out, kColourBold, text);
    appendColoured(out, colour, value);
    out += '\n';
    writeOut(out);
    fflush(stdout);
}

void printfColorLine(const char* text, int colour, const char* value) {
    std::lock_guard<std::mutex> hold(printerLock);
    printfColorLine(text, colour, value, 0);
}

void printfColorLine(const char* lineText, const char* value, int nested) {
    printfColorLine(lineText, kColourNormal, value, nested);
}

void printfColorLine(const char* lineText, int value, int nested) {
    printfColorLine(lineText, kColourNormal, Decimal(value).text, nested);
}

void printfColorLine(const char* text, const char* value) {
    printLevelLine("Normal", kColourNormal, text, value, 0);
}

void printfColorLine(const char* text, int value) {
    printLevelLine("Normal", kColourNormal, text, Decimal(value).text, 0);
}

void printfColorWarningLine(const char* lineText, const char* value, int nested) {
    printfColorLine(lineText, kColourWarning, value, nested);
}

void printfColorWarningLine(const char* lineText, int value, int nested) {
    printfColorLine(lineText, kColourWarning, Decimal(value).text, nested);
}

void printfColorWarningLine(const char* text, const char* value) {
    printLevelLine("Warning", kColourWarning, text, value, 0);
}

void printfColorWarningLine(const char* text, int value) {
    printLevelLine("Warning", kColourWarning, text, Decimal(value).text, 0);
}

void printfColorErrorLine(const char* lineText, const char* value, int nested) {
    printfColorLine(lineText, kColourError, value, nested);
}

void printfColorErrorLine(const char* lineText, int value, int nested) {
    printfColorLine(lineText, kColourError, Decimal(value).text, nested);
}

void printfColorErrorLine(const char* text, const char* value) {
    printLevelLine("Error", kColourError, text, value, 0);
}

void printfColorErrorLine(const char* text, int value) {
    printLevelLine("Error", kColourError, text, Decimal(value).text, 0);
}

void showNormalState(const char* text, bool state, const char* onText, const char* offText) {
    printfColorLine(text, state ? onText : offText);
}

void showWarningState(const char* text, bool ok, const char* okText, const char* failText) {
    if (ok) {
        printfColorLine(text, okText);
    } else {
        printfColorWarningLine(text, failText);
    }
}

void showErrorState(const char* text, bool ok, const char* okText, const char* failText) {
    if (ok) {
        printfColorLine(text, okText);
    } else {
        printfColorErrorLine(text, failText);
    }
}

void showErrorState(const char* text, bool ok, int okValue, int failValue) {
    if (ok) {
        printfColorLine(text, okValue);
    } else {
        printfColorErrorLine(text, failValue);
    }
}

void printfWarning(const char* text, bool state, const char* value) {
    if (state) printfColorWarningLine(text, value);
}

void reportToolNullArgument(const char* name, int line) {
    char text[160];
    snprintf(text, sizeof text, "Parameter %s is null at  Tool:", name ? name : "");
    printfColorErrorLine(text, line);
}

void reportToolAllocFailure(int line) {
    // The report needs memory itself; under exhaustion it must not come back here for ever.
    if (reporting) return;
    reporting = true;
    printfColorErrorLine("Memory allocation fail at file: Tool:", line);
    reporting = false;
}

void reportNullArgument(const char* name, const char* source, int line) {
    char message[200];
    snprintf(message, sizeof message, "Parameter %s is null at %s %d", name ? name : "", source ? source : "",
             line);
    printfColorWarningLine(message, "");
}

void reportAllocFailure(const char* source, int line) {
    if (reporting) return;
    reporting = true;
    printfColorErrorLine("Memory allocate fail at file: ", source);
    printfColorErrorLine("Memory allocate fail at line: ", line);
    reporting = false;
}
