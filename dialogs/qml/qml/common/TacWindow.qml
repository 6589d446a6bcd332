// Transaction confirmation with the account's last three characters typed by the user; the
// re-plug variant shows OK only after the card was pulled out and put back.
import QtQuick 2.9
import QtQuick.Window 2.2
import QtQuick.Controls 2.3
import io.qt.backend 1.0
import io.qt.sendpassword 1.0
import io.qt.readfile 1.0
import "Pin.js" as Pin
import "qrc:/common"

Window {
    id: mainwindow
    property bool replug: false
    property bool handedBack: false
    property int count: 0
    property int countmax: read.readfilefirst() === 0 ? 2 : 3
    property int temprtn2: read.readfilefirst() === 0 ? 14 : 0
    property string language: backend.getLanguage()
    visible: true
    width: 355
    height: 437
    color: "white"
    title: "請確認交易內容"

    BackEnd { id: backend }
    SendPassword { id: sendpassword }
    ReadFile { id: read }

    function finish(code) {
        if (handedBack)
            return;
        handedBack = true;
        sendpassword.setErrorcode(code);
        console.debug(code);
        mainwindow.close();
    }
    // The texts carry line feeds made for a wider line; in wrapped lines they would leave short
    // ragged lines. One that starts a numbered point stays; any other joins its two lines,
    // with a blank between Latin words.
    function reflow(text) {
        return text.replace(/([^\n])\n(?!\d\.)(?=([^\n]))/g, function(whole, before, after) {
            return before + (/[!-~]/.test(before) && /[!-~]/.test(after) ? " " : "");
        });
    }
    function tail(text) {
        return text.length > 3 ? text.slice(text.length - 3) : text;
    }
    function ok() {
        var account = read.showaccount();
        var a = tail(account), b = tail(accountField.text);
        console.debug("account=" + account, (replug ? "temp1=" : "account1=") + a, (replug ? "temp2=" : "account2=") + b);
        finish(a === b ? 0 : 5005);
    }
    onClosing: finish(5070)
    Shortcut { sequence: "Escape"; onActivated: mainwindow.finish(5070) }

    Component.onCompleted: {
        var texts = {
            "default": ["請閱讀下列訊息，並在閱讀完畢後，於下方按[確定]：", "1.請確認讀卡機上資料（金額及轉出，轉入帳號）是否正確",
                        "2.請於讀卡機上輸入密碼，並按下 [確認] 鍵。再依螢幕上的\n指示，繼續進行交易", "確認", "取消"],
            "gb": ["请阅读下列讯息，并在阅读完毕后，于下方按[确定]：", "1.请确认读卡机上资料（金额及转出，转入帐号）是否正确",
                   "2.请于读卡机上输入密码，并按下 [确认] 键。再依萤幕上的\n指示，继续进行交易", "确认", "取消"],
            "english": ["Please read the following message and after reading it,\npress [OK] below\n",
                        "1. Please confirm whether the information on the card\nreader (amount and transfer, transfer to the account) is\ncorrect.\n2.Enter the password on the card reader and press the\n[OK] button. Continue to trade according to the\ninstructions on the screen.",
                        null, "OK", "Cancel"],
            "japanese": ["以下のメッセージをお読みになり、下の[OK]を押してください",
                         "1.カードリーダーに関する情報（金額と振込、口座への振込\nが正しいかどうか確認してください。\n2.カードリーダーにパスワードを入力し、[確認]ボタンを押し\nます。 画面の指示に従って取引を続けます。",
                         null, "確認", "キャンセル"]
        };
        var t = texts[language === "big5" ? "default" : language];
        if (!t)
            return;
        line1.text = reflow(t[0]);
        line2.text = reflow(t[1]);
        // English and Japanese hold both points in their second text: the Chinese third
        // line must not stay under them.
        line3.text = replug || t[2] === null ? "" : reflow(t[2]);
        okLabel.text = t[3];
        cancelLabel.text = t[4];
        remain.text = Pin.remainLabel(language);
    }

    Timer {
        interval: 1000
        repeat: true
        running: true
        onTriggered: {
            if (rectangle.counttime <= 0) {
                mainwindow.finish(5073);
                return;
            }
            rectangle.counttime -= 1;
            remain.text = Pin.remainText(backend.getLanguage(), rectangle.counttime);
            if (!mainwindow.replug)
                return;
            var s = read.readfile();
            console.debug("rtn=" + s, "temprtn2=" + mainwindow.temprtn2);
            if (s === mainwindow.temprtn2) {
                mainwindow.temprtn2 = s === 0 ? 14 : 0;
                mainwindow.count += 1;
            }
        }
    }

    Rectangle {
        id: rectangle
        property int counttime: backend.getCountDownTime()
        anchors.fill: parent
        color: "lightblue"
        Image { anchors.fill: parent; source: "qrc:/pwd_bg_ch.bmp" }
        // The box keeps its 230 px unless the instructions need the room: they stack, each
        // wrapped, and end above the account field, so no line lies over another.
        Rectangle {
            x: 23; y: 17; width: 309; color: "white"
            height: Math.min(230, instructions.y - 8 - y)
            TransactionText {
                anchors.fill: parent
                anchors.margins: 2
                font.pixelSize: 12
                text: read.showcontent()
            }
        }
        Column {
            id: instructions
            x: 18; width: 317
            y: Math.min(258, accountField.y - 4 - height)
            Text {
                id: line1
                width: parent.width; color: "red"; font.pixelSize: 12; wrapMode: Text.Wrap
                text: "請閱讀下列訊息，並在閱讀完畢後，於下方按[確定]："
                Accessible.description: "請閱讀下列訊息，並在閱讀完畢後，於下方按[確定]"
            }
            Text {
                id: line2
                width: parent.width; color: "red"; font.pixelSize: 12; wrapMode: Text.Wrap
                text: "1.請確認讀卡機上資料（金額及轉出，轉入帳號）是否正確"
            }
            Text {
                id: line3
                width: parent.width; color: "red"; font.pixelSize: 12; wrapMode: Text.Wrap
                visible: text !== ""
                text: "2.請於讀卡機上輸入密碼，並按下 [確認] 鍵。再依螢幕上的\n指示，繼續進行交易"
            }
        }
        TextField {
            id: accountField
            x: replug ? 234 : 259; y: replug ? 364 : 360
            width: replug ? 101 : 76; height: replug ? 28 : 32
            Keys.onReturnPressed: if (okButton.visible) mainwindow.ok()
        }
        // From the left edge to the account field: the English count-down is five times as wide
        // as the Chinese one.
        Text {
            id: remain
            x: 18; y: 372; width: accountField.x - 24; height: 20; color: "red"; font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter; elide: Text.ElideRight
            text: "剩餘："
        }
        Button {
            id: placeholder
            x: 58; y: 396; width: 68; height: 33
            visible: mainwindow.replug && mainwindow.count < mainwindow.countmax
            contentItem: Text {
                text: "確認"; color: "black"; font.pointSize: 14
                horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
            }
        }
        Button {
            id: okButton
            x: 58; y: 396; width: mainwindow.replug ? 68 : 67; height: 33
            visible: !mainwindow.replug || mainwindow.count >= mainwindow.countmax
            padding: 0
            background: Image { source: "qrc:/pwd_ok.bmp"; FocusFrame { shown: okButton.activeFocus } }
            contentItem: Text {
                id: okLabel
                text: "確認"; color: "white"; font.pointSize: 14
                fontSizeMode: Text.HorizontalFit; minimumPointSize: 9
                horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
            }
            onClicked: mainwindow.ok()
        }
        Button {
            id: cancelButton
            x: 159; y: 396; width: 67; height: 33
            padding: 0
            background: Image { source: "qrc:/pwd_ok.bmp"; FocusFrame { shown: cancelButton.activeFocus } }
            contentItem: Text {
                id: cancelLabel
                text: "取消"; color: "white"; font.pointSize: 14
                fontSizeMode: Text.HorizontalFit; minimumPointSize: 9
                horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
            }
            onClicked: mainwindow.finish(5070)
        }
    }
}
