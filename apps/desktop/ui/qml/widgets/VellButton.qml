// The program's text push button: plain, primary or destructive, normal or
// small. Reached by Tab (a click does not take focus); Return and Space click
// it while it has keyboard focus. Assistive technology sees a button named by
// its caption, with a press action.
import QtQuick
import Vellicast.Ui

// A plain item, not a toolkit control: the toolkit's control drops the
// accessible role set here once assistive technology starts listening.
Item {
    id: root

    property string text
    // What assistive technology calls the button, where the caption alone
    // would not tell it from another.
    property string accessible_name: root.text
    property bool primary: false
    // Ignored while `primary` is set.
    property bool destructive: false
    property bool small: false
    signal clicked()

    readonly property bool under_pointer: pointer.containsMouse
    readonly property color fill_color: {
        if (!root.enabled) return "transparent"
        if (root.primary) return root.under_pointer ? Theme.primary_hover : Theme.primary
        const a = Theme.accent
        if (root.destructive && root.under_pointer) return Qt.rgba(a.r, a.g, a.b, 0.12)
        return root.under_pointer ? Theme.hover : Theme.control
    }
    readonly property color caption_color: !root.enabled ? Theme.text_muted
        : root.primary ? Theme.on_primary
        : root.destructive ? Theme.accent
        : Theme.text
    readonly property color border_color: !root.enabled ? Theme.line
        : root.activeFocus ? (root.primary ? Theme.text : Theme.danger)
        : root.primary ? root.fill_color
        : Theme.border
    readonly property int border_width: root.activeFocus ? 2 : 1

    implicitWidth: caption.implicitWidth + (root.small ? 20 : 28)
    implicitHeight: root.small ? 20 : 28
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: root.accessible_name
    Accessible.onPressAction: if (root.enabled) root.clicked()

    Keys.onPressed: (event) => {
        // Modifiers are not looked at: Return (or Enter) and Space click.
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Space) {
            event.accepted = true
            root.clicked()
        }
    }

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: root.small ? 5 : 7
        color: root.fill_color
        border.width: root.border_width
        border.color: root.border_color
    }

    Text {
        id: caption
        objectName: "caption"
        anchors.fill: parent
        text: root.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        // Only a button made narrower than its label cuts it.
        anchors.leftMargin: root.small ? 10 : 14
        anchors.rightMargin: root.small ? 10 : 14
        elide: Text.ElideRight
        font.family: Theme.ui_font
        font.pixelSize: root.small ? 12 : 13
        font.weight: Theme.medium_weight
        color: root.caption_color
        Accessible.ignored: true  // the button is named by it
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
