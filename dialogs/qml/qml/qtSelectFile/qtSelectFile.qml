// Path window, kind file.
import QtQuick 2.9
import "qrc:/common"

PathWindow {
    kind: "file"
}
