// Language setting: where the word lives, how an argument becomes a word, and the fallback
// to the system's user-interface language.
#include "Language.h"

#include <QDebug>
#include <QLocale>

#include "DialogResult.h"
#include "UiLanguage.h"

// In this source only KvQBHO_setLanguage writes the word; setLanguange goes through it.
QString Language = QStringLiteral("default");
// An accepted word leaves this untouched, so KvQBHO_setLanguage answers kFailed until some step
// stores another code.
int ErrorCode = QCode::kFailed;
QString DisplayData;

namespace {
// Kept in lower case, because KvQBHO_setLanguage lowers its input before comparing.
const char* const kWords[] = {"big5", "gb", "english", "japanese"};
}

// Looks for each mark anywhere in the tag, and the first hit decides: "zh-Hant-TW" gives big5,
// "ja-JP" japanese, and a tag without a hit, such as "fr-FR", english.
const char* languageWordForTag(const QString& tag) {
    if (tag.contains(QLatin1String("zh-Hant"), Qt::CaseInsensitive)) {
        qDebug() << "It's chinese now!!!\n";
        return "big5";
    }
    if (tag.contains(QLatin1String("en"), Qt::CaseInsensitive)) {
        qDebug() << "It's english now\n";
        return "english";
    }
    if (tag.contains(QLatin1String("zh-Hans"), Qt::CaseInsensitive)) {
        qDebug() << "It's simple chinese now\n";
        return "gb";
    }
    if (tag.contains(QLatin1String("ja"), Qt::CaseInsensitive)) return "japanese";
    return "english";
}

// Compares letter for letter, so "BIG5", "default" and null all lead to the system's language,
// although KvQBHO_setLanguage itself would take "BIG5".
void setLanguange(char* word) {
    if (word != nullptr) {
        for (const char* known : kWords) {
            if (qstrcmp(word, known) == 0) {
                KvQBHO_setLanguage(word);
                return;
            }
        }
    }
    // Linux names Chinese locales zh-TW or zh-CN without a script: the platform layer adds it.
    QString tag = QString::fromStdString(kalmoraUiLanguageTag());
    qDebug() << "uisyslang = " << tag;
    KvQBHO_setLanguage(languageWordForTag(tag));
}

int KvQBHO_setLanguage(const char* text) {
    // Null or empty text resets the word but is no error: ErrorCode stays as it was.
    if (text == nullptr || *text == '\0') {
        Language = QStringLiteral("default");
        return ErrorCode;
    }
    qDebug() << "KvQBHO_setLanguage input: " << text;
    QString input = QString::fromLocal8Bit(text);
    QString word = QStringLiteral("default");
    if (input.compare(QLatin1String("default"), Qt::CaseInsensitive) != 0) {
        bool known = false;
        for (const char* candidate : kWords) {
            if (input.toLower() == QLatin1String(candidate)) {
                word = QLatin1String(candidate);
                known = true;
            }
        }
        if (!known) {
            ErrorCode = QCode::kBadArgument;
            qDebug() << "哈哈哈輸入錯了吧 你看看你 區塊";
        }
    }
    // Also reached for an unknown word: "french" stores "default" and leaves kBadArgument in
    // ErrorCode.
    Language = word;
    qDebug() << Language << "," << input;
    return ErrorCode;
}

QString getlanguage2() {
    return Language;
}
