// Caps Lock from the X server's keyboard extension: the locked Lock modifier of the core
// keyboard, which is what the Caps Lock key toggles whatever the indicator lights say.
#include "CapsLock.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "Handles.h"

namespace {

// One connection for the process: the windows ask once a second.
Display* display() {
    static Kalmora::free_with_ptr<Display, XCloseDisplay> connection(XOpenDisplay(nullptr));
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
