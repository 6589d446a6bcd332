// Path of the running executable, asked of the system into the caller's buffer.
#pragma once

#include <cstddef>
#include <string>

// 0 and the NUL-terminated path in buffer; -1 when it does not fit (or cannot be
// read, with *length 0); *length is set to the path's length when known.
int kalmoraExecutablePath(char* buffer, size_t size, size_t* length);

// The folder of the running executable, as the system resolved it (no links, "." or ".."):
// the install folder that libraries and programs are loaded from. Empty when unknown.
std::string kalmoraExecutableFolder();
