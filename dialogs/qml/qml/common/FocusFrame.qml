// The mark of the keyboard focus on a key or button whose look is a picture: a frame inside
// its edge, in a colour that reads on both the light and the dark faces.
import QtQuick 2.9

Rectangle {
    property bool shown: false
    anchors.fill: parent
    anchors.margins: 1
    color: "transparent"
    border.width: 2
    border.color: "#ff9f1a"
    radius: 2
    visible: shown
}
