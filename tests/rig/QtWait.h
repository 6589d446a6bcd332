// The X rig's wait for tests that run a Qt window in their own process: the window's events
// are handled between the looks, so the state can come about while the test waits.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <functional>
#include <string>

#include "XRig.h"

namespace KalmoraRig {

// Holds once the state holds, the program's events handled in between (generous limit).
inline ::testing::AssertionResult pumpUntil(const std::string& what, const std::function<bool()>& holds,
                                            int seconds = 20) {
    return waitFor(
        what,
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            return holds();
        },
        seconds);
}

}  // namespace KalmoraRig
