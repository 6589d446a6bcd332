// The mark of the keyboard focus on a key or button whose look is a picture: a frame inside
// its edge, in a colour that reads on both the light and the dark faces. On a line of text set
// close to the next one, a frame would cross that line: there the mark is a tint behind it.
import QtQuick 2.9

Rectangle {
    property bool shown: false
    property bool behindText: false
    anchors.fill: parent
    anchors.margins: 1
    z: behindText ? -1 : 0
    color: behindText ? "#ffdf9e" : "transparent"
    border.width: behindText ? 0 : 2
    border.color: "#ff9f1a"
    radius: 2
    visible: shown
}
