// The picture captcha of the widget program, run for "qtTestCaptcha": one attempt, the code
// answered to the dispatcher, which writes both result lines.
#pragma once

int KvQCaptcha(const char* charList, bool shuffle, bool ignoreCase);
