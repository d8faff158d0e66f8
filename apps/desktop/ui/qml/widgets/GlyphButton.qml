// A small square button that shows a vector icon or, without one, a
// one-character glyph. No frame and no disabled state. Reached by Tab (a
// click does not take focus), it shows a focus ring and Return or Space
// click it; assistive technology sees a button named by `name`.
import QtQuick
import Vellicast.Ui

// A plain item, not a toolkit control: the toolkit's control drops the
// accessible role set here once assistive technology starts listening.
Item {
    id: root

    property string glyph
    property VectorIcon icon: null
    // What the button does, for assistive technology (a glyph names itself).
    property string name: root.glyph

    signal clicked()

    readonly property bool has_icon: root.icon !== null && !root.icon.empty
    readonly property bool under_pointer: pointer.containsMouse
    readonly property color ink: root.under_pointer ? Theme.text : Theme.text_secondary

    implicitWidth: 28
    implicitHeight: 28
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: root.name
    Accessible.onPressAction: root.clicked()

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
            Accessible.ignored: true  // the button is named by it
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
            Accessible.ignored: true  // the button is named instead
        }
    }

    FocusRing {
        radius: 7
        shown: root.activeFocus
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
