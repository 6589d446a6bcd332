// Card re-plug window, variant base.
import QtQuick 2.9
import "qrc:/common"

ReplugWindow {
    variant: "base"
}
