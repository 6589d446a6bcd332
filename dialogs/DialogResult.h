// Result codes of the dialog programs: the first field of a result line, passed on unchanged
// by the adapters. One code space for all three programs.
#pragma once

namespace QCode {
constexpr int kOk = 0;
constexpr int kPinLength = 32;      // a PIN outside 6 to 12 characters
constexpr int kPinCharacters = 33;  // a PIN with a character other than an ASCII letter or digit
constexpr int kFailed = 5001;       // the touch window's start value; a language module's start status
constexpr int kBadArgument = 5005;  // bad or missing argument, or nothing chosen
constexpr int kCaptchaWrong = 5038;
constexpr int kCancelled = 5070;  // also every window's start value: the close box reports a cancel
constexpr int kTimedOut = 5073;
constexpr int kPinMismatch = 5909;  // new PIN and its confirmation differ
}  // namespace QCode
