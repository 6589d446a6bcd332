// Card re-plug window, variant dravik.
import QtQuick 2.9
import "qrc:/common"

ReplugWindow {
    variant: "dravik"
}
