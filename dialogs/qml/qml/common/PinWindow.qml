// The chip-card PIN windows in their five designs ("keypad", "keyboard", "plain", "pellor",
// "rendwick"), with or without a count-down. The result goes to SendPassword just before the
// window closes; a close through the title bar is a Cancel.
import QtQuick 2.9
import QtQuick.Window 2.2
import QtQuick.Controls 2.3
import io.qt.backend 1.0
import io.qt.sendpassword 1.0
import "Pin.js" as Pin

Window {
    id: mainwindow
    property string design: "keypad"
    property bool timed: false
    property bool countShown: true
    property int errorcode: 0
    property int counttime: 300
    property bool handedBack: false
    property var digits: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]
    property bool upper: false
    property bool passwordVisible: false
    property string language: backend.getLanguage()

    visible: true
    color: "white"
    title: design === "keypad" || design === "pellor" ? "請輸入晶片金融卡密碼" : (design === "rendwick" ? "" : "請輸入密碼")
    width: ({keypad: 350, keyboard: 405, plain: 351, pellor: 305, rendwick: 560})[design]
    height: ({keypad: 186, keyboard: 285, plain: 102, pellor: 202, rendwick: 570})[design]
    minimumWidth: design === "pellor" ? width : 0
    maximumWidth: design === "pellor" ? width : 16777215
    minimumHeight: design === "pellor" ? height : 0
    maximumHeight: design === "pellor" ? height : 16777215
    flags: design === "rendwick" ? Qt.Window | Qt.FramelessWindowHint : Qt.Window

    BackEnd { id: backend }
    SendPassword { id: sendpassword }

    function finish(code, pin) {
        if (handedBack)
            return;
        handedBack = true;
        errorcode = code;
        if (pin !== undefined)
            sendpassword.setPassword(pin);
        sendpassword.setErrorcode(code);
        console.debug("PIN window result", code);
        mainwindow.close();
    }
    function ok() {
        var code = Pin.pinCode(textField.text);
        finish(code, code === 0 ? textField.text : undefined);
    }
    function cancel() { finish(5070); }
    function typeKey(character) { Pin.insert(textField, character); }
    function letterAt(i) {
        var c = Pin.letters.charAt(i);
        return upper ? c.toUpperCase() : c;
    }

    onClosing: finish(5070)

    // Enter completes and Escape cancels wherever the focus is (the keys are reached by Tab).
    Shortcut { sequences: ["Return", "Enter"]; enabled: design !== "rendwick"; onActivated: mainwindow.ok() }
    Shortcut { sequence: "Escape"; onActivated: mainwindow.cancel() }

    Component.onCompleted: {
        digits = Pin.shuffledDigits();
        var t = design === "pellor" ? null : Pin.pinTexts(language);
        if (design === "pellor") {
            if (language === "english")
                t = {title: "Please enter the chip financial card password", ok: "OK", cancel: "Cancel"};
            else if (language === "default" || language === "big5")
                t = {title: "請輸入晶片金融卡密碼", ok: "確認", cancel: "取消"};
        }
        if (t && design !== "rendwick") {
            mainwindow.title = t.title;
            okKey.label = t.ok;
            cancelKey.label = t.cancel;
        }
        counttime = backend.getCountDownTime();
        textField.forceActiveFocus();
    }

    Timer {
        interval: 1000
        repeat: true
        running: mainwindow.timed
        onTriggered: {
            if (mainwindow.counttime <= 0)
                mainwindow.finish(5073);
            mainwindow.counttime -= 1;
            countText.text = Pin.remainText(backend.getLanguage(), mainwindow.counttime);
        }
    }

    Image {
        anchors.fill: parent
        anchors.topMargin: design === "keypad" ? -1 : 0
        anchors.bottomMargin: design === "keypad" ? 1 : 0
        source: "qrc:/" + ({keypad: "keypad_bg.bmp", keyboard: "pwd_bg_ch.bmp", plain: "pwd_bg_s.bmp",
                            pellor: "pwd_bg.bmp", rendwick: "pwd_bg_s@.bmp"})[design]
    }
    Image {
        visible: design === "plain"
        x: 21; y: 9; width: 217; height: 22
        source: "qrc:/white.PNG"
    }
    Text {
        visible: design === "keypad"
        x: 27; y: 39
        font.pixelSize: 12
        text: "使用Tab鍵移動時，選取請按空白鍵\n完成請按Enter、取消請按ESC鍵"
    }
    Text {
        visible: design === "rendwick"
        x: 42; y: 13; width: 472; height: 58
        font.family: "Courier"; font.bold: true; font.pixelSize: 25
        text: "請輸入晶片卡密碼"
    }
    Image {
        visible: design === "rendwick"
        x: 30; y: 77; width: 500; height: 3
        source: "qrc:/redline.bmp"
    }
    Text {
        visible: design === "rendwick"
        x: 30; y: 224; width: 352; height: 28
        color: "gray"; font.pixelSize: 18
        text: "請使用滑鼠點擊數字鍵盤輸入晶片卡密碼"
    }

    TextField {
        id: textField
        x: ({keypad: timed ? 29 : 27, keyboard: 7, plain: 21, pellor: -1, rendwick: 30})[design]
        y: ({keypad: 78, keyboard: 8, plain: 9, pellor: 0, rendwick: 116})[design]
        width: ({keypad: 191, keyboard: timed ? 221 : 220, plain: 217, pellor: 305, rendwick: 343})[design]
        height: ({keypad: timed ? 30 : 29, keyboard: timed ? 24 : 26, plain: 22, pellor: 19, rendwick: 82})[design]
        padding: 2
        // The Pellor case key sits at the field's right end.
        rightPadding: design === "pellor" ? 28 : 2
        font.pointSize: design === "rendwick" ? 30 : 10
        readOnly: design === "rendwick"
        echoMode: passwordVisible ? TextInput.Normal : TextInput.Password
    }

    Key {
        id: okKey
        x: ({keypad: 247, keyboard: 259, plain: 258, pellor: 120, rendwick: 290})[design]
        y: ({keypad: 40, keyboard: 8, plain: 8, pellor: 141, rendwick: 462})[design]
        width: ({keypad: 76, keyboard: 76, plain: 76, pellor: 184, rendwick: 112})[design]
        height: ({keypad: 24, keyboard: 24, plain: 24, pellor: 60, rendwick: 82})[design]
        picture: design === "rendwick" ? "Num_Enter.bmp" : "pwd_ok.bmp"
        focusPicture: design === "rendwick" ? "Num_btn_bg_h.png" : ""
        focusLabel: "確 認"
        focusColor: design === "rendwick" ? "red" : labelColor
        label: design === "rendwick" ? "" : "確認"
        labelSize: design === "keypad" ? 16 : (design === "plain" ? 12 : 15)
        description: "確認"
        onClicked: mainwindow.ok()
    }
    Key {
        id: cancelKey
        x: ({keypad: 247, keyboard: 259, plain: 258, pellor: -1, rendwick: 418})[design]
        y: ({keypad: 83, keyboard: 53, plain: 45, pellor: 141, rendwick: 462})[design]
        width: ({keypad: 76, keyboard: 76, plain: 76, pellor: 121, rendwick: 112})[design]
        height: ({keypad: 24, keyboard: 24, plain: 24, pellor: 60, rendwick: 82})[design]
        picture: design === "rendwick" ? "Num_Cancel.bmp" : (design === "plain" ? "pwd_ok.bmp" : "pwd_cancel.bmp")
        focusPicture: design === "rendwick" ? "Num_btn_bg_h.png" : ""
        focusLabel: "取 消"
        focusColor: design === "rendwick" ? "red" : labelColor
        label: design === "rendwick" ? "" : "取消"
        labelSize: design === "keypad" ? 16 : (design === "plain" ? 12 : 15)
        description: "取消"
        onClicked: mainwindow.cancel()
    }
    Text {
        id: countText
        visible: timed && countShown && design !== "rendwick"
        // A count-down too long for its place (English beside the keypad's keys) moves left to
        // end at the window's edge; one that would pass the field's start is cut with an
        // ellipsis.
        readonly property real place: ({keypad: 247, keyboard: 103, plain: 82, pellor: 0, rendwick: 0})[design]
        readonly property real end: mainwindow.width - 6
        x: Math.max(textField.x, Math.min(place, end - implicitWidth))
        y: ({keypad: 124, keyboard: 252, plain: 79, pellor: 0, rendwick: 0})[design]
        width: Math.min(implicitWidth, end - x)
        elide: Text.ElideRight
        color: "red"
        font.pixelSize: 12
        text: design === "keypad" ? "剩餘：" : ""
    }

    // Digit keys: positions by design, in key order.
    Repeater {
        model: design === "plain" ? 0 : 10
        Key {
            property var places: ({
                keypad: [[6, 155], [38, 155], [69, 155], [100, 155], [131, 155], [162, 155], [194, 155], [225, 155], [257, 155], [288, 155]],
                keyboard: [[43, 123], [73, 123], [103, 123], [133, 123], [163, 123], [193, 123], [223, 123], [253, 123], [283, 123], [313, 123]],
                pellor: [[213, 21], [244, 21], [274, 21], [213, 52], [244, 52], [274, 52], [213, 84], [244, 84], [274, 84], [213, 113]],
                rendwick: [[30, 269], [161, 269], [290, 269], [418, 269], [30, 366], [161, 366], [290, 366], [418, 366], [30, 462], [161, 462]]
            })[design]
            x: places[index][0]
            y: places[index][1]
            width: design === "rendwick" ? 112 : (design === "keyboard" ? 24 : (design === "pellor" ? 27 : 26))
            height: design === "rendwick" ? 82 : width
            picture: design === "rendwick" ? "Num.bmp" : "pwd_number.bmp"
            // The keypad's digits are dark: its keys have light faces of their own.
            pictures: design === "keypad" ? "qrc:/keypad/" : "qrc:/"
            label: "" + mainwindow.digits[index]
            labelColor: design === "keypad" ? "#100f0f" : (design === "rendwick" ? "black" : "white")
            labelSize: design === "rendwick" ? 30 : 12
            bold: design !== "keypad" && design !== "rendwick"
            // The pad's keys light up in red when focused; so does the leftmost key of the
            // timed keypad, whose picture then goes.
            focusPicture: design === "rendwick" ? "Num_btn_bg_h.png" : ""
            focusHidesPicture: design === "keypad" && mainwindow.timed && index === 0
            focusColor: design === "rendwick" || focusHidesPicture ? "red" : labelColor
            onClicked: mainwindow.typeKey(label)
        }
    }
    Key {
        visible: design !== "plain"
        x: ({keypad: 319, keyboard: 313, pellor: 244, rendwick: 418, plain: 0})[design]
        y: ({keypad: 155, keyboard: 214, pellor: 113, rendwick: 116, plain: 0})[design]
        width: ({keypad: 26, keyboard: 24, pellor: 57, rendwick: 112, plain: 0})[design]
        height: ({keypad: 26, keyboard: 24, pellor: 27, rendwick: 82, plain: 0})[design]
        picture: design === "rendwick" ? "Back_btn.bmp" : "pwd_back.bmp"
        focusPicture: design === "rendwick" ? "Num_back_btn_h.png" : ""
        label: design === "keypad" ? "＜－－" : (design === "keyboard" ? "←" : "")
        description: "訂正"
        onClicked: Pin.back(textField)
    }

    // Letter keys of the keyboard and Pellor designs.
    Repeater {
        model: design === "keyboard" || design === "pellor" ? 26 : 0
        Key {
            property var keyboardPlace: index < 20 ? [43 + 30 * (index % 10), index < 10 ? 154 : 184]
                                                   : [103 + 30 * (index - 20), 214]
            property var pellorPlace: index < 21 ? [[1, 32, 62, 92, 123, 154, 184][index % 7], [21, 53, 83][Math.floor(index / 7)]]
                                                 : [[62, 92, 123, 154, 184][index - 21], 113]
            x: design === "keyboard" ? keyboardPlace[0] : pellorPlace[0]
            y: design === "keyboard" ? keyboardPlace[1] : pellorPlace[1]
            width: design === "keyboard" ? 24 : 27
            height: width
            picture: "pwd_letter.bmp"
            label: mainwindow.letterAt(index)
            labelColor: "#1d365e"
            onClicked: mainwindow.typeKey(label)
        }
    }
    Key {
        visible: design === "keyboard" || design === "pellor"
        x: design === "keyboard" ? 43 : 1
        y: 113 + (design === "keyboard" ? 101 : 0)
        width: design === "keyboard" ? 54 : 58
        height: design === "keyboard" ? 24 : 27
        picture: "pwd_renew.bmp"
        label: ""
        onClicked: mainwindow.digits = design === "pellor" ? Pin.fisherYatesDigits() : Pin.shuffledDigits()
    }
    // The Pellor window has no free place in its key block, so its case key takes the right end
    // of the PIN field's row, where the field keeps no text.
    Key {
        visible: design === "keyboard" || design === "pellor"
        x: design === "keyboard" ? 283 : 280
        y: design === "keyboard" ? 214 : 0
        width: 24
        height: design === "keyboard" ? 24 : 19
        picture: "pwd_UC.bmp"
        label: "↑"
        onClicked: mainwindow.upper = !mainwindow.upper
    }
    Key {
        visible: design === "rendwick"
        x: 375; y: 130; width: 40; height: 40
        picture: mainwindow.passwordVisible ? "open.jpg" : "close.jpg"
        label: ""
        onClicked: mainwindow.passwordVisible = !mainwindow.passwordVisible
    }
}
