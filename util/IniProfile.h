/* Reader and writer of small INI files: sections, key=value entries, ';'
 * comments. The writers rewrite the file through a temporary file beside it. */
#pragma once

#include "KalmoraExport.h"

#define INI_PROFILE_API KALMORA_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

enum IniProfileResult {
    IniProfileDone = 0,
    IniProfileFileError = 101,   /* file not opened, or temporary file not written */
    IniProfileNoSection = 102,   /* reading only */
    IniProfileNoKey = 103,       /* also bad reader arguments */
    IniProfileBufferSmall = 104, /* value longer than size - 1 */
};

INI_PROFILE_API int GetIniProfileString(char* section, const char* key, char* buffer, int size,
                                        const char* path);
/* atoi of the value; 0 when reading fails in any way. */
INI_PROFILE_API int GetIniProfileInt(char* section, char* key, char* path);
INI_PROFILE_API int WriteIniProfileString(char* section, char* key, char* value, char* path);
INI_PROFILE_API int WriteIniProfileInt(char* section, char* key, int value, char* path);
INI_PROFILE_API int DeleteIniProfileSection(char* section, char* path);
INI_PROFILE_API int DeleteIniProfileEntry(char* section, char* key, char* path);
INI_PROFILE_API int UpdateIniProfileEntry(char* section, char* key, char* value, char* path);
INI_PROFILE_API int RenameIniProfileEntry(char* section, char* oldKey, char* newKey, char* path);

#ifdef __cplusplus
}
#endif
