// Transaction confirmation whose OK shows only after a card re-plug.
import QtQuick 2.9
import "qrc:/common"

TacWindow {
    replug: true
}
