// One filter chip: its caption with 8 px on each side. It shows the active
// look only when told to; a click, or Return or Space while it has keyboard
// focus (reached by Tab, shown by a focus ring), merely reports itself.
// Assistive technology sees a checkable button named by its caption.
import QtQuick
import Vellicast.Ui

Rectangle {
    id: chip

    property string text
    property bool selected: false
    signal clicked()

    readonly property bool under_pointer: area.containsMouse

    width: caption.implicitWidth + 16
    height: 22
    radius: 6
    color: chip.selected ? Theme.control : chip.under_pointer ? Theme.hover : "transparent"
    border.width: chip.selected ? 1 : 0
    border.color: Theme.line
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: chip.text
    Accessible.checkable: true
    Accessible.checked: chip.selected
    Accessible.onPressAction: chip.clicked()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Space) {
            event.accepted = true
            chip.clicked()
        }
    }

    Text {
        id: caption
        objectName: "chip_caption"
        anchors.fill: parent
        text: chip.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.ui_font
        font.pixelSize: 12
        color: chip.selected || chip.under_pointer ? Theme.text : Theme.text_secondary
        Accessible.ignored: true  // the chip is named by it
    }

    FocusRing {
        radius: 6
        shown: chip.activeFocus
    }

    MouseArea {
        id: area
        objectName: "chip_area"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: chip.clicked()
    }
}
