// Reader chooser: the reader names the caller listed, one to pick.
import QtQuick 2.9
import QtQuick.Window 2.2
import QtQuick.Controls 2.3
import io.qt.backend 1.0
import io.qt.sendpassword 1.0
import io.qt.readfile 1.0

Window {
    id: mainwindow
    property string readername: read.showreader()
    property int readercount: read.sendreadercount_toUI()
    property string readernametomain: ""
    property bool handedBack: false
    visible: true
    width: 410
    height: 125
    title: "請選擇讀卡機"

    BackEnd { id: backend }
    SendPassword { id: sendpassword }
    ReadFile { id: read }

    function finish(code) {
        if (handedBack)
            return;
        handedBack = true;
        if (code === 0)
            read.sendreader(readernametomain);
        sendpassword.setErrorcode(code);
        mainwindow.close();
    }
    onClosing: finish(5070)
    Shortcut { sequence: "Escape"; onActivated: mainwindow.finish(5070) }

    Component.onCompleted: {
        var texts = {"default": ["請選擇讀卡機", "確認", "取消"], "big5": ["請選擇讀卡機", "確認", "取消"],
                     "gb": ["请选择读卡机", "确认", "取消"], "english": ["Please choose a card reader", "OK", "Cancel"],
                     "japanese": ["カードリーダーを選択してください", "確認", "キャンセル"]};
        var t = texts[backend.getLanguage()];
        if (t) {
            mainwindow.title = t[0];
            button.text = t[1];
            button1.text = t[2];
        }
    }

    Grid {
        x: 69; y: 8; width: 247; height: 26
        ComboBox {
            id: combo
            width: 247
            model: ListModel { id: cbitems }
            textRole: "text"
            // Reader names differ in their last words (the slot number): a name too long keeps
            // its start and its end with an ellipsis between, in the box and in the list, and
            // the list takes the window's width.
            contentItem: Text {
                leftPadding: 8
                rightPadding: combo.indicator.width + combo.spacing
                text: combo.displayText
                font: combo.font
                elide: Text.ElideMiddle
                verticalAlignment: Text.AlignVCenter
            }
            delegate: ItemDelegate {
                width: combo.popup.width
                highlighted: combo.highlightedIndex === index
                contentItem: Text {
                    text: model.text
                    font: combo.font
                    elide: Text.ElideMiddle
                    verticalAlignment: Text.AlignVCenter
                }
            }
            popup.x: 8 - combo.parent.x
            popup.width: mainwindow.width - 16
            Component.onCompleted: {
                // Runs of ";" are one separator, as the count was made.
                var pieces = mainwindow.readername.split(";").filter(function(name) { return name !== ""; });
                for (var i = 0; i < mainwindow.readercount && i < pieces.length; ++i)
                    cbitems.append({text: pieces[i]});
                console.debug(mainwindow.readercount);
                currentIndex = 0;
                mainwindow.readernametomain = cbitems.count > 0 ? cbitems.get(0).text : "";
                console.debug("readername=" + mainwindow.readernametomain);
            }
            onCurrentIndexChanged: {
                if (currentIndex >= 0 && currentIndex < cbitems.count) {
                    mainwindow.readernametomain = cbitems.get(currentIndex).text;
                    console.debug("cbitems.get(currentIndex).text=" + mainwindow.readernametomain);
                }
            }
        }
    }
    Button { id: button; x: 69; y: 83; text: "確認"; onClicked: mainwindow.finish(0) }
    Button { id: button1; x: 247; y: 83; text: "取消"; onClicked: mainwindow.finish(5070) }
}
