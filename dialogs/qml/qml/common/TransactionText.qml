// The transaction text in a box of fixed size: styled text (the dispatcher has reduced it to
// harmless tags), wrapped, and scrolled by the wheel, the scroll bar or the arrow, page, Home
// and End keys when it is longer than the box, so that no line stays out of reach.
import QtQuick 2.9
import QtQuick.Controls 2.3

Flickable {
    id: box
    property alias text: label.text
    property alias color: label.color
    property alias font: label.font
    readonly property bool overflows: contentHeight > height
    clip: true
    contentWidth: width
    // The text keeps clear of the focus frame.
    readonly property int inset: 4
    contentHeight: label.height + 2 * inset
    boundsBehavior: Flickable.StopAtBounds
    activeFocusOnTab: true
    Accessible.role: Accessible.StaticText
    Accessible.description: label.text

    function scrollBy(dy) {
        contentY = Math.max(0, Math.min(contentHeight - height, contentY + dy));
    }
    Keys.onUpPressed: scrollBy(-label.font.pixelSize)
    Keys.onDownPressed: scrollBy(label.font.pixelSize)
    Keys.onPressed: {
        if (event.key === Qt.Key_PageDown || event.key === Qt.Key_PageUp)
            scrollBy(event.key === Qt.Key_PageDown ? height : -height);
        else if (event.key === Qt.Key_End || event.key === Qt.Key_Home)
            scrollBy(event.key === Qt.Key_End ? contentHeight : -contentHeight);
        else
            return;
        event.accepted = true;
    }

    Text {
        id: label
        x: box.inset; y: box.inset
        width: box.width - 2 * box.inset - (box.overflows ? 10 : 0)
        wrapMode: Text.Wrap
        textFormat: Text.StyledText
    }
    ScrollBar.vertical: ScrollBar { policy: box.overflows ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
    // A child of the box itself, not of its content, so it stays put while the text scrolls.
    FocusFrame { parent: box; shown: box.activeFocus }
}
