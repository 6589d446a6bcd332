// Caps Lock state of the keyboard, asked of the window system.
#pragma once

// True while Caps Lock is locked on; false also when no display can be reached.
bool kalmoraCapsLockOn();
