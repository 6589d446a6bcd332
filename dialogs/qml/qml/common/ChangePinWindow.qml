// The change-PIN windows: old PIN, new PIN and its confirmation, an on-screen keyboard of ten
// shuffled digits and 26 letters; "keyboard" counts down, "notime" does not.
import QtQuick 2.9
import QtQuick.Window 2.2
import QtQuick.Controls 2.3
import io.qt.backend 1.0
import io.qt.sendpassword 1.0
import "Pin.js" as Pin

Window {
    id: mainwindow
    property bool timed: true
    property int errorcode: 0
    property int temp: 0
    property int counttime: backend.getCountDownTime()
    property bool handedBack: false
    property var digits: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]
    property bool upper: false
    visible: true
    width: timed ? 305 : 400
    height: timed ? 420 : 370
    color: "white"
    title: "請輸入密碼"

    BackEnd { id: backend }
    SendPassword { id: sendpassword }

    function finish(code) {
        if (handedBack)
            return;
        handedBack = true;
        if (code === 0) {
            sendpassword.setPassword(textField.text);
            sendpassword.setNewPassword(textField1.text);
        }
        sendpassword.setErrorcode(code);
        console.debug("change PIN result", code);
        mainwindow.close();
    }
    function ok() {
        var all = [textField.text, textField1.text, textField2.text];
        if (!all.every(Pin.lengthGood))
            finish(32);
        else if (!all.every(Pin.lettersAndDigits))
            finish(33);
        else
            finish(textField1.text === textField2.text ? 0 : 5909);
    }
    // The field a key acts on: the focused one (count-down design) or the one numbered temp.
    function target() {
        if (!timed)
            return [textField, textField1, textField2][temp];
        if (textField.activeFocus)
            return textField;
        if (textField1.activeFocus)
            return textField1;
        if (textField2.activeFocus)
            return textField2;
        return null;
    }
    function letterAt(i) {
        var c = Pin.letters.charAt(i);
        return upper ? c.toUpperCase() : c;
    }
    onClosing: finish(5070)
    Shortcut { sequence: "Escape"; onActivated: mainwindow.finish(5070) }

    Component.onCompleted: {
        digits = Pin.shuffledDigits();
        var texts = {
            "default": ["請輸入密碼", "原密碼", "新密碼", "確認新密碼", "確認", "取消"],
            "big5": ["請輸入密碼", "原密碼", "新密碼", "確認新密碼", "確認", "取消"],
            "gb": ["请输入密码", "原密码", "新密码", "确认新密码", "确认", "取消"],
            "english": ["Please enter your password", "Old Password", "New Password", "Confirm the new password", "OK", "Cancel"],
            "japanese": ["パスワードを入力してください", "古いパスワード", "新しいパスワード", "新しいパスワードを確認する", "確認", "キャンセル"]
        };
        var t = texts[backend.getLanguage()];
        if (t) {
            mainwindow.title = t[0];
            oldLabel.text = t[1];
            newLabel.text = t[2];
            confirmLabel.text = t[3];
            okKey.label = t[4];
            cancelKey.label = t[5];
        }
        if (timed)
            keyboardArea.forceActiveFocus();
        else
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

    Image { anchors.fill: parent; source: timed ? "qrc:/pwd_bg_ch2.bmp" : "qrc:/_pwd_bg_ch.bmp" }
    FocusScope { id: keyboardArea; anchors.fill: parent }

    Text { id: oldLabel; x: timed ? 17 : 16; y: timed ? 35 : 10; font.pixelSize: 12; text: "原密碼" }
    Text { id: newLabel; x: timed ? 17 : 16; y: timed ? 103 : 67; font.pixelSize: 12; text: "新密碼" }
    Text { id: confirmLabel; x: timed ? 17 : 16; y: timed ? 152 : 129; font.pixelSize: 12; text: "確認新密碼" }
    Repeater {
        model: timed ? 0 : 3
        Image { x: [16, 15, 16][index]; y: [34, 101, 161][index]; width: 216; height: 22; source: "qrc:/white.PNG" }
    }
    TextField {
        id: textField
        x: timed ? 17 : 16; y: timed ? 64 : 34; width: timed ? 190 : 216; height: timed ? 23 : 22
        padding: 1; font.pixelSize: 12; echoMode: TextInput.Password
        horizontalAlignment: timed ? TextInput.AlignLeft : TextInput.AlignHCenter
        onActiveFocusChanged: mainwindow.temp = 0
    }
    TextField {
        id: textField1
        x: timed ? 17 : 15; y: timed ? 130 : 101; width: timed ? 190 : 216; height: 22
        padding: 1; font.pixelSize: 12; echoMode: TextInput.Password
        horizontalAlignment: timed ? TextInput.AlignLeft : TextInput.AlignHCenter
        onActiveFocusChanged: mainwindow.temp = 1
    }
    TextField {
        id: textField2
        x: timed ? 17 : 16; y: timed ? 184 : 161; width: timed ? 190 : 216; height: 22
        padding: 1; font.pixelSize: 12; echoMode: TextInput.Password
        horizontalAlignment: timed ? TextInput.AlignLeft : TextInput.AlignHCenter
        onActiveFocusChanged: mainwindow.temp = 2
        Keys.onReturnPressed: mainwindow.ok()
    }
    Key {
        id: okKey
        x: timed ? 225 : 278; y: timed ? 89 : 73; width: 76; height: 24
        picture: "pwd_ok.bmp"; label: "確認"; labelSize: 15
        description: "確認"
        onClicked: mainwindow.ok()
    }
    Key {
        id: cancelKey
        x: timed ? 225 : 278; y: timed ? 154 : 131; width: 76; height: 24
        picture: "pwd_cancel.bmp"; label: "取消"; labelSize: 15
        description: "取消"
        onClicked: mainwindow.finish(5070)
    }
    Repeater {
        model: 10
        Key {
            x: (timed ? [5, 35, 65, 96, 126, 156, 186, 216, 246, 276] : [17, 47, 77, 108, 138, 168, 198, 228, 258, 288])[index]
            y: timed ? 250 : 229
            width: 24; height: 24
            picture: "pwd_number.bmp"
            label: "" + mainwindow.digits[index]
            labelSize: 15
            onClicked: Pin.insert(mainwindow.target(), label)
        }
    }
    Repeater {
        model: 26
        Key {
            property var xs: timed ? [5, 35, 65, 96, 126, 156, 186, 216, 246, 276] : [17, 47, 77, 108, 138, 168, 198, 228, 258, 288]
            property var lastXs: timed ? [65, 95, 125, 156, 186, 216] : [17, 47, 77, 108, 138, 168]
            x: index < 20 ? xs[index % 10] : lastXs[index - 20]
            y: (timed ? 280 : 259) + 30 * Math.floor(index / 10)
            width: 24; height: 24
            picture: "pwd_letter.bmp"
            label: mainwindow.letterAt(index)
            labelColor: "#1d365e"
            labelSize: 15
            onClicked: Pin.insert(mainwindow.target(), label)
        }
    }
    Key {
        x: timed ? 247 : 318; y: timed ? 340 : 259; width: 24; height: 24
        picture: "pwd_UC.bmp"; label: "↑"; labelSize: 15
        onClicked: mainwindow.upper = !mainwindow.upper
    }
    Key {
        x: timed ? 277 : 348; y: timed ? 340 : 259; width: 24; height: 24
        picture: "pwd_back.bmp"; label: "←"; labelSize: 15
        onClicked: Pin.back(mainwindow.target())
    }
    Key {
        x: timed ? 5 : 318; y: timed ? 341 : 288; width: 54; height: 24
        picture: "pwd_renew.bmp"; label: ""
        onClicked: mainwindow.digits = Pin.shuffledDigits()
    }
    Text {
        id: countText
        visible: timed
        x: 115; y: 388; width: 76; height: 24
        color: "red"; font.pixelSize: 15
        horizontalAlignment: Text.AlignHCenter
    }
}
