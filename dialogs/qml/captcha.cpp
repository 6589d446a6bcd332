// Runs the shared captcha window with its own widget application; prints nothing.
#include "captcha.h"

#include <QApplication>

#include "Captcha.h"

int KvQCaptcha(const char* charList, bool shuffle, bool ignoreCase) {
    int argc = 0;
    char empty[1] = "";
    char* argv[] = {empty, nullptr};
    QApplication application(argc, argv);
    Captcha window;
    window.setParameters(charList, shuffle, ignoreCase);
    window.show();
    application.exec();
    return window.getQErrorCode();
}
