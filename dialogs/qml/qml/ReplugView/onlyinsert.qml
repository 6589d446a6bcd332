// Card re-plug window, variant onlyinsert.
import QtQuick 2.9
import "qrc:/common"

ReplugWindow {
    variant: "onlyinsert"
}
