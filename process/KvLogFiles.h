/* The log's files for the whole process. Each library copy (the daemon, every adapter copy)
 * reads its own log settings when it starts, so no copy knows what the others log to; each
 * notes its files here, in libKalmoraProcess.so, and the page-file guard asks here. */
#pragma once

#include <sys/stat.h>

#include "KalmoraExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A copy switched its log on with this file name (a relative one names a file in the working
 * folder). Names are kept for the process's life: a file keeps its lines after the log is off. */
KALMORA_EXPORT void kvLogFilesConfigured(const char* name);
/* A line of the log configured as name goes to this open file. */
KALMORA_EXPORT void kvLogFilesOpened(const char* name, int fd);
/* 1 when resolved (an absolute path without links) names one of the log's files: a configured
 * name, or one with a date and a counter put before its extension, in the same folder; or,
 * given st, when it is the same file (device and inode) as one the log has written to. */
KALMORA_EXPORT int kvLogFilesHolds(const char* resolved, const struct stat* st);

#ifdef __cplusplus
}
#endif
