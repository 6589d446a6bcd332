/* File log: printf-formatted lines with time stamp, level word and process and
 * thread numbers, configured by /tmp/<name>/<name>.ini; off without that file. */
#pragma once

#include <stdarg.h>

#define KVLOG_FATAL 1
#define KVLOG_ERROR 2
#define KVLOG_WARN 3
#define KVLOG_INFO 4
#define KVLOG_DEBUG 5

#ifdef __cplusplus
extern "C" {
#endif

int kvlog(int level, int tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
int kvvlog(int level, int tag, const char* format, va_list args);
/* 0 when the log is on, -1 when already configured, else the INI read code. */
int kvlog_init(char* section, char* iniPath);
/* Level 0 turns the log off; a file name and a level switch it on. */
int kvlog_initialize(const void* fileName, int level);
int kvlog_setlevel(int level);
unsigned long kvlog_time(void);
int kvlog_dump(int level, const char* file, unsigned line, const char* function, const char* label,
               const unsigned char* data, unsigned long length);
/* Current log file name (date and size counter inserted) and a line's time text. */
void getEnv(char* path, int pathSize, char* timeText, int timeSize);
unsigned long GetMilliseconds(void);
unsigned long GetCurrentProcessId(void);
unsigned long GetCurrentThreadId(void);
void CreateLock(void);
void Lock(void);
void Unlock(void);

#ifdef __cplusplus
}
#endif

#ifdef __FILE_NAME__
#define KVLOG_SOURCE __FILE_NAME__
#else
#define KVLOG_SOURCE __FILE__
#endif

/* Every "source line function" log line comes from these, so no call site
 * spells the prefix out. */
#define KVLOG_AT(level, format, ...) \
    kvlog((level), 0, "%s %d %s " format, KVLOG_SOURCE, __LINE__, __func__, ##__VA_ARGS__)
#define KVLOG_D(format, ...) KVLOG_AT(KVLOG_DEBUG, format, ##__VA_ARGS__)
#define KVLOG_E(format, ...) KVLOG_AT(KVLOG_ERROR, format, ##__VA_ARGS__)
#define KVLOG_DUMP(level, label, data, length) \
    kvlog_dump((level), KVLOG_SOURCE, __LINE__, __func__, (label), (data), (length))

#ifdef __cplusplus
/* Switches the console prefix and the file log on; true when the log is on. */
bool setLog(const char* logName, const char* prefix);
bool setLog(const char* logName, const char* prefix, const char* unused);
long noLog();
/* Owned INI path "/tmp/<logName>/<logName>.ini". */
char* getAvailablePath(const char* logName, const char* unused);
#endif
