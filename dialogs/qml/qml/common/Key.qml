// One on-screen key: a picture with its label over it. Tab reaches it (Space presses it), but a
// click never takes the keyboard focus, so the PIN field keeps its cursor.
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
    // What the key shows while it holds the keyboard focus: another picture, or none, and
    // another label colour and text.
    property string focusPicture: ""
    property bool focusHidesPicture: false
    property color focusColor: labelColor
    property string focusLabel: label
    readonly property bool lit: activeFocus && (focusPicture !== "" || focusHidesPicture || focusColor !== labelColor)
    focusPolicy: Qt.TabFocus
    padding: 0
    // Folder of the pictures; a design may have its own faces under the same names.
    property string pictures: "qrc:/"
    background: Item {
        Image {
            anchors.fill: parent
            source: key.picture === "" || (key.lit && key.focusHidesPicture) ? ""
                  : key.pictures + (key.lit && key.focusPicture !== "" ? key.focusPicture : key.picture)
            fillMode: Image.Stretch
        }
        // Designs without a highlight of their own still show where Tab has got to.
        FocusFrame { shown: key.activeFocus && !key.lit }
    }
    contentItem: Text {
        text: key.lit ? key.focusLabel : key.label
        color: key.lit ? key.focusColor : key.labelColor
        font.pixelSize: key.labelSize
        font.bold: key.bold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        // A label longer than its key ("＜－－", "キャンセル") is drawn smaller, never past the edge.
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 7
    }
    Accessible.description: description
    Accessible.onPressAction: clicked()
}
