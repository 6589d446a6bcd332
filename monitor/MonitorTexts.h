// The monitor's menu and About texts in four languages; one set is loaded at a time, so every
// text shown belongs to the language loaded last.
#pragma once

class QString;

enum MonitorLanguage { TradChinese = 1, English = 2, Japanese = 4, SimpChinese = 8 };

constexpr int MonitorTextSize = 128;
extern char StartBuffer[MonitorTextSize];
extern char StopBuffer[MonitorTextSize];
extern char RestartBuffer[MonitorTextSize];
extern char LangBuffer[MonitorTextSize];
extern char TradChineseBuffer[MonitorTextSize];
extern char EnglishBuffer[MonitorTextSize];
extern char JapaneseBuffer[MonitorTextSize];
extern char SimpChineseBuffer[MonitorTextSize];
extern char DebugModeBuffer[MonitorTextSize];
extern char AboutBuffer[MonitorTextSize];
extern char OKBuffer[MonitorTextSize];
extern char VersionBuffer[MonitorTextSize];
// The tray menu has no Dock to supply Quit: the menu carries it.
extern char QuitBuffer[MonitorTextSize];
// The code of the set loaded last.
extern int LastLanguage;

// The language code for the system locale (English when no rule matches).
int Q_getLanuage();
// The rule behind it, for a locale name such as "zh_TW".
int languageOfLocale(const QString& name);
// Fills all texts with the set of the code (English for an unknown code).
void LoadString(int code);
