// One part of a segmented control. Reports clicks (also on the active one),
// and Return or Space while it has keyboard focus (reached by Tab, shown by
// a focus ring); the embedding decides what is active. Assistive technology
// sees a checkable button named by its caption.
import QtQuick
import Vellicast.Ui

// A plain item, not a toolkit control: the toolkit's control drops the
// accessible role set here once assistive technology starts listening.
Item {
    id: root

    property string text
    property bool active: false

    signal clicked()

    readonly property color caption_color: !root.enabled ? Theme.text_muted
        : root.active || pointer.containsMouse ? Theme.text
        : Theme.text_secondary

    implicitWidth: caption.implicitWidth + 22
    implicitHeight: Math.max(0, caption.implicitHeight)
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: root.text
    Accessible.checkable: true
    Accessible.checked: root.active
    Accessible.onPressAction: if (root.enabled) root.clicked()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Space) {
            event.accepted = true
            root.clicked()
        }
    }

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: 6
        color: root.active ? Theme.control : "transparent"
        border.width: root.active ? 1 : 0
        border.color: Theme.line
    }

    Text {
        id: caption
        anchors.fill: parent
        text: root.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.ui_font
        font.pixelSize: 12
        color: root.caption_color
        Accessible.ignored: true  // the segment is named by it
    }

    FocusRing {
        radius: 6
        shown: root.activeFocus
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
