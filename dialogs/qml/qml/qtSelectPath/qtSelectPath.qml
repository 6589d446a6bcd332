// Path window, kind folder.
import QtQuick 2.9
import "qrc:/common"

PathWindow {
    kind: "folder"
}
