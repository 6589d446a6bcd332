// One on-screen key: a picture with its label over it. It never takes the keyboard focus, so
// the PIN field keeps its cursor.
import QtQuick 2.9
import QtQuick.Controls 2.3

Button {
    id: key
    property string picture: ""
    property string label: text
    property color labelColor: "white"
    property int labelSize: 12
    property bool bold: true
    property string description: label
    focusPolicy: Qt.NoFocus
    padding: 0
    background: Image {
        source: key.picture === "" ? "" : "qrc:/" + key.picture
        fillMode: Image.Stretch
    }
    contentItem: Text {
        text: key.label
        color: key.labelColor
        font.pixelSize: key.labelSize
        font.bold: key.bold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    Accessible.description: description
    Accessible.onPressAction: clicked()
}
