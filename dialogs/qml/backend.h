// BackEnd, the QML type that gives windows the language word, the display text and the
// count-down length; and the display-text step that decides the count-down.
#pragma once

#include <QObject>
#include <QString>

extern int CountDownTime;

class BackEnd : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE QString getDisplayData();
    Q_INVOKABLE int getCountDownTime();
    Q_INVOKABLE void setErrorCode(int inputErrorCode);
    Q_INVOKABLE QString getLanguage();
};

// The display-text step: only when the built-in text decrypts do the seconds (above 0, else
// 300) become the count-down. The third argument is not read.
int KvQBHO_sendString(const char* text, int seconds, int unused);
int KvQBHO__sendString(const QString& text, int seconds);
// The built-in display text, enciphered under the build's display key.
extern const char* const BuiltInDisplayText;

// Base64 text to bytes; 0 or 5005. A null out only computes the needed length.
int Base64Decode(const char* in, long length, unsigned char* out, unsigned long* outLength, long* consumed);
// AES decryption (mode 1 CBC, 2 CFB, other ECB) from the build's IV; 0, 5001 or 5002. The
// caller frees *out.
int AESDecrypt(const unsigned char* key, unsigned keyLength, const unsigned char* in, int inLength,
               unsigned char** out, unsigned* outLength, int pad, int mode);
