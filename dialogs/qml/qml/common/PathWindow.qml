// File and folder choosers, and the certificate form (account, path, password). A chosen
// file comes back through SendPassword.setPath, which turns its URL into a path.
import QtQuick 2.9
import QtQuick.Window 2.2
import QtQuick.Controls 2.3
import QtQuick.Dialogs 1.2
import io.qt.sendpassword 1.0

Window {
    id: mainwindow
    property string kind: "file"  // "file", "folder" or "form"
    property bool handedBack: false
    readonly property bool form: kind === "form"
    visible: true
    width: 400
    height: form ? 240 : 140
    flags: Qt.Window | Qt.FramelessWindowHint
    title: form ? "憑證管理介面" : "請選擇存擋路徑"

    SendPassword { id: sendpassword }

    function finish(code) {
        if (handedBack)
            return;
        handedBack = true;
        sendpassword.setErrorcode(code);
        mainwindow.close();
    }
    function ok() {
        if (form) {
            sendpassword.setAccount(textField.text);
            sendpassword.setPath(textField1.text);
            sendpassword.setPassword(textField2.text);
            finish(0);
        } else if (textField1.text === "") {
            finish(5005);
        } else {
            sendpassword.setPath(textField1.text);
            finish(0);
        }
    }
    onClosing: finish(5070)
    Shortcut { sequence: "Escape"; onActivated: mainwindow.finish(5070) }

    FileDialog {
        id: fileDialog
        selectFolder: mainwindow.kind === "folder"
        folder: shortcuts.desktop
        onAccepted: {
            console.debug(fileDialog.fileUrls);
            textField1.text = fileDialog.fileUrl.toString();
        }
    }

    Text {
        x: form ? 164 : 146; y: form ? 7 : 9
        font.pixelSize: 12
        text: form ? "憑證管理介面" : "請選擇檔案路徑"
    }
    Text { visible: form; x: 18; y: 32; font.bold: true; font.pixelSize: 12; text: "使用者帳戶" }
    TextField {
        id: textField
        visible: form
        x: 94; y: 32; width: 200; height: 26
        text: sendpassword.get_certificate_Account()
    }
    Text {
        x: form ? 10 : 14; y: form ? 88 : 41
        font.bold: true; font.pixelSize: 12
        text: form ? "憑證存放路徑" : (kind === "folder" ? "憑證存放路徑" : "憑證檔案路徑")
    }
    TextField {
        id: textField1
        x: 94; y: form ? 88 : 41; width: 200; height: 26
        text: sendpassword.get_certificate_Path()
    }
    Button {
        x: 312; y: form ? 88 : 41; width: 58; height: 26
        text: "瀏覽"
        font.family: "Times New Roman"
        font.weight: Font.Medium
        onClicked: fileDialog.open()
    }
    Text { visible: form; x: 33; y: 141; font.bold: true; font.pixelSize: 12; text: "憑證密碼" }
    TextField {
        id: textField2
        visible: form
        x: 94; y: 141; width: 200; height: 26
        echoMode: TextInput.Password
    }
    Button { x: 94; y: form ? 185 : 83; width: 84; height: 35; text: "確認"; onClicked: mainwindow.ok() }
    Button { x: 210; y: form ? 185 : 83; width: 84; height: 35; text: "取消"; onClicked: mainwindow.finish(5070) }
}
