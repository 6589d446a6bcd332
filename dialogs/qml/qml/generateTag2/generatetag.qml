// Transaction confirmation: read the text, type the last three characters of the account.
import QtQuick 2.9
import "qrc:/common"

TacWindow {
    replug: false
}
