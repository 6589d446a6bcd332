// Coloured console lines of the utility library; every line is also handed to the copy sink
// (see Console.h). Caller texts and values are written as plain characters, never used as formats.
#include "Console.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

char PrefixName[64];

// The batch open on this thread (a plain pointer: see LineText for why no buffer is kept per
// thread), and its buffers for the printers.
struct ConsoleBatchAccess {
    static thread_local ConsoleBatch* open;
    static std::string* console() { return open ? &open->console_ : nullptr; }
    static ConsoleBatchCopy* copy() { return open ? &open->copy_ : nullptr; }
    static void flush() {
        if (open) open->flush();
    }
    // A request's lines come to about 1 KB: room taken once, with its first line, not grown
    // line by line (and not at all for a batch of no lines).
    static void hold(std::string& held, const char* text, size_t length) {
        if (held.empty()) held.reserve(std::max<size_t>(2048, length));
        held.append(text, length);
    }
};
thread_local ConsoleBatch* ConsoleBatchAccess::open = nullptr;

namespace {

// Serialises the undecorated line and the coloured number; the other members print unlocked.
std::mutex printerLock;

std::atomic<ConsoleCopySink> copySink{nullptr};
std::atomic<ConsoleCopyFlush> copyFlush{nullptr};

void copyLine(const char* text, size_t textLength, const char* value, size_t valueLength) {
    if (const ConsoleCopySink sink = copySink.load(std::memory_order_acquire))
        sink(text, textLength, value, valueLength);
}

}  // namespace

// As the monitor starts the daemon, its console is the null device: a line made for it goes
// nowhere, and the request path spent more on making its lines than on anything else of its
// own. Such lines are then not made, unless the file log takes a copy (a sink is set); where
// the console is read (a terminal, a file, a pipe) every line is made as before. Judged once,
// from what the standard output is when the first line comes.
bool consoleLinesGoNowhere() {
    static const bool nullConsole = [] {
        struct stat console {};
        struct stat null {};
        return fstat(STDOUT_FILENO, &console) == 0 && S_ISCHR(console.st_mode) &&
               stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && console.st_rdev == null.st_rdev;
    }();
    return nullConsole && !copySink.load(std::memory_order_acquire);
}

namespace {

// A report that itself fails (no memory for its line) must not report again.
thread_local bool reporting = false;

const char* colourSequence(int colour) {
    switch (colour) {
        case ConsoleRed:
        case ConsoleError:
            return "\x1b[31m";
        case ConsoleNormal:
        case ConsoleResult:
            return "\x1b[32m";
        case ConsoleWarning:
            return "\x1b[33m";
        case ConsoleBold:
            return "\x1b[1m";
        default:
            return "\x1b[0m";
    }
}

// Decimal text of the integer members' values.
struct Decimal {
    explicit Decimal(int value) { *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0'; }
    char text[16];
};

// The value piece of a line: a text, or the length of a hidden one.
struct LineValue {
    LineValue(const char* text) : text(text ? text : "") {}  // implicit: nearly every line passes a text
    static LineValue masked(size_t length) {
        LineValue value(nullptr);
        value.hidden = true;
        value.length = length;
        return value;
    }
    const char* text;
    bool hidden = false;
    size_t length = 0;
};

void writeLevelLine(const char* level, int colour, const char* text, const LineValue& value, int nested);

// Checked before anything of the line is made: where lines go nowhere, a printer costs the check.
inline void printLevelLine(const char* level, int colour, const char* text, const LineValue& value,
                           int nested) {
    if (!consoleLinesGoNowhere()) writeLevelLine(level, colour, text, value, nested);
}

// Length of the control character at p (before end): 1 for C0 and DEL, 2 for the UTF-8 form
// of a C1 one (which some terminals obey), 0 for anything else. A tab stays: it ends no line
// and commands no terminal, and the adapters' own lines are indented with it.
size_t controlLength(const char* p, const char* end) {
    const auto c = static_cast<unsigned char>(p[0]);
    if (c == '\t') return 0;
    if (c < 0x20 || c == 0x7f) return 1;
    if (c != 0xc2 || p + 1 == end) return 0;
    const auto next = static_cast<unsigned char>(p[1]);
    return next >= 0x80 && next <= 0x9f ? 2 : 0;
}

// The first byte at or after p that may start a control character, or end: plain text is
// skipped without looking further.
const char* nextSuspect(const char* p, const char* end) {
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == 0xc2) return p;
    }
    return end;
}

// A line's text on the stack; only a line longer than that goes to the heap. (No buffer kept
// per thread: an adapter library carries this code too, and a thread-local object with a
// destructor would keep every unloaded copy of it mapped until the thread ends.) A failed
// allocation leaves the text short and failed() true; the line is then not printed.
class LineText {
  public:
    LineText() = default;
    ~LineText() {
        if (data_ != stack_) free(data_);
    }
    LineText(const LineText&) = delete;
    LineText& operator=(const LineText&) = delete;
    void append(const char* text, size_t length) {
        if (length > capacity_ - size_ && !grow(length)) return;
        memcpy(data_ + size_, text, length);
        size_ += length;
    }
    void append(const char* text) { append(text, strlen(text)); }
    void append(char c) { append(&c, 1); }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    bool failed() const { return failed_; }

  private:
    bool grow(size_t more) {
        if (failed_) return false;
        // Room for a few more pieces after a long one (a request's value may be megabytes, and
        // a doubled copy of it for the colour code behind it is what this saves).
        const size_t need = size_ + more;
        const size_t capacity = std::max(2 * capacity_, need + need / 8 + 64);
        char* bigger = static_cast<char*>(data_ == stack_ ? malloc(capacity) : realloc(data_, capacity));
        if (!bigger) {
            failed_ = true;
            return false;
        }
        if (data_ == stack_) memcpy(bigger, stack_, size_);
        data_ = bigger;
        capacity_ = capacity;
        return true;
    }
    char stack_[1024];
    char* data_ = stack_;
    size_t size_ = 0;
    size_t capacity_ = sizeof stack_;
    bool failed_ = false;
};

// Page texts (request names and values, headers, adapter answers) reach these lines: a raw
// line end or terminal escape in them would let a page write whole console and log lines of
// its own. Control characters are appended escaped; other text is appended unchanged.
void appendEscaped(LineText& out, const char* text, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const char* const end = text + length;
    for (const char* p = text;;) {
        const char* run = p;
        while ((p = nextSuspect(p, end)) != end && !controlLength(p, end)) ++p;
        out.append(run, static_cast<size_t>(p - run));
        if (p == end) return;
        const size_t control = controlLength(p, end);
        if (*p == '\n') {
            out.append("\\n", 2);
        } else if (*p == '\r') {
            out.append("\\r", 2);
        } else {
            for (size_t i = 0; i < control; ++i) {
                const auto b = static_cast<unsigned char>(p[i]);
                const char hex[] = {'\\', 'x', kDigits[b >> 4], kDigits[b & 15]};
                out.append(hex, sizeof hex);
            }
        }
        p += control;
    }
}

void appendEscaped(LineText& out, const char* text) {
    if (text) appendEscaped(out, text, strlen(text));
}

// What a line shows of a value longer than ConsoleValueShown: its start and its length.
void appendCutMark(LineText& out, size_t length) {
    char mark[48];
    const int n = snprintf(mark, sizeof mark, "... (%zu bytes)", length);
    out.append(mark, static_cast<size_t>(n));
}

// A value as a line shows it: escaped, and cut behind its first ConsoleValueShown bytes (at a
// character's start, so no UTF-8 sequence is split) when it is longer.
void appendValue(LineText& out, const char* value) {
    const size_t length = strlen(value);
    if (length <= ConsoleValueShown) return appendEscaped(out, value, length);
    size_t shown = ConsoleValueShown;
    while (shown > 0 && (static_cast<unsigned char>(value[shown]) & 0xc0) == 0x80) --shown;
    appendEscaped(out, value, shown);
    appendCutMark(out, length);
}

// A hidden value: one '*' per byte, cut like any other value.
void appendMasked(LineText& out, size_t length) {
    const size_t shown = std::min(length, ConsoleValueShown);
    for (size_t done = 0; done < shown;) {
        static constexpr char kStars[] = "****************************************************************";
        const size_t piece = std::min(shown - done, sizeof kStars - 1);
        out.append(kStars, piece);
        done += piece;
    }
    if (length > shown) appendCutMark(out, length);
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
    out.append(colourSequence(ConsoleBold));
    out.append(stamp);
    out.append(colourSequence(ConsoleReset));
}

// One write call per line (or batch), made before the printing call returns: written in
// pieces, lines of other threads could land inside it. Text still in the stdio buffer (a
// coloured piece without a line end, a library message) goes first, in the same call;
// otherwise the text is written as it stands, without a copy into that buffer.
void writeLines(const char* text, size_t length) {
    flockfile(stdout);
    if (__fpending(stdout) != 0) {
        fwrite_unlocked(text, 1, length, stdout);
        fflush_unlocked(stdout);
    } else {
        const int fd = fileno_unlocked(stdout);
        for (size_t done = 0; done < length;) {
            const ssize_t n = write(fd, text + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    funlockfile(stdout);
}

// A line kept by the thread's open batch, or written at once without one.
void holdOrWrite(const char* text, size_t length) {
    if (std::string* held = ConsoleBatchAccess::console())
        ConsoleBatchAccess::hold(*held, text, length);
    else
        writeLines(text, length);
}

void reportLineFailure(int line, int nested) {
    if (reporting) return;
    reporting = true;
    printLevelLine("Error", ConsoleError, "Memory allocation fail at file: Tool:", Decimal(line).text,
                   nested);
    reporting = false;
}

// Formats a whole line in one buffer and prints it: the time stamp (only when nested is 0),
// the text in bold, the value in the colour, the line end. A level line's text is
// "[prefix][level] text", escaped; an undecorated line's text (the caller's own label) stands
// as it is. Every value is escaped and cut when long. Only a line at nested 0 is copied to the
// sink, as text and value.
void writeLevelLine(const char* level, int colour, const char* text, const LineValue& value, int nested) {
    LineText out;
    if (nested == 0) appendStamp(out);
    out.append(colourSequence(ConsoleBold));
    const size_t textStart = out.size();
    if (level) {
        out.append('[');
        out.append(PrefixName, strnlen(PrefixName, sizeof PrefixName - 1));
        out.append("][", 2);
        out.append(level);
        out.append("] ", 2);
        appendEscaped(out, text);
    } else if (text) {
        out.append(text);
    }
    const size_t textEnd = out.size();
    if (level || text) out.append(colourSequence(ConsoleReset));
    out.append(colourSequence(colour));
    const size_t valueStart = out.size();
    if (value.hidden)
        appendMasked(out, value.length);
    else
        appendValue(out, value.text);
    const size_t valueEnd = out.size();
    out.append(colourSequence(ConsoleReset));
    out.append('\n');
    if (out.failed()) return reportLineFailure(__LINE__, nested);
    if (nested == 0)
        copyLine(out.data() + textStart, textEnd - textStart, out.data() + valueStart, valueEnd - valueStart);
    holdOrWrite(out.data(), out.size());
}

}  // namespace

ConsoleBatch::ConsoleBatch() {
    if (ConsoleBatchAccess::open) return;
    open_ = true;
    ConsoleBatchAccess::open = this;
}

void ConsoleBatch::flush() {
    if (!console_.empty()) writeLines(console_.data(), console_.size());
    console_.clear();
    if (!copy_.text.empty())
        if (const ConsoleCopyFlush write = copyFlush.load(std::memory_order_acquire)) write(copy_);
    copy_.text.clear();
}

void ConsoleBatch::close() {
    if (!open_) return;
    flush();
    open_ = false;
    ConsoleBatchAccess::open = nullptr;
}

void flushConsoleBatch() {
    ConsoleBatchAccess::flush();
}

ConsoleBatchCopy* consoleBatchCopy() {
    return ConsoleBatchAccess::copy();
}

std::string consoleShown(const char* text) {
    LineText out;
    if (text) appendValue(out, text);
    return out.failed() ? std::string() : std::string(out.data(), out.size());
}

void setConsoleCopySink(ConsoleCopySink sink, ConsoleCopyFlush flush) {
    copyFlush.store(flush, std::memory_order_release);
    copySink.store(sink, std::memory_order_release);
}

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

bool checkNoValue(const char* text) {
    return !text || !*text;
}

void printfColor(int colour, const char* text, int nested) {
    if (consoleLinesGoNowhere()) return;
    if (nested == 0 && text) copyLine(text, strlen(text), "", 0);
    LineText out;
    out.append(colourSequence(colour));
    if (text) {
        out.append(text);
        out.append(colourSequence(ConsoleReset));
    }
    if (out.failed()) return;
    // Left in the stdio buffer, the next line takes it along in its write.
    if (std::string* held = ConsoleBatchAccess::console())
        ConsoleBatchAccess::hold(*held, out.data(), out.size());
    else
        fwrite(out.data(), 1, out.size(), stdout);
}

void printfColor(int colour, const char* text) {
    printfColor(colour, text, 0);
}

void printfColor(int colour, int value) {
    std::lock_guard<std::mutex> hold(printerLock);
    printfColor(colour, Decimal(value).text, 0);
}

void printfColorLine(const char* text, int colour, const char* value, int nested) {
    printLevelLine(nullptr, colour, text, value, nested);
}

void printfColorLine(const char* text, int colour, const char* value) {
    std::lock_guard<std::mutex> hold(printerLock);
    printfColorLine(text, colour, value, 0);
}

void printfColorMaskedLine(const char* text, size_t length) {
    printLevelLine("Normal", ConsoleNormal, text, LineValue::masked(length), 0);
}

void printfColorMaskedLine(const char* text, int colour, size_t length) {
    std::lock_guard<std::mutex> hold(printerLock);
    printLevelLine(nullptr, colour, text, LineValue::masked(length), 0);
}

void printfColorLine(const char* lineText, const char* value, int nested) {
    printfColorLine(lineText, ConsoleNormal, value, nested);
}

void printfColorLine(const char* lineText, int value, int nested) {
    printfColorLine(lineText, ConsoleNormal, Decimal(value).text, nested);
}

void printfColorLine(const char* text, const char* value) {
    printLevelLine("Normal", ConsoleNormal, text, value, 0);
}

void printfColorLine(const char* text, int value) {
    printLevelLine("Normal", ConsoleNormal, text, Decimal(value).text, 0);
}

void printfColorWarningLine(const char* lineText, const char* value, int nested) {
    printfColorLine(lineText, ConsoleWarning, value, nested);
}

void printfColorWarningLine(const char* lineText, int value, int nested) {
    printfColorLine(lineText, ConsoleWarning, Decimal(value).text, nested);
}

void printfColorWarningLine(const char* text, const char* value) {
    printLevelLine("Warning", ConsoleWarning, text, value, 0);
}

void printfColorWarningLine(const char* text, int value) {
    printLevelLine("Warning", ConsoleWarning, text, Decimal(value).text, 0);
}

void printfColorErrorLine(const char* lineText, const char* value, int nested) {
    printfColorLine(lineText, ConsoleError, value, nested);
}

void printfColorErrorLine(const char* lineText, int value, int nested) {
    printfColorLine(lineText, ConsoleError, Decimal(value).text, nested);
}

void printfColorErrorLine(const char* text, const char* value) {
    printLevelLine("Error", ConsoleError, text, value, 0);
}

void printfColorErrorLine(const char* text, int value) {
    printLevelLine("Error", ConsoleError, text, Decimal(value).text, 0);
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
