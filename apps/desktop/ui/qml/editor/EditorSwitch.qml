// An on/off option of the host editor (the toolkit's standard switch in the
// window's colours). It shows `on`; a flip by the user reports the new state
// through `flipped` with the switch's `key`, and the switch then shows `on`
// again, which the application has set to the new state by then.
import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Layouts
import Vellicast.Ui

B.Switch {
    id: toggle

    property bool on: false

    signal flipped(bool on)

    checked: toggle.on
    padding: 0
    spacing: 8
    focusPolicy: Qt.StrongFocus
    Layout.fillWidth: true
    Layout.minimumWidth: Math.max(40, implicitWidth)
    Layout.minimumHeight: Math.max(20, implicitHeight)
    font.family: Theme.ui_font
    font.pixelSize: 13

    Accessible.role: Accessible.CheckBox
    Accessible.name: toggle.text
    Accessible.checkable: true
    Accessible.checked: toggle.checked
    Accessible.onPressAction: toggle.flip_as_user()
    Accessible.onToggleAction: toggle.flip_as_user()

    onToggled: {
        toggle.flipped(toggle.checked)
        toggle.checked = Qt.binding(() => toggle.on)
    }

    // What a click does, for assistive technology.
    function flip_as_user() {
        if (!toggle.enabled) return
        toggle.toggle()
        toggle.toggled()
    }

    indicator: Rectangle {
        objectName: "track"
        implicitWidth: 32
        implicitHeight: 18
        x: toggle.leftPadding
        y: (toggle.height - height) / 2
        radius: 9
        color: !toggle.enabled ? "transparent" : toggle.checked ? Theme.primary : Theme.control
        border.width: toggle.visualFocus ? 2 : 1
        border.color: toggle.visualFocus ? Theme.danger
            : toggle.checked && toggle.enabled ? Theme.primary
            : toggle.enabled ? Theme.border : Theme.line
        Rectangle {
            objectName: "knob"
            width: 12
            height: 12
            radius: 6
            y: 3
            x: toggle.checked ? parent.width - width - 3 : 3
            color: !toggle.enabled ? Theme.text_muted
                : toggle.checked ? Theme.on_primary : Theme.text_secondary
        }
    }

    contentItem: Text {
        leftPadding: toggle.indicator.width + toggle.spacing
        text: toggle.text
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        font: toggle.font
        color: toggle.enabled ? Theme.text : Theme.text_muted
        Accessible.ignored: true
    }
}
