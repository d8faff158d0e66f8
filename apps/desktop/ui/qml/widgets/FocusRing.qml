// The keyboard focus ring of a control that draws no frame of its own: a
// 2 px border in the focus colour along the control's outline, shown while
// the control has keyboard focus. It takes no input and tells assistive
// technology nothing.
import QtQuick
import Vellicast.Ui

Rectangle {
    // Whether the ring shows; embedders bind it to their control's focus.
    property bool shown: false

    objectName: "focus_ring"
    anchors.fill: parent
    visible: shown
    color: "transparent"
    border.width: 2
    border.color: Theme.danger
    Accessible.ignored: true
}
