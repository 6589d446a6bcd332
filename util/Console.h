// Coloured console lines: time stamp, prefix, level word, text and value; each line is
// also handed to the copy sink (the file log, at level 5). Caller texts are printed, never
// used as formats.
// Values are escaped (no line end or terminal command of a page's text reaches the console),
// and a value longer than ConsoleValueShown bytes is shown by its start and its length.
// A process whose standard output is the null device and that has no copy sink makes no lines.
#pragma once

#include <cstddef>
#include <string>

// Bytes of a value a line shows: a request's value of many megabytes would hold the request
// up for seconds while it is printed.
constexpr size_t ConsoleValueShown = 4096;

// The colours a caller passes; any other number prints without a colour.
constexpr int ConsoleReset = 0;
constexpr int ConsoleRed = 4;  // red, like the error lines' values
constexpr int ConsoleNormal = 10;
constexpr int ConsoleError = 12;
constexpr int ConsoleWarning = 14;
constexpr int ConsoleBold = 15;
constexpr int ConsoleResult = 138;  // green, like the normal lines' values: an adapter's result

// True when no line is made (the null console, no copy sink): a caller may then skip the
// work that only prepares its lines.
bool consoleLinesGoNowhere();

// A page's text as a line would show it as a value (escaped, cut when long), for the places
// that must put such text in a line's own label, like a request's member names.
std::string consoleShown(const char* text);

// Console prefix of this library copy; filled by setLog, at most 63 characters.
extern char PrefixName[64];

// Receives the copy of every line printed at nested 0: its text and its value as the line
// shows them (escaped and cut), without time stamp or colours. The file log registers itself
// when it is configured, so the console needs no log of its own; none is set before that.
// While a batch is open on the thread the sink may keep its lines in the batch's copy share
// (consoleBatchCopy); flush then writes that share, after the batch's console lines.
struct ConsoleBatchCopy {
    std::string target;  // where the text goes (the log's file name)
    std::string text;
};
using ConsoleCopySink = void (*)(const char* text, size_t textLength, const char* value, size_t valueLength);
using ConsoleCopyFlush = void (*)(ConsoleBatchCopy& copy);
void setConsoleCopySink(ConsoleCopySink sink, ConsoleCopyFlush flush);

// The lines one thread prints while a batch is open on it leave together when it closes: the
// console's in one write, the sink's in one more (a request's lines cost one system call each
// way, and no other thread's line lands between them). A batch opened while one is open on the
// thread joins that one. Lines printed by another copy of this library (an adapter) or by
// another thread cannot join: whoever hands over to them writes the batch first
// (flushConsoleBatch), so every line still leaves in the order it was printed.
class ConsoleBatch {
  public:
    ConsoleBatch();
    ~ConsoleBatch() { close(); }
    ConsoleBatch(const ConsoleBatch&) = delete;
    ConsoleBatch& operator=(const ConsoleBatch&) = delete;
    // Writes what is held; later lines of the thread are written as they come.
    void close();

  private:
    friend struct ConsoleBatchAccess;  // the printers, in Console.cpp
    void flush();
    bool open_ = false;  // false when it joined another or was closed
    std::string console_;
    ConsoleBatchCopy copy_;
};
// Writes what the thread's open batch holds; the batch stays open. Nothing without one.
void flushConsoleBatch();
// The copy share of the thread's open batch, or null when none is open.
ConsoleBatchCopy* consoleBatchCopy();

// Normal lines (value in green).
void printfColorLine(const char* text, const char* value);
void printfColorLine(const char* text, int value);
void printfColorLine(const char* lineText, const char* value, int nested);
void printfColorLine(const char* lineText, int value, int nested);
// Undecorated line (no prefix, no level word; the text as it stands), printed under the printer lock.
void printfColorLine(const char* text, int colour, const char* value);
// Printing core: time stamp and log copy only when nested is 0.
void printfColorLine(const char* text, int colour, const char* value, int nested);

// A hidden value of the given length: a normal line, or an undecorated one in the colour,
// with a '*' per byte.
void printfColorMaskedLine(const char* text, size_t length);
void printfColorMaskedLine(const char* text, int colour, size_t length);

// Warning lines (value in yellow).
void printfColorWarningLine(const char* text, const char* value);
void printfColorWarningLine(const char* text, int value);
void printfColorWarningLine(const char* lineText, const char* value, int nested);
void printfColorWarningLine(const char* lineText, int value, int nested);

// Error lines (value in red).
void printfColorErrorLine(const char* text, const char* value);
void printfColorErrorLine(const char* text, int value);
void printfColorErrorLine(const char* lineText, const char* value, int nested);
void printfColorErrorLine(const char* lineText, int value, int nested);

// Coloured text without a line end.
void printfColor(int colour, const char* text);
void printfColor(int colour, const char* text, int nested);
void printfColor(int colour, int value);

void showNormalState(const char* text, bool state, const char* onText, const char* offText);
void showWarningState(const char* text, bool ok, const char* okText, const char* failText);
void showErrorState(const char* text, bool ok, const char* okText, const char* failText);
void showErrorState(const char* text, bool ok, int okValue, int failValue);
void printfWarning(const char* text, bool state, const char* value);

// Heap text "[prefix][level] text"; the caller frees it.
char* formatLog(const char* level, const char* text);
bool checkNoValue(const char* text);

// The library's two reporting styles for a null argument and a failed allocation.
// Tool style: error line "Parameter <name> is null at  Tool:" / "Memory allocation fail at file: Tool:"
// with the source line as value.
// The reports are cold: the compiler keeps their calls out of the checked code's hot path.
[[gnu::cold]] void reportToolNullArgument(const char* name, int line);
[[gnu::cold]] void reportToolAllocFailure(int line);
// Other sources: warning line "Parameter <name> is null at <source> <line>", and the two error lines
// "Memory allocate fail at file: " <source> / "Memory allocate fail at line: " <line>.
[[gnu::cold]] void reportNullArgument(const char* name, const char* source, int line);
[[gnu::cold]] void reportAllocFailure(const char* source, int line);

// The Tool sources report in the Tool style: their kSource is this tag instead of a name.
struct KalmoraToolSource {};
inline void reportNullArgument(const char* name, KalmoraToolSource, int line) {
    reportToolNullArgument(name, line);
}
inline void reportAllocFailure(KalmoraToolSource, int line) {
    reportToolAllocFailure(line);
}

// The checks every source uses, so no call site spells out its source and line (the way
// crypto's KVX_HANDLE_CHECK works). Each file names its console source in kSource; both are
// true, after the report, when value is null or false:
//   if (KALMORA_NULL_ARGUMENT(map, "inputKalmoraJson")) return nullptr;
//   if (KALMORA_ALLOC_FAILED(copy)) return nullptr;
#define KALMORA_NULL_ARGUMENT(value, name) kalmoraNullArgumentAt(!(value), (name), kSource, __LINE__)
#define KALMORA_ALLOC_FAILED(value) kalmoraAllocFailedAt(!(value), kSource, __LINE__)

template <class Source>
bool kalmoraNullArgumentAt(bool missing, const char* name, Source source, int line) {
    if (missing) reportNullArgument(name, source, line);
    return missing;
}
template <class Source>
bool kalmoraAllocFailedAt(bool failed, Source source, int line) {
    if (failed) reportAllocFailure(source, line);
    return failed;
}
