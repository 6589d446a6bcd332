// Test window that joins a captcha and a card re-plug: OK shows only after the re-plug, the
// window closes by itself after 29 seconds, and nothing is handed back.
import QtQuick 2.9
import QtQuick.Window 2.2
import QtQuick.Controls 2.3
import io.qt.backend 1.0
import io.qt.sendpassword 1.0
import io.qt.readfile 1.0

Window {
    id: mainwindow
    property string answer: sendpassword.get_Answer()
    property string charlist: ""
    property real offsetRange: 0.35
    property int font_Size_Max: 85
    property int font_Size_Min: 50
    property int space: 40
    property int qrand: 0
    property int count: 0
    property var colours: ["red", "green", "blue", "black", "darkRed", "darkGreen", "darkBlue"]
    visible: true
    width: 398
    height: 327
    title: ""

    BackEnd { id: backend }
    SendPassword { id: sendpassword }
    ReadFile { id: read }
    QtObject { id: attrs; property int count: 30 }

    function place(item, k, r, character, boldItalic) {
        item.text = character;
        item.y = r % 77 + 18.5;
        item.x = k * 40 + 4 + (k % 2 === 0 ? r % 14 : 0);
        item.font.pixelSize = Math.floor(r % 35 + 51);
        item.font.bold = boldItalic;
        item.font.italic = boldItalic;
    }
    property var texts: [text1, text2, text3, text4, text5, text6]

    Component.onCompleted: {
        for (var k = 1; k <= 6; ++k) {
            var r;
            if (k === 1) {
                r = Math.floor(Math.random() * 100);
            } else if (k === 2) {
                r = sendpassword.get_randomvalue();
            } else {
                sendpassword.get_randomvalue();
                r = Math.floor(Math.random() * 100);
            }
            place(texts[k - 1], k, r, answer.charAt(k - 1), r % 2 === 0);
            texts[k - 1].color = colours[r % 7];
        }
        var prompts = {
            "default": ["請先將放行之憑證拔出後，\n重新插入", "請插入放行之憑證"],
            "big5": ["請先將放行之憑證拔出後，\n重新插入", "請插入放行之憑證"],
            "gb": ["请先将放行之凭证拔出后，\n重新插入", "請插入放行之憑證"],
            "english": ["Please pull out the release\ncertificate first,Reinsert", "Please insert the release certificate"],
            "japanese": ["最初にリリース証明書を取り\n出してください,再挿入", "リリース証明書を挿入してください"]
        };
        var p = prompts[backend.getLanguage()];
        if (p) {
            pullPrompt.text = p[0];
            insertPrompt.text = p[1];
        }
        pullSeconds.text = "30";
        countDown.start();
        attrs.count = 29;
    }

    Timer {
        id: countDown
        property int temprtn2: read.readfilefirst() === 0 ? 14 : 0
        property int countmax: read.readfilefirst() === 0 ? 2 : 3
        interval: 1000
        repeat: true
        triggeredOnStart: true
        onTriggered: {
            pullSeconds.text = "" + attrs.count;
            insertSeconds.text = "" + attrs.count;
            console.debug(attrs.count);
            attrs.count -= 1;
            var s = read.readfile();
            console.debug("rtn=" + s, "temprtn2=" + temprtn2);
            if (s === temprtn2) {
                temprtn2 = s === 0 ? 14 : 0;
                mainwindow.count += 1;
            }
            remove.visible = s === 0;
            insert.visible = s !== 0;
            if (mainwindow.count >= countmax) {
                check1.visible = false;
                check.visible = true;
            }
            if (attrs.count < 0) {
                stop();
                sendpassword.setErrorcode(5073);
                mainwindow.close();
            }
        }
    }

    Image { x: 0; y: 9; width: 324; height: 154; source: "qrc:/backgroun.bmp" }
    Text { id: text1 }
    Text { id: text2 }
    Text { id: text3 }
    Text { id: text4 }
    Text { id: text5 }
    Text { id: text6 }
    Button {
        id: button
        x: 330; y: 9; width: 68; height: 34
        text: "重新產生"
        checkable: true
        onClicked: {
            mainwindow.charlist = sendpassword.get_charlist();
            var fresh = "";
            for (var i = 0; i < 6; ++i) {
                var index = Math.floor((Math.random() * 100) % mainwindow.charlist.length);
                var r = Math.random() * 100;
                var character = mainwindow.charlist.charAt(index);
                fresh += character;
                mainwindow.place(mainwindow.texts[i], i + 1, r, character, index % 2 === 0);
                mainwindow.texts[i].color = mainwindow.colours[Math.floor((Math.random() * 100) % 7)];
            }
            mainwindow.answer = fresh;
        }
    }
    Button {
        id: button1
        x: 330; y: 49; width: 68; height: 34
        background: Image { source: "qrc:/btn_c.bmp" }
    }
    Button {
        id: check
        x: 330; y: 89; width: 68; height: 34
        text: "Button"
        visible: false
        onClicked: {
            console.debug("answer=" + mainwindow.answer);
            console.debug("errorcode=" + (textField.text === mainwindow.answer ? 0 : 32));
            mainwindow.close();
        }
    }
    Button { id: check1; x: 330; y: 89; width: 68; height: 34; text: "OK" }
    TextField { id: textField; x: 330; y: 129; width: 68; height: 34 }
    Item {
        id: remove
        x: 0; y: 169; width: 398; height: 151
        Image { anchors.fill: parent; source: "qrc:/Tolm_2.bmp" }
        Text { id: pullPrompt; x: 175; y: 27; width: 187; height: 59; font.pointSize: 14; text: "請先將放行之憑證拔出後，\n重新插入" }
        Text { id: pullSeconds; x: 251; y: 83; font.pixelSize: 12; color: "black" }
    }
    Item {
        id: insert
        x: 0; y: 176; width: 398; height: 151
        visible: false
        Image { anchors.fill: parent; source: "qrc:/Tolm_1.bmp" }
        Text { id: insertPrompt; x: 176; y: 28; width: 142; height: 28; font.pixelSize: 13; text: "請插入放行之憑證" }
        Text { id: insertSeconds; x: 251; y: 83; font.pixelSize: 12; color: "black" }
    }
}
