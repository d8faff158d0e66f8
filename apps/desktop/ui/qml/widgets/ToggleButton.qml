// A small borderless on/off button showing an icon or, without one, a
// caption. A click asks for the opposite state through `toggled`; the
// embedder keeps `checked`.
import QtQuick
import QtQuick.Templates as T
import Vellicast.Ui

T.Control {
    id: root

    property VectorIcon icon: null
    property string text
    // Written by the embedder only.
    property bool checked: false

    signal toggled(bool on)

    readonly property bool has_icon: root.icon !== null && !root.icon.empty
    readonly property bool under_pointer: pointer.containsMouse
    readonly property color fill_color: !root.enabled ? "transparent"
        : root.checked ? Theme.selected
        : root.under_pointer ? Theme.hover
        : "transparent"
    readonly property color ink: !root.enabled ? Theme.text_muted
        : root.checked ? Theme.danger
        : root.under_pointer ? Theme.text
        : Theme.text_secondary

    implicitWidth: root.has_icon ? 28 : caption.implicitWidth + 20
    implicitHeight: 28
    height: 28
    focusPolicy: Qt.NoFocus
    Accessible.ignored: true

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: 6
        border.width: 0
        color: root.fill_color
    }

    Text {
        id: caption
        objectName: "caption"
        x: 0
        y: 0
        width: root.width
        height: 28
        visible: !root.has_icon
        text: root.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.ui_font
        font.pixelSize: 12
        color: root.ink
        Accessible.role: Accessible.StaticText
        Accessible.name: root.text
    }

    Loader {
        objectName: "icon"
        x: (root.width - 16) / 2
        y: 6
        width: 16
        height: 16
        active: root.has_icon
        sourceComponent: TintedIcon {
            icon: root.icon
            tint: root.ink
        }
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        onClicked: root.toggled(!root.checked)
    }
}
