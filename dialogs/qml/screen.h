// How the program's windows meet the screen: sizes drawn as laid out, and every window put in
// front of the user where the pointer is.
#pragma once

class QWidget;
class QWindow;

// Before the application object: the layouts count one point as one pixel, so fonts are drawn
// at 72 dots per inch (Qt takes 96 on this platform, which makes every point size a third
// larger than its box). The environment setting reaches both the QML engine and the widget
// captcha, and every font given in points or pixels alike.
void prepareDisplay();
// After the application object: the controls' default text in the size the layouts were drawn
// with (13 points, the desktop's usual size there), not this platform's 9 points.
void useLayoutFont();

// Centres the window on the screen that holds the pointer, raises it and asks for the keyboard
// focus; without a window manager nobody else would do any of that.
void presentWindow(QWindow* window);
void presentWidget(QWidget* widget);
