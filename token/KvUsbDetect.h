/* Whether a known USB card reader or token is attached, by vendor and product id from the
 * built-in table or a caller's one; results in KvSCResult.h. */
#pragma once

#include <stdint.h>

#include "KalmoraExport.h"
#include "KvSCResult.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tagUSBInfo {
    char name[256];
    uint32_t vid;
    uint32_t pid;
} tagUSBInfo;

enum { KVSC_TOKEN_LIST_ROWS = 46 };
/* The built-in table, in search order. */
KALMORA_EXPORT extern const tagUSBInfo tokenList[KVSC_TOKEN_LIST_ROWS];
/* The caller's table (not copied; it must outlive its use), replacing tokenList while set. */
KALMORA_EXPORT extern tagUSBInfo* tokenListCus;
KALMORA_EXPORT extern int tokenListCusSize;

/* A non-null table becomes the caller's table; null changes nothing. */
KALMORA_EXPORT void DetectSetUSBList(tagUSBInfo* table, int rows);
/* 0 present, 5902 none present or no row passes the filter, 5001 no device list. */
KALMORA_EXPORT int DetectUSBStatus(const char* filter, const char* unused);
KALMORA_EXPORT int DetectUSBStatus_Mac(const tagUSBInfo* table, int rows, const char* filter,
                                       const char* unused);
KALMORA_EXPORT int DetectUSBDisabledStatus(void);

#ifdef __cplusplus
}
#endif
