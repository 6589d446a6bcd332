// The advanced reader's tip: OK continues on the reader; the timed variant ends by itself.
import QtQuick 2.9
import QtQuick.Window 2.2
import QtQuick.Controls 2.3
import io.qt.backend 1.0
import io.qt.sendpassword 1.0
import "Pin.js" as Pin

Window {
    id: mainwindow
    property bool timed: true
    property bool handedBack: false
    visible: true
    width: 350
    height: 150
    flags: Qt.Window | Qt.FramelessWindowHint
    title: "TextShowTip"

    BackEnd { id: backend }
    SendPassword { id: sendpassword }

    function finish(code) {
        if (handedBack)
            return;
        handedBack = true;
        sendpassword.setErrorcode(code);
        console.debug(code);
        mainwindow.close();
    }
    onClosing: finish(5070)

    Component.onCompleted: {
        var tips = {
            "default": "請按「確定」鍵繼續，並且依  二代讀卡機\n提示輸入密碼並按確認執行交易內容",
            "big5": "請按「確定」鍵繼續，並且依  二代讀卡機\n提示輸入密碼並按確認執行交易內容",
            "gb": "请按「确定」键继续，并且依 二代读卡机\n提示输入密码并按确认执行交易内容",
            "english": "Please press the「OK」button to continue,\nand enter the password according to the\nsecond-generation card reader and press OK\nto execute the transaction content",
            "japanese": "続行するには「OK」ボタンを押し、第2世代の\nカードリーダーに応じてパスワードを入力し、\nOKを押して取引内容を実行してください。"
        };
        if (tips[backend.getLanguage()] !== undefined)
            text1.text = tips[backend.getLanguage()];
    }

    Rectangle {
        id: rectangle
        property int counttime: backend.getCountDownTime()
        x: timed ? 1 : 2; y: 0; width: 348; height: 150
        color: "white"
        Text { id: text1; x: 51; y: 20; font.pixelSize: 12; text: "" }
        Button {
            x: 148; y: timed ? 90 : 96; width: 53; height: 25
            text: "確定"
            onClicked: mainwindow.finish(0)
        }
        Text { id: text3; x: 117; y: 121; font.pixelSize: 12; color: "red"; visible: timed }
        Timer {
            interval: 1000
            repeat: true
            running: mainwindow.timed
            onTriggered: {
                if (rectangle.counttime <= 0) {
                    mainwindow.finish(5073);
                    return;
                }
                rectangle.counttime -= 1;
                text3.text = Pin.remainText(backend.getLanguage(), rectangle.counttime);
            }
        }
    }
}
