// The card re-plug windows: the user pulls the card (or token) out and puts it back within the
// time limit; after the last transition the window settles and reports 0. Variants: "base",
// "onlyinsert", "dravik", "dravik2", "pellor".
import QtQuick 2.9
import QtQuick.Window 2.2
import QtQuick.Controls 2.3
import io.qt.backend 1.0
import io.qt.sendpassword 1.0
import io.qt.readfile 1.0

Window {
    id: mainwindow
    property string variant: "base"
    property bool handedBack: false
    property int count: 0
    property int countimeoff: read.getcounttimeswitch()
    property string language: backend.getLanguage()
    property bool pulling: true
    property bool detecting: false
    property string cancelPicture: "btn_c.bmp"
    readonly property bool dravik: variant === "dravik" || variant === "dravik2"
    readonly property bool secondsShown: variant === "dravik2" ? countimeoff === 1 : countimeoff !== 0
    visible: true
    width: 398
    height: 151
    flags: Qt.Window | Qt.FramelessWindowHint
    title: "ReplugView"

    BackEnd { id: backend }
    SendPassword { id: sendpassword }
    ReadFile { id: read }
    QtObject {
        id: attrs
        property int count: backend.getCountDownTime() % 256
        property int count2: Math.floor(backend.getCountDownTime() / 256)
    }

    function finish(code) {
        if (handedBack)
            return;
        handedBack = true;
        countDown.stop();
        countDown2.stop();
        sendpassword.setErrorcode(code);
        console.debug(code);
        mainwindow.close();
    }
    function showSeconds(n) {
        countShow.text = "" + n;
        countShow1.text = "" + n;
    }
    onClosing: finish(5070)

    Component.onCompleted: {
        if (!dravik)
            console.debug("countimeoff=" + countimeoff);
        var pull = {
            "default": variant === "dravik" ? "請先將自然人憑證卡拔出後，重新插\n入。若要取消請按ESC鍵。"
                     : variant === "dravik2" ? "請先將自然人憑證卡拔出後，重新插\n入。若要取消，請按ESC鍵。"
                     : "請先將放行之憑證拔出後，\n重新插入",
            "big5": "請先將放行之憑證拔出後，\n重新插入",
            "gb": "请先将放行之凭证拔出后，\n重新插入",
            "english": "Please pull out the release\ncertificate first,Reinsert",
            "japanese": "最初にリリース証明書を取り\n出してください,再挿入"
        };
        var insert = {
            "default": dravik ? "請插入自然人憑證。若要取消，請按\nESC鍵。" : "請插入放行之憑證",
            "big5": "請插入放行之憑證", "gb": "請插入放行之憑證",
            "english": "Please insert the release certificate", "japanese": "リリース証明書を挿入してください"
        };
        var pictures = {"default": "btn_c.bmp", "big5": "btn_c.bmp", "gb": "btn_c.bmp", "english": "btn_e.bmp",
                        "japanese": "btn_j.bmp"};
        if (variant === "pellor") {
            pull = {"default": "請[移除]USB憑證載具", "big5": "請[移除]USB憑證載具", "english": "Please [remove] USB certificate carrier"};
            insert = {"default": "請[插入]USB憑證載具", "big5": "請[插入]USB憑證載具", "english": "Please [insert] USB certificate carrier"};
            text1.text = pull["default"];
            text3.text = insert["default"];
        }
        if (pull[language] !== undefined) {
            text1.text = pull[language];
            text3.text = insert[language];
            cancelPicture = pictures[language];
            if (language === "big5" && variant !== "pellor")
                text1.font.pixelSize = 11;
        }
        countShow.text = "" + attrs.count;
        countDown.start();
        attrs.count -= 1;
    }

    Timer {
        id: countDown
        property int temprtn2: read.readfilefirst() === 0 ? 14 : 0
        property int countmax: read.readfilefirst() === 0 ? 2
                               : (variant === "onlyinsert" || variant === "dravik" ? 1 : 3)
        interval: 1000
        repeat: true
        triggeredOnStart: true
        onTriggered: {
            mainwindow.showSeconds(attrs.count);
            console.debug(attrs.count);
            attrs.count -= 1;
            console.debug("languange=" + mainwindow.language);
            if (mainwindow.dravik)
                console.debug(attrs.count2);
            var s = read.readfile();
            console.debug("rtn=" + s, "temprtn2=" + temprtn2);
            if (s === temprtn2) {
                temprtn2 = s === 0 ? 14 : 0;
                mainwindow.count += 1;
                // Each step of a slow user earns a fresh minute in these windows.
                if (mainwindow.dravik)
                    attrs.count = 60;
                // Shown afresh, so the window comes back in front of what the user was doing.
                mainwindow.hide();
                mainwindow.show();
            }
            mainwindow.pulling = s === 0;
            if (mainwindow.count >= countmax) {
                mainwindow.detecting = true;
                stop();
                attrs.count = attrs.count2;
                countDown2.start();
                return;
            }
            if (attrs.count < 0)
                mainwindow.finish(5073);
        }
    }
    Timer {
        id: countDown2
        interval: 1000
        repeat: true
        triggeredOnStart: true
        onTriggered: {
            mainwindow.showSeconds(attrs.count);
            attrs.count -= 1;
            console.debug(attrs.count);
            if (attrs.count < 0)
                mainwindow.finish(0);
        }
    }

    Rectangle {
        anchors.fill: parent
        color: "white"
        focus: true
        Keys.onEscapePressed: mainwindow.finish(5070)

        Item {
            id: pullLayer
            anchors.fill: parent
            visible: mainwindow.pulling
            Image {
                anchors.fill: parent
                source: mainwindow.dravik || variant === "pellor" ? "qrc:/Tolm_2.bmp" : ""
            }
            Text {
                id: text1
                x: variant === "pellor" ? 193 : (mainwindow.dravik ? 159 : 175)
                y: variant === "pellor" ? 27 : (mainwindow.dravik ? 46 : 27)
                width: 187; height: 59
                font.pointSize: 14
                visible: !mainwindow.detecting
                text: "請先將放行之憑證拔出後，\n重新插入"
                Accessible.description: mainwindow.dravik ? "請先將自然人憑證卡拔出後，重新插\n入。若要取消，請按ESC鍵。" : text
            }
            Text {
                id: countShow
                x: variant === "pellor" ? 240 : 251; y: variant === "pellor" ? 69 : 83
                width: 40; height: 17
                font.pixelSize: 12
                visible: mainwindow.secondsShown
            }
            Button {
                id: button
                x: variant === "pellor" ? 193 : 229; y: variant === "pellor" ? 100 : 103
                width: variant === "pellor" ? 116 : 64; height: variant === "pellor" ? 34 : 21
                padding: 0
                // Tab reaches it and Space presses it; a click leaves the focus where it is.
                focusPolicy: Qt.TabFocus
                background: Image { source: "qrc:/" + mainwindow.cancelPicture; FocusFrame { shown: button.activeFocus } }
                contentItem: Item {}
                Accessible.description: "取消"
                onClicked: mainwindow.finish(5070)
            }
        }
        Item {
            id: insertLayer
            anchors.fill: parent
            visible: !mainwindow.pulling
            Image {
                anchors.fill: parent
                source: mainwindow.dravik || variant === "pellor" ? "qrc:/Tolm_1.bmp" : ""
            }
            Text {
                id: text3
                x: variant === "pellor" ? 195 : (mainwindow.dravik ? 159 : 176)
                y: variant === "pellor" ? 33 : (mainwindow.dravik ? 45 : 28)
                width: 142; height: 28
                font.pixelSize: 13
                visible: !mainwindow.detecting
                text: "請插入放行之憑證"
                Accessible.description: mainwindow.dravik ? "請插入自然人憑證。若要取消，請按ESC鍵" : text
            }
            Text {
                id: countShow1
                x: variant === "pellor" ? 236 : 251; y: variant === "pellor" ? 60 : 83
                width: 40; height: 17
                font.pixelSize: 12
                visible: mainwindow.secondsShown
            }
            Button {
                id: button1
                x: 229; y: 103; width: 64; height: 21
                padding: 0
                focusPolicy: Qt.TabFocus
                background: Image { source: "qrc:/" + mainwindow.cancelPicture; FocusFrame { shown: button1.activeFocus } }
                contentItem: Item {}
                onClicked: mainwindow.finish(5070)
            }
        }
        Text {
            id: text2
            x: variant === "pellor" ? 193 : (mainwindow.dravik ? 159 : 174)
            y: variant === "pellor" ? 30 : (mainwindow.dravik ? 46 : 29)
            width: 187; height: 59
            font.pixelSize: 12
            visible: mainwindow.detecting
            text: variant === "pellor" ? "載具偵測中，請稍候..." : "載具偵測中，請稍候...。若要取消，\n請按ESC鍵。"
            Accessible.description: "載具偵測中，請稍候。若要取消，請按ESC鍵。"
        }
    }
}
