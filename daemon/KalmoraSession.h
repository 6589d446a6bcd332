// Page sessions: the table of 32 slots, the allowed-adapter tables and the request processor
// that opens, serves and releases sessions (each on an adapter instance, AdapterInstance.h).
#pragma once

#include <cstddef>

#include "Json.h"

constexpr const char* KalmoraServerVersion = "1.3.23.1214";

void KalmoraSession_Init(const char* copyPath, const char* executePath);
// Deletes the copies that an earlier run left behind (it crashed or was killed): files of our
// own copy naming that no session holds, and only while the folder is private. Called once the
// listeners run, so a second daemon that cannot take the ports leaves the first one's alone.
void KalmoraSession_removeStaleCopies();
// Reply map owned by the caller, or null for a null argument or when memory is short.
// Safe to call from every listener thread and the main thread at once.
KalmoraJsonMap* KalmoraSession_Process(KalmoraJsonMap* request, const char* origin);
void KalmoraSession_Final();
void KalmoraReleaseSession(int index);
int KalmoraSession_freeSession(int index);

// Path-id table: overwrites both 64-character buffers when a row matches; true then.
bool KalmoraSession_searchPathTable(const char* pathId, char* libDir, char* comName);
// Allowed (folder, adapter) pairs, compared ignoring case.
bool KalmoraSession_isInPathTable(const char* libDir, const char* comName);

void sanitize_file_name(char* buffer, size_t size);
size_t SafeStrlen(const char* text);
