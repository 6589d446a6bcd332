// Keypad PIN window without count-down.
import QtQuick 2.9
import "qrc:/common"

PinWindow {
    design: "keypad"
    timed: false
}
