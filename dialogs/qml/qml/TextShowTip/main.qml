// Tip window with count-down.
import QtQuick 2.9
import "qrc:/common"

TipWindow {
    timed: true
}
