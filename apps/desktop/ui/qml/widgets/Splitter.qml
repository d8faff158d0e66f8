// The 5 px handle between the sidebar and the session area. A primary-button
// drag moves `value` within its bounds (the lower bound wins when they
// cross); the release of any button after a press reports `released`.
import QtQuick
import Vellicast.Ui

Rectangle {
    id: root

    property real value: 0
    property real min_value: 0
    property real max_value: 0

    signal released()

    readonly property bool highlighted: pointer.dragging || pointer.containsMouse

    width: 5
    implicitWidth: 5
    color: Theme.chrome
    border.width: 0

    Rectangle {
        objectName: "line"
        x: 4
        width: 1
        height: root.height
        color: root.highlighted ? Theme.text_secondary : Theme.line
    }

    MouseArea {
        id: pointer
        x: 0
        width: 5
        height: root.height
        hoverEnabled: true
        cursorShape: Qt.SplitHCursor
        acceptedButtons: Qt.AllButtons
        // Only a press of the primary button starts a drag.
        property bool dragging: false
        property real press_x: 0

        onPressed: (mouse) => {
            if (mouse.button === Qt.LeftButton) {
                dragging = true
                press_x = mouse.x
            }
        }
        onPositionChanged: (mouse) => {
            if (!dragging) return
            const moved = root.value + (mouse.x - press_x)
            root.value = Math.max(root.min_value, Math.min(moved, root.max_value))
        }
        onReleased: (mouse) => {
            if (mouse.button === Qt.LeftButton) dragging = false
            root.released()
        }
        onCanceled: dragging = false
    }
}
