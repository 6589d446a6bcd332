// Plain PIN window with count-down.
import QtQuick 2.9
import "qrc:/common"

PinWindow {
    design: "plain"
    timed: true
}
