// Text sets of the monitor, chosen from the system locale at start and from the menu later.
#include "MonitorTexts.h"

#include <QDebug>
#include <QLocale>

#include <cstring>

char StartBuffer[MonitorTextSize];
char StopBuffer[MonitorTextSize];
char RestartBuffer[MonitorTextSize];
char LangBuffer[MonitorTextSize];
char TradChineseBuffer[MonitorTextSize];
char EnglishBuffer[MonitorTextSize];
char JapaneseBuffer[MonitorTextSize];
char SimpChineseBuffer[MonitorTextSize];
char DebugModeBuffer[MonitorTextSize];
char AboutBuffer[MonitorTextSize];
char OKBuffer[MonitorTextSize];
char VersionBuffer[MonitorTextSize];
char QuitBuffer[MonitorTextSize];
int LastLanguage = TradChinese;

namespace {

constexpr int kTextCount = 13;

struct TextSet {
    int code;
    const char* debugLine;
    const char* texts[kTextCount];
};

// Order of the texts: Start, Stop, Restart, Language, the four language names, Debug mode,
// About, OK, Version label, Quit.
constexpr TextSet TextSets[] = {
    {TradChinese,
     "Load Language_TradChinese",
     {"啟動", "停止", "重新啟動", "語言", "繁體中文", "英文", "日文", "簡體中文", "除錯模式", "關於", "確定",
      "版本：", "結束"}},
    {English,
     "Load Language_English",
     {"Start", "Stop", "Restart", "Language", "TradChinese", "English", "Japanese", "SimpChinese",
      "Debug mode", "About", "OK", "Version:", "Quit"}},
    {Japanese,
     "Load Language_Japan",
     {"起動する", "停止する", "再起動する", "語言", "繁体字中国語", "英語", "日本語", "簡体字中国語",
      "デバッグモード", "バージョン情報", "決定する", "バージョン：", "終了"}},
    {SimpChinese,
     "Load Language_SimpChinese",
     {"启动", "停止", "重新启动", "語言", "繁体中文", "英文", "日文", "简体中文", "除错模式", "关于", "确定",
      "版本：", "退出"}},
};

char* const Buffers[kTextCount] = {StartBuffer,       StopBuffer,    RestartBuffer,  LangBuffer,
                                   TradChineseBuffer, EnglishBuffer, JapaneseBuffer, SimpChineseBuffer,
                                   DebugModeBuffer,   AboutBuffer,   OKBuffer,       VersionBuffer,
                                   QuitBuffer};

}  // namespace

int Q_getLanuage() {
    QString name = QLocale::system().name();
    qDebug() << name;
    return languageOfLocale(name);
}

int languageOfLocale(const QString& name) {
    // First hit decides: "en" is looked at before "zh_CN", as the table of rules has it.
    constexpr std::pair<const char*, int> rules[] = {
        {"zh_TW", TradChinese}, {"en", English}, {"ja", Japanese}, {"zh_CN", SimpChinese}};
    for (const auto& [text, code] : rules)
        if (name.contains(QLatin1String(text), Qt::CaseSensitive)) return code;
    return English;
}

void LoadString(int code) {
    const TextSet* set = &TextSets[1];
    for (const TextSet& candidate : TextSets)
        if (candidate.code == code) set = &candidate;
    qDebug() << set->debugLine;
    for (int i = 0; i < kTextCount; ++i) {
        // Each buffer is refilled whole, so no tail of a longer text of another set remains.
        std::memset(Buffers[i], 0, MonitorTextSize);
        std::strncpy(Buffers[i], set->texts[i], MonitorTextSize - 1);
    }
    LastLanguage = set->code;
}
