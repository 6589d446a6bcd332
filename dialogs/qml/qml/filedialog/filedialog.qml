// Path window, kind form.
import QtQuick 2.9
import "qrc:/common"

PathWindow {
    kind: "form"
}
