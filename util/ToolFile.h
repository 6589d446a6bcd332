// Files, paths, processes and time of the utility library: whole-file reads
// and writes, the program's folders, lock files, process lookup, clock texts.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

// 0 after appending the file's text without carriage returns; -1 when it
// cannot be opened.
int KalmoraReadFile(const char* path, std::string& out);
std::optional<std::string> KalmoraParseCert(const std::filesystem::path& path);
char* readFile(const char* path, const char* mode);
bool writeFile(const char* path, const char* text, const char* mode);
// Fails when the target exists.
bool Kalmora_CopyFile(const char* from, const char* to);
bool deleteFile(const char* path);
// Creates every folder that leads to path; the last element is left alone.
bool createHoldPath(const char* path);
bool isFileExist(const char* path);
bool isDirectoryExists(const char* path);

// Owned folder of the running executable, or NULL.
char* getExecutePath();
// Owned "/tmp/<name>" ("/tmp" for NULL); also remembered for getMutexLock.
char* getCopyPath(const char* name);

// Lock file "<last getCopyPath>/<name>.lock"; NULL when it is held elsewhere.
FILE* getMutexLock(const char* name, int retryMilliseconds);
void releaseMutexLock(FILE* handle);

// Runs a command line composed by our own code through the shell.
int _hideCommand(const char* commandLine, bool unused, unsigned long background);
int hideWaitCommand(const char* commandLine, bool unused, unsigned long background);
void hideNOWaitCommand(const char* commandLine);
bool isProcessRunning(const char* processName);
bool CP_FreeLibrary(void* handle);

// Owned lower-case hexadecimal SHA-256 of the file, or NULL.
char* getFileHash(const char* path, int unused);

// Owned local time text: format filled with year, month, day, hour, minute,
// second (64-byte block); "Unknow time" when the clock is unavailable.
char* getTime(const char* format);
// The same as "[YYYY-MM-DD hh:mm:ss]".
char* getTime();
long getTimeValue();
char* getTimeValueStr();
// Owned date such as "Jan  5 2026", or NULL.
char* getDate();

void showParamterFromBrowser(const char* jsonText);

// Interruptible sleep of the daemon's loops; returns at once after cv_finalize.
void cv_sleep(std::chrono::milliseconds duration);
void cv_finalize();
bool hasFinalized();
