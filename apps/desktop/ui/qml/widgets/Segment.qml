// One part of a segmented control. Reports clicks (also on the active one);
// the embedding decides what is active.
import QtQuick
import QtQuick.Templates as T
import Vellicast.Ui

T.Control {
    id: root

    property string text
    property bool active: false

    signal clicked()

    readonly property color caption_color: !root.enabled ? Theme.text_muted
        : root.active || pointer.containsMouse ? Theme.text
        : Theme.text_secondary

    implicitWidth: caption.implicitWidth + 22
    implicitHeight: Math.max(0, caption.implicitHeight)
    focusPolicy: Qt.NoFocus
    Accessible.ignored: true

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
        Accessible.role: Accessible.StaticText
        Accessible.name: root.text
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
