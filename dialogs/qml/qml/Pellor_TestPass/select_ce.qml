// Certificate chooser: one row per certificate of the caller's list; the row number goes back.
import QtQuick 2.9
import QtQuick.Window 2.2
import QtQuick.Controls 1.4 as Controls1
import QtQuick.Controls 2.3
import io.qt.backend 1.0
import io.qt.sendpassword 1.0
import io.qt.readfile 1.0

Window {
    id: mainwindow
    property string certinfor: read.showcert()
    property int certcount: read.sendcertcount_toUI()
    property int indexofce: 0
    property bool handedBack: false
    visible: true
    width: 450
    height: 300
    title: "Tessaly安控模組"

    BackEnd { id: backend }
    SendPassword { id: sendpassword }
    ReadFile { id: read }

    function finish(code) {
        if (handedBack)
            return;
        handedBack = true;
        if (code === 0) {
            console.debug("indexofce=" + indexofce);
            sendpassword.setErrorcode(0);
            sendpassword.setCertindex(indexofce);
        } else {
            sendpassword.setErrorcode(code);
        }
        mainwindow.close();
    }
    onClosing: finish(5070)
    Shortcut { sequence: "Escape"; onActivated: mainwindow.finish(5070) }

    Image { x: 0; y: 0; width: 450; height: 300; source: "qrc:/module.bmp" }
    Text { x: 122; y: 9; font.pixelSize: 12; text: "原文訊息" }
    TextArea { x: 116; y: 30; width: 305; height: 113 }
    Text { x: 24; y: 137; width: 52; height: 15; font.pixelSize: 12; text: "選擇憑證" }
    Controls1.TableView {
        id: table
        x: 19; y: 165; width: 412; height: 82
        model: ListModel { id: rows }
        Controls1.TableViewColumn { role: "subject"; title: "憑證主旨"; width: 80 }
        Controls1.TableViewColumn { role: "issuer"; title: "憑證發行者"; width: 100 }
        Controls1.TableViewColumn { role: "start"; title: "憑證起始日"; width: 120 }
        Controls1.TableViewColumn { role: "end"; title: "憑證到期日"; width: 120 }
        onClicked: mainwindow.indexofce = row + 1
        Component.onCompleted: {
            var records = mainwindow.certinfor.split("[");
            console.debug("憑證數量＝" + mainwindow.certcount);
            for (var i = 0; i < mainwindow.certcount && i < records.length; ++i) {
                var f = records[i].split("]");
                rows.append({subject: f[0] || "", issuer: f[1] || "", start: f[2] || "", end: f[3] || ""});
            }
        }
    }
    Button {
        x: 206; y: 265; width: 87; height: 27
        padding: 0
        background: Image { source: "qrc:/m_button_1.bmp" }
        contentItem: Text {
            text: backend.getLanguage() === "english" ? "OK" : "確定"
            color: "white"; font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
        }
        onClicked: mainwindow.finish(0)
    }
    Button {
        x: 309; y: 265; width: 87; height: 27
        padding: 0
        background: Image { source: "qrc:/m_button_1.bmp" }
        contentItem: Text {
            text: backend.getLanguage() === "english" ? "Cancel" : "取消"
            color: "white"; font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
        }
        onClicked: mainwindow.finish(5070)
    }
}
