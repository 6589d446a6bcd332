// Pellor PIN window.
import QtQuick 2.9
import "qrc:/common"

PinWindow {
    design: "pellor"
    timed: false
}
