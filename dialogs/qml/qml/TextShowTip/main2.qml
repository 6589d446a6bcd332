// Tip window without count-down.
import QtQuick 2.9
import "qrc:/common"

TipWindow {
    timed: false
}
