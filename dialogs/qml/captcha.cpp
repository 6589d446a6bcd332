// Runs the shared captcha window with its own widget application; prints nothing.
#include "captcha.h"

#include <QApplication>

#include "Captcha.h"
#include "DialogLook.h"

int KvQCaptcha(const char* charList, bool shuffle, bool ignoreCase) {
    int argc = 0;
    char empty[1] = "";
    char* argv[] = {empty, nullptr};
    QApplication application(argc, argv);
    setDialogDefaultFont();
    markButtonFocus();
    Captcha window;
    window.setParameters(charList, shuffle, ignoreCase);
    presentWindow(&window);
    application.exec();
    return window.getQErrorCode();
}
