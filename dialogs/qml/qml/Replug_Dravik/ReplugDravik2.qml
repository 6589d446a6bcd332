// Card re-plug window, variant dravik2.
import QtQuick 2.9
import "qrc:/common"

ReplugWindow {
    variant: "dravik2"
}
