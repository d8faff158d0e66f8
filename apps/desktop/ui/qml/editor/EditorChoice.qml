// A drop-down list of the host editor (the toolkit's standard combo box in
// the window's colours). It shows the entry `current` names; a pick reports
// the entry's index through `picked` and the list then shows `current`
// again, so it never keeps a choice the application did not take.
import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Layouts
import Vellicast.Ui

B.ComboBox {
    id: list

    property int current: 0

    signal picked(int index)

    currentIndex: list.current
    implicitHeight: 32
    Layout.minimumWidth: 160
    Layout.minimumHeight: 32
    Layout.fillWidth: true
    Layout.fillHeight: true
    focusPolicy: Qt.StrongFocus
    font.family: Theme.ui_font
    font.pixelSize: 13
    // Answered by the program's interface for combo boxes (value, expand).
    Accessible.role: Accessible.ComboBox

    palette.button: Theme.control
    palette.buttonText: Theme.text
    palette.window: Theme.card
    palette.windowText: Theme.text
    palette.base: Theme.card
    palette.text: Theme.text
    palette.dark: Theme.text_secondary
    palette.mid: Theme.hover
    palette.midlight: Theme.hover
    palette.light: Theme.hover
    palette.highlight: Theme.selected
    palette.highlightedText: Theme.text

    onActivated: (index) => {
        list.picked(index)
        list.currentIndex = Qt.binding(() => list.current)
    }

    background: Rectangle {
        objectName: "background"
        implicitWidth: 160
        implicitHeight: 32
        radius: 6
        color: !list.enabled ? "transparent" : list.hovered || list.down ? Theme.hover : Theme.control
        border.width: list.visualFocus ? 2 : 1
        border.color: list.visualFocus ? Theme.danger : list.enabled ? Theme.border : Theme.line
    }
}
