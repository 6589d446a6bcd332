// Card re-plug window, variant pellor.
import QtQuick 2.9
import "qrc:/common"

ReplugWindow {
    variant: "pellor"
}
