// Text size, placement and focus mark of the dialog windows.
#include "DialogLook.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QWidget>
#include <QWindow>

namespace {

constexpr int kLayoutTextSize = 13;

QRect screenAreaAtPointer() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

QPoint centredTopLeft(const QSize& size) {
    const QRect area = screenAreaAtPointer();
    return area.topLeft() + QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2);
}

// A frame painted over the focused button as its child: black outside, yellow inside, so it
// shows on light and dark faces alike. It takes no clicks.
class FocusMark : public QWidget {
  public:
    FocusMark() {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        // A window style sheet without a selector would paint its picture here too.
        setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    }

    // Always a child of a live widget, so it goes with the last window that held it.
    void follow(QWidget* old, QWidget* button) {
        if (old != nullptr) old->removeEventFilter(this);
        if (button == nullptr) {
            hide();
            if (old != nullptr) setParent(old->window());
            return;
        }
        setParent(button);
        button->installEventFilter(this);
        setGeometry(button->rect());
        show();
        raise();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && watched == parent()) setGeometry(parentWidget()->rect());
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(QPen(Qt::black, 1));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
        painter.setPen(QPen(QColor(255, 214, 0), 2));
        painter.drawRect(rect().adjusted(2, 2, -2, -2));
    }
};

}  // namespace

void prepareDialogText() {
    qputenv("QT_FONT_DPI", "72");
}

void setDialogDefaultFont() {
    QFont font = QGuiApplication::font();
    font.setPointSize(kLayoutTextSize);
    QGuiApplication::setFont(font);
}

void DisableDarkmode() {}

void setUpWidgetLook() {
    DisableDarkmode();
    setDialogDefaultFont();
    markButtonFocus();
}

void presentWindow(QWidget* window) {
    // The size show() would give it, known before it is placed.
    if (!window->testAttribute(Qt::WA_Resized)) window->adjustSize();
    window->move(centredTopLeft(window->size()));
    window->show();
    window->raise();
    window->activateWindow();
}

void presentWindow(QWindow* window) {
    window->setPosition(centredTopLeft(window->size()));
    window->show();
    window->raise();
    window->requestActivate();
}

void markButtonFocus() {
    static const char kMarked[] = "kalmoraFocusMark";
    if (qApp->property(kMarked).toBool()) return;
    qApp->setProperty(kMarked, true);
    QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget* old, QWidget* now) {
        static QPointer<FocusMark> mark;
        auto* button = qobject_cast<QAbstractButton*>(now);
        if (!mark) {
            if (button == nullptr) return;
            mark = new FocusMark;
        }
        mark->follow(old, button);
    });
}

void cancelOnEscape(QWidget* window, std::function<void()> cancel) {
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    QObject::connect(shortcut, &QShortcut::activated, window, std::move(cancel));
}
