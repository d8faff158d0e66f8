// One caption button drawn by the client: a 46 px cell with the glyph of
// `glyph` (a code point of the caption icon font, which this system does not
// carry, so the glyph is drawn as a vector of the same design). Reached by
// Tab (a focus ring shows it), Return or Space click it.
import QtQuick
import Vellicast.Ui

Item {
    id: button
    width: 46
    height: 34

    property string glyph: ""
    property string label: ""
    property bool close: false
    property bool active: false
    property bool hot: false
    property bool pressed: false
    signal clicked()

    readonly property bool hover_look: hot || area.containsMouse
    readonly property bool pressed_look: pressed || (area.pressed && area.containsMouse)
    readonly property color fill: close && hover_look
                                  ? (pressed_look ? Theme.close_pressed : Theme.close_hover)
                                  : pressed_look ? Theme.control
                                  : hover_look ? Theme.hover : "transparent"
    readonly property color glyph_color: close && hover_look ? Theme.close_glyph
                                         : !active && !hover_look ? Theme.text_muted
                                         : Theme.text

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: button.clicked()
    activeFocusOnTab: true

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Space) {
            event.accepted = true
            button.clicked()
        }
    }

    Rectangle {
        objectName: "caption_background"
        anchors.fill: parent
        color: button.fill
    }

    // The glyph, 10 x 10 and centred, in 1 px strokes kept on the device
    // pixel grid at every scale.
    VectorGlyph {
        id: mark
        objectName: "caption_glyph"
        x: (button.width - width) / 2
        y: (button.height - height) / 2
        width: 10
        height: 10
        box: 10
        outline_width: 1
        rounded: false
        crisp: true
        tint: button.glyph_color
        Accessible.ignored: true  // the button is named by its label

        readonly property string kind: {
            switch (button.glyph) {
            case "\ue921": return "minimize"
            case "\ue922": return "maximize"
            case "\ue923": return "restore"
            case "\ue8bb": return "close"
            case "\ue92d": return "full_screen"
            case "\ue92c": return "back_to_window"
            }
            return ""
        }

        outline: {
            switch (mark.kind) {
            case "minimize": return "M 0 5.5 L 10 5.5"
            case "maximize": return "M 0.5 0.5 L 9.5 0.5 L 9.5 9.5 L 0.5 9.5 Z"
            case "restore": return "M 0.5 2.5 L 7.5 2.5 L 7.5 9.5 L 0.5 9.5 Z "
                                   + "M 2.5 2.5 L 2.5 0.5 L 9.5 0.5 L 9.5 7.5 L 7.5 7.5"
            case "close": return "M 0 0 L 10 10 M 10 0 L 0 10"
            case "full_screen": return "M 0.5 3.5 L 0.5 0.5 L 3.5 0.5 M 6.5 0.5 L 9.5 0.5 "
                                       + "L 9.5 3.5 M 9.5 6.5 L 9.5 9.5 L 6.5 9.5 "
                                       + "M 3.5 9.5 L 0.5 9.5 L 0.5 6.5"
            case "back_to_window": return "M 0 3.5 L 3.5 3.5 L 3.5 0 M 6.5 0 L 6.5 3.5 "
                                          + "L 10 3.5 M 10 6.5 L 6.5 6.5 L 6.5 10 "
                                          + "M 3.5 10 L 3.5 6.5 L 0 6.5"
            }
            return ""
        }
    }

    FocusRing {
        anchors.margins: 2
        shown: button.activeFocus
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }
}
