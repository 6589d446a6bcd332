// Coloured console lines: time stamp, prefix, level word, text and value; each line is
// also copied into the file log at level 5. Caller texts are printed, never used as formats.
#pragma once

// Console prefix of this library copy; filled by setLog, at most 63 characters.
extern char PrefixName[64];

// Normal lines (value in green).
void printfColorLine(const char* text, const char* value);
void printfColorLine(const char* text, int value);
void printfColorLine(const char* lineText, const char* value, int nested);
void printfColorLine(const char* lineText, int value, int nested);
// Undecorated line (no prefix, no level word), printed under the printer lock.
void printfColorLine(const char* text, int colour, const char* value);
// Printing core: time stamp and log copy only when nested is 0.
void printfColorLine(const char* text, int colour, const char* value, int nested);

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
// Heap text of the local time "[YYYY-MM-DD hh:mm:ss]"; the caller frees it.
char* getTime();
bool checkNoValue(const char* text);

// The library's two reporting styles for a null argument and a failed allocation.
// Tool style: error line "Parameter <name> is null at  Tool:" / "Memory allocation fail at file: Tool:"
// with the source line as value.
void reportToolNullArgument(const char* name, int line);
void reportToolAllocFailure(int line);
// Other sources: warning line "Parameter <name> is null at <source> <line>", and the two error lines
// "Memory allocate fail at file: " <source> / "Memory allocate fail at line: " <line>.
void reportNullArgument(const char* name, const char* source, int line);
void reportAllocFailure(const char* source, int line);
