// Rendwick PIN window: the count-down runs but shows no text.
import QtQuick 2.9
import "qrc:/common"

PinWindow {
    design: "rendwick"
    timed: true
    countShown: false
}
