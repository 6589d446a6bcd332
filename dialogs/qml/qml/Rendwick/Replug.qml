// Transaction confirmation on an ordinary reader: the user confirms by pulling the card out
// and putting it back; Escape cancels.
import QtQuick 2.9
import QtQuick.Window 2.2
import QtQuick.Controls 2.3
import io.qt.backend 1.0
import io.qt.sendpassword 1.0
import io.qt.readfile 1.0
import "qrc:/common"

Window {
    id: mainwindow
    visible: true
    width: 560
    height: 570
    flags: Qt.Window | Qt.FramelessWindowHint
    title: "確認交易資訊並重新插拔晶片金融卡"
    property bool handedBack: false
    property int count: 0
    property int countmax: read.readfilefirst() === 0 ? 2 : 3
    property int temprtn2: read.readfilefirst() === 0 ? 14 : 0
    property int cardState: -1

    BackEnd { id: backend }
    SendPassword { id: sendpassword }
    ReadFile { id: read }
    QtObject { id: attrs; property int count: backend.getCountDownTime() }

    function finish(code) {
        if (handedBack)
            return;
        handedBack = true;
        sendpassword.setErrorcode(code);
        console.debug(code);
        mainwindow.close();
    }
    onClosing: finish(5070)
    Shortcut { sequence: "Escape"; onActivated: mainwindow.finish(5070) }

    Timer {
        interval: 1000
        repeat: true
        running: true
        onTriggered: {
            if (attrs.count <= 0) {
                mainwindow.finish(5073);
                return;
            }
            attrs.count -= 1;
            var s = read.readfile();
            console.debug("rtn=" + s, "temprtn2=" + mainwindow.temprtn2);
            if (s === mainwindow.temprtn2) {
                mainwindow.temprtn2 = s === 0 ? 14 : 0;
                mainwindow.count += 1;
            }
            mainwindow.cardState = s;
            if (mainwindow.count >= mainwindow.countmax)
                mainwindow.finish(0);
        }
    }

    Image { x: 0; y: 0; width: 560; height: 570; source: "qrc:/pop_bg2.bmp" }
    Text {
        x: 40; y: 25; width: 465; height: 35
        text: "確認交易資訊並重新插拔晶片金融卡"
        font.bold: true; font.pixelSize: 29
        verticalAlignment: Text.AlignVCenter
    }
    Image { x: 30; y: 76; width: 500; height: 3; source: "qrc:/redline.bmp" }
    // The picture gives the text beside it the room for a whole transfer: each line of it on
    // one line, in a grey dark enough to read.
    Image {
        x: 30; y: 205; width: 150; height: 144
        visible: mainwindow.cardState >= 0
        source: mainwindow.cardState === 0 ? "qrc:/card_out.bmp" : "qrc:/card_in.bmp"
    }
    TransactionText {
        id: content
        x: 190; y: 160; width: 340; height: 264
        color: "#404040"; font.pixelSize: 17
        text: read.showcontent()
        focus: true
    }
    Text {
        x: 208; y: 90; width: 193; height: 33; font.pixelSize: 17
        text: "為確保您的交易安全"
        activeFocusOnTab: true
        Accessible.description: text
        FocusFrame {
            shown: parent.activeFocus; behindText: true
            anchors.fill: undefined; anchors.margins: 0; anchors.left: parent.left; anchors.top: parent.top
            width: parent.contentWidth; height: parent.contentHeight
        }
    }
    Text {
        x: 127; y: 110; width: 46; height: 26; font.pixelSize: 17
        text: "請於 120 秒內將卡片抽出並重新插入讀卡機。"
        Accessible.description: "請於" + backend.getCountDownTime() + "秒內將卡片抽出並重新插入讀卡機"
    }
    Text {
        x: 208; y: 130; width: 132; height: 24; font.pixelSize: 17
        horizontalAlignment: Text.AlignHCenter
        text: "逾時將取消交易。"
    }
    Text {
        x: 208; y: 430; width: 132; height: 24; font.pixelSize: 17
        horizontalAlignment: Text.AlignHCenter
        text: "請立即拔插卡片以確認交易，若不需交易請按下方取消按鈕"
    }
    Button {
        id: cancel
        x: 180; y: 485; width: 181; height: 64
        padding: 0
        background: Image { source: cancel.activeFocus ? "qrc:/ec_btn_h.png" : "qrc:/Cancel_btn.bmp" }
        contentItem: Text {
            text: cancel.activeFocus ? "取 消" : ""
            color: "red"; font.bold: true; font.pixelSize: 30
            horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
        }
        Accessible.description: "取消"
        Accessible.onPressAction: clicked()
        onClicked: mainwindow.finish(5070)
    }
}
