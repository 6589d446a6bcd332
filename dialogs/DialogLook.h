// How the dialog windows meet this desktop: text drawn at the sizes their fixed layouts were
// made for, each window put in front of the user with the keyboard, and a focus mark that
// shows on our own button pictures. Shared by both dialog programs.
#pragma once

#include <functional>

class QWidget;
class QWindow;

// Before the application object exists. The layouts were made where a point draws as one
// pixel; here Qt would draw at the screen's resolution (96 dpi and more), so 12 pt text
// would be 16 px and overflow its fixed box. Qt reads QT_FONT_DPI for every font, style
// sheet and rich text of the process, which no per-widget setting could cover.
void prepareDialogText();

// After the application object exists: the default text size the layouts assume (13 px),
// where this desktop's default would be 9 px at 72 dpi. Widgets and QML take it from here.
void setDialogDefaultFont();

// Keeps the windows' light look; this desktop has no per-application appearance to force.
void DisableDarkmode();

// After the widget application object exists: the light look, the default text size and the
// focus mark, as every widget window of the three programs starts.
void setUpWidgetLook();

// Centres the window on the screen that holds the pointer, shows it, raises it and asks for
// the keyboard; without a window manager Qt gives the focus itself.
void presentWindow(QWidget* window);
void presentWindow(QWindow* window);

// From now on the focused push button of any window carries a two-tone frame. Style sheets
// with pictures take away the style's own focus mark.
void markButtonFocus();

// Escape in the window runs cancel.
void cancelOnEscape(QWidget* window, std::function<void()> cancel);
