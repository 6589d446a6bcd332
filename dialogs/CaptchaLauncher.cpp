// Runs a captcha window with its own widget application.
#include "CaptchaLauncher.h"

#include <QApplication>

#include "Captcha.h"
#include "DialogLook.h"

namespace {

// Passes the arguments to a window, shows it and blocks in the event loop until it closes, then
// reads its code; a rejected list shows up only there.
template <typename Window>
int runOnce(Window& window, const char* charList, bool shuffle, bool ignoreCase) {
    window.setParameters(charList, shuffle, ignoreCase);
    presentWindow(&window);
    QApplication::exec();
    return window.getQErrorCode();
}

}  // namespace

CaptchaOutcome KvQCaptcha(const char* charList, bool shuffle, bool ignoreCase, CaptchaKind kind) {
    int argc = 0;
    char empty[1] = "";
    char* argv[] = {empty, nullptr};
    // Has to exist before any widget; declared first, it also outlives both windows.
    QApplication application(argc, argv);
    setUpWidgetLook();
    if (kind == CaptchaKind::Picture) {
        Captcha window;
        return {runOnce(window, charList, shuffle, ignoreCase), {}};
    }
    CaptchaPass window;
    const int code = runOnce(window, charList, shuffle, ignoreCase);
    return {code, window.getPassWord().toLatin1()};
}
