// Files of the monitor in the daemon's folder: the daemon's log INI file, which the Debug mode
// entry creates and removes, and the monitor's own settings file.
#pragma once

#include <QString>

extern const char* const ConfigFile;
extern const char* const LogIniFile;
// The one setting of the settings file; it has no further effect.
extern bool AutoCheckUpdate;

// "autocheckupdate=true" or "...=false", then CR LF.
QString ConfigToStr(bool value);
// The whole file as text; empty when it cannot be opened.
QString readFile(const QString& path);
// Replaces the file's content; whether it could be opened. Refuses a folder that others could
// have prepared (a link planted there would point the write at another file).
bool writeFile(const QString& path, const QString& content);

// Whether a file in the daemon's folder has the log INI file's name in its name; false when
// the folder is not privately ours.
bool logIniListed();
// Appends the section, the log file on the user's Desktop and level 5 to the INI file; the
// daemon's folder is not created.
bool addLogIni();
bool removeLogIni();

// Reads the settings file at start-up (only from a folder privately ours) and rewrites it when
// it holds no known value.
void loadSettings();
