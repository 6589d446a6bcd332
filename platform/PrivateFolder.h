// Whether a folder under the shared /tmp can be trusted: only its owner could have put
// anything (libraries, log settings) into it.
#pragma once

#include <string>

// True for a real folder (not a link) owned by the effective user that neither group nor
// others may write to; false with the reason in why otherwise (also when it is missing).
bool isPrivateFolder(const char* path, std::string& why);
