// The language word that every dialog window picks its texts by, shared by both dialog
// programs: "default", "big5", "gb", "english" or "japanese".
#pragma once

#include <QString>

extern QString Language;
extern int ErrorCode;
extern QString DisplayData;

// A command's language argument: one of the four words as written, else the system's.
void setLanguange(char* word);
// Stores the word that text names (any letter case), else "default"; answers ErrorCode.
int KvQBHO_setLanguage(const char* text);
QString getlanguage2();

// The word the system's user-interface language tag stands for.
const char* languageWordForTag(const QString& tag);
