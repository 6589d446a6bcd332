// Window placement and the font resolution of the QML dialog program.
#include "screen.h"

#include <QCursor>
#include <QFont>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {

// Places windows and sets the font defaults for the program. Both present functions take the
// window's current size, so it must be final before they are called. The screen under the pointer
// is used, then the primary one, and an empty rectangle if there is neither.
QRect pointerScreenArea() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// QRect::center() rounds down, hence the added point. On a 1920x1080 area the centre is (959,
// 539); a 400x300 window lands at (760, 390), with equal margins on both sides.
QPoint centredTopLeft(const QSize& size) {
    const QRect area = pointerScreenArea();
    return area.center() - QPoint(size.width() / 2, size.height() / 2) + QPoint(1, 1);
}

}  // namespace

void prepareDisplay() {
    qputenv("QT_FONT_DPI", "72");
}

void useLayoutFont() {
    // Works on a copy of the application font, so that only the size changes and the family stays.
    QFont font = QGuiApplication::font();
    font.setPointSize(13);
    QGuiApplication::setFont(font);
}

void presentWindow(QWindow* window) {
    if (!window) return;
    window->setPosition(centredTopLeft(window->size()));
    window->raise();
    window->requestActivate();
}

void presentWidget(QWidget* widget) {
    if (!widget) return;
    widget->move(centredTopLeft(widget->size()));
    widget->raise();
    widget->activateWindow();
}
