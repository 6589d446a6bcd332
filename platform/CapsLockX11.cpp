// Caps Lock from the X server's keyboard extension: the locked Lock modifier of the core
// keyboard, which is what the Caps Lock key toggles whatever the indicator lights say.
#include "CapsLock.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <memory>

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// One connection for the process: the windows ask once a second.
Display* display() {
    static std::unique_ptr<Display, DisplayCloser> connection(XOpenDisplay(nullptr));
    return connection.get();
}

}  // namespace

bool kalmoraCapsLockOn() {
    Display* d = display();
    if (d == nullptr) return false;
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return false;
    return (state.locked_mods & LockMask) != 0;
}
