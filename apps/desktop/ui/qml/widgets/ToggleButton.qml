// A small borderless on/off button showing an icon or, without one, a
// caption. A click, or Return or Space while it has keyboard focus (reached
// by Tab, shown by a focus ring), asks for the opposite state through
// `toggled`; the embedder keeps `checked`. Assistive technology sees a
// checkable button named by its caption, or by `name` for an icon.
import QtQuick
import Vellicast.Ui

// A plain item, not a toolkit control: the toolkit's control drops the
// accessible role set here once assistive technology starts listening.
Item {
    id: root

    property VectorIcon icon: null
    property string text
    // Written by the embedder only.
    property bool checked: false
    // What the button does, for assistive technology.
    property string name: root.text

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
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: root.name
    Accessible.checkable: true
    Accessible.checked: root.checked
    Accessible.onPressAction: if (root.enabled) root.toggled(!root.checked)
    Accessible.onToggleAction: if (root.enabled) root.toggled(!root.checked)

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Space) {
            event.accepted = true
            root.toggled(!root.checked)
        }
    }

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
        Accessible.ignored: true  // the button is named by it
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
            Accessible.ignored: true  // the button is named instead
        }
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
        onClicked: root.toggled(!root.checked)
    }
}
