// Transaction confirmation on an advanced reader: OK hands over to the reader's own keypad.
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
    title: "請在二代晶片卡讀卡機操作"
    property bool handedBack: false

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
            console.debug("rtn=" + read.readfile());
        }
    }

    Image {
        x: 0; y: 0; width: 560; height: 570
        source: "qrc:/tacinfo_advreader_bg@.bmp"
        fillMode: Image.PreserveAspectFit
    }
    Text {
        x: 40; y: 25; width: 465; height: 35
        text: "請在二代晶片卡讀卡機操作"
        font.bold: true; font.pixelSize: 29
        verticalAlignment: Text.AlignVCenter
        focus: true
        FocusFrame { shown: parent.activeFocus; anchors.margins: -3 }
    }
    Image { x: 30; y: 76; width: 500; height: 3; source: "qrc:/redline.bmp" }
    Image { x: 30; y: 114; width: 260; height: 250; source: "qrc:/card_2st.bmp" }
    Text {
        x: 303; y: 114; width: 234; height: 250; font.pixelSize: 14
        text: "為確保您的交易安全，請於60秒內按\n[ 確定 ]鍵繼續，按[ 取消 ]鍵放棄交易\n\n並且依二代讀卡機提示輸入密碼並按\n確認鍵執行交易內容"
        activeFocusOnTab: true
        Accessible.description: "為確保您的交易安全，請於60秒內按確定鍵繼續，按取消鍵放棄交易，並且依二代讀卡機提示輸入密碼並按確認鍵執行交易內容"
        FocusFrame { shown: parent.activeFocus; anchors.margins: -3 }
    }
    Text { x: 212; y: 397; font.pixelSize: 17; text: "還剩下" }
    Text { id: seconds; x: 282; y: 398; font.pixelSize: 17; color: "red"; text: "" + attrs.count }
    Text { x: 339; y: 397; font.pixelSize: 17; text: "秒" }
    Text {
        x: 214; y: 421; width: 132; height: 24; font.pixelSize: 17
        horizontalAlignment: Text.AlignHCenter
        text: "逾時將取消"
    }
    Button {
        id: okButton
        x: 60; y: 487; width: 181; height: 64
        padding: 0
        background: Image { source: "qrc:/Enter_btn.bmp"; FocusFrame { shown: okButton.activeFocus } }
        contentItem: Item {}
        Accessible.description: "確認"
        Accessible.onPressAction: clicked()
        onClicked: mainwindow.finish(0)
    }
    Button {
        id: cancelButton
        x: 303; y: 487; width: 181; height: 64
        padding: 0
        background: Image { source: "qrc:/Cancel_btn.bmp"; FocusFrame { shown: cancelButton.activeFocus } }
        contentItem: Item {}
        Accessible.description: "取消"
        Accessible.onPressAction: clicked()
        onClicked: mainwindow.finish(5070)
    }
}
