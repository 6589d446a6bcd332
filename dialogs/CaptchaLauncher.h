// The captcha launcher of "qtTestCaptcha", shared by both dialog programs, and the groups its
// alphabets are joined from.
#pragma once

#include <QByteArray>

namespace CaptchaAlphabet {
constexpr char kDigits[] = "0123456789";
constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace CaptchaAlphabet

// The third argument's one value that shuffles the controls; any other keeps them in place.
constexpr int kCaptchaShuffle = 1048576;

enum class CaptchaKind { Picture = 0, WithPassword = 1 };

struct CaptchaOutcome {
    int code;
    QByteArray password;  // Latin-1; the captcha-and-password window's only
};

// Runs one captcha window with an application object of its own, which takes no options from
// the command line; prints nothing. The caller wipes the password.
CaptchaOutcome KvQCaptcha(const char* charList, bool shuffle, bool ignoreCase,
                          CaptchaKind kind = CaptchaKind::Picture);
