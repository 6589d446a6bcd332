// Where a PKCS#11 module or the bank-login library may be loaded from: the host program's
// own folder, never the system's library search, a session copy's folder or the shared /tmp.
#pragma once

#include <string>

// The file to load for a requested library: a bare name lies in the host program's folder;
// an absolute path is taken when its folder, resolved, is that folder or lies below it (the
// file itself may be a link the installer put there). Empty, with a log line, for anything
// else: a relative path, a folder elsewhere, or a host whose folder cannot be told.
std::string kvp11ModuleFile(const char* requested);
