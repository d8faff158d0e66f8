// A small square button that shows a vector icon or, without one, a
// one-character glyph. No frame, no keyboard focus, no disabled state.
import QtQuick
import QtQuick.Templates as T
import Vellicast.Ui

T.Control {
    id: root

    property string glyph
    property VectorIcon icon: null

    signal clicked()

    readonly property bool has_icon: root.icon !== null && !root.icon.empty
    readonly property bool under_pointer: pointer.containsMouse
    readonly property color ink: root.under_pointer ? Theme.text : Theme.text_secondary

    implicitWidth: 28
    implicitHeight: 28
    focusPolicy: Qt.NoFocus
    Accessible.ignored: true

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: 7
        color: root.under_pointer ? Theme.hover : "transparent"
    }

    Loader {
        objectName: "glyph"
        anchors.fill: parent
        active: !root.has_icon
        sourceComponent: Text {
            text: root.glyph
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.family: Theme.ui_font
            font.pixelSize: 14
            color: root.ink
            Accessible.role: Accessible.StaticText
            Accessible.name: root.glyph
        }
    }

    Loader {
        objectName: "icon"
        // Centred: the 16 px square starts at half of what the button has
        // left over, so a 20 px button has it 2 px from each edge.
        x: (root.width - 16) / 2
        y: (root.height - 16) / 2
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
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
