// Launcher of the dialog programs and the split of their reply line
// "code[,field[,field...]]", the last line a program writes to its standard output.
#pragma once

#include <stddef.h>

#include <string>

#include "AdapterExport.h"

// Runs program (a path, no shell, no PATH search) with the NULL-terminated argument list and
// waits for it. 0 with a heap copy of the last output line (at most 254 characters, its last
// piece when longer; newline kept), else 5902: not started or printed nothing.
extern "C" KALMORA_ADAPTER_EXPORT int KvConnectUIExec(const char* program, const char* const* arguments,
                                                      char** reply);

// Runs program like KvConnectUIExec and keeps the last piece of at most pieceChars characters
// of its output; false when it could not be started.
bool KvRunUIProgram(const char* program, const char* const* arguments, size_t pieceChars, std::string& last);

// The reply's code: its leading decimal number; 5005 when that reads 0 but the line does
// not begin with "0" (or the line is null).
int KvUIReplyCode(const char* line);
// Heap copy of field number n (1 = the first after the code), up to the next comma or the
// line end; null when the line has fewer fields.
char* KvUIReplyField(const char* line, int n);
