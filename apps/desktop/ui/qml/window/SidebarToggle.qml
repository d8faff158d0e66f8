// The 34 x 34 button at the start of the title bar that shows or hides the
// sidebar. Its icon is an outlined window whose narrow left pane is filled
// while the sidebar is shown. Reached by Tab (a focus ring shows it), Return
// or Space click it; assistive technology sees a button.
import QtQuick
import Vellicast.Ui

Item {
    id: toggle
    objectName: "sidebar_toggle"
    width: 34
    height: 34

    property bool open: false
    signal clicked()

    readonly property color tint: area.containsMouse ? Theme.text : Theme.text_secondary

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: Texts.t("Toggle Sidebar")
    Accessible.onPressAction: toggle.clicked()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Space) {
            event.accepted = true
            toggle.clicked()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: area.containsMouse ? Theme.hover : "transparent"
    }

    // 16 x 16 canvas drawn at 20 x 20.
    VectorGlyph {
        id: icon
        objectName: "sidebar_toggle_icon"
        x: 7
        y: (toggle.height - 20) / 2
        width: 20
        height: 20
        box: 16
        tint: toggle.tint
        // The left pane, following the rounded corners, filled while open.
        path: toggle.open ? "M 6 3 H 3.95 A 2.2 2.2 0 0 0 1.75 5.2 V 10.8 "
                            + "A 2.2 2.2 0 0 0 3.95 13 H 6 Z" : ""
        // The window outline and the pane divider.
        outline: "M 3.95 3 H 12.05 A 2.2 2.2 0 0 1 14.25 5.2 V 10.8 A 2.2 2.2 0 0 1 12.05 13 "
                 + "H 3.95 A 2.2 2.2 0 0 1 1.75 10.8 V 5.2 A 2.2 2.2 0 0 1 3.95 3 Z M 6 3 V 13"
        outline_width: 1.3
        Accessible.ignored: true  // the button is named instead
    }

    FocusRing {
        anchors.margins: 2
        radius: 7
        shown: toggle.activeFocus
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: toggle.clicked()
    }
}
