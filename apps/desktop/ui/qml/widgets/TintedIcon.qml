// Draws a VectorIcon scaled into this item's square, in one tint colour.
// Exposed to accessibility as an image without a label.
import QtQuick
import Vellicast.Ui

Item {
    id: root

    property VectorIcon icon: null
    property color tint: "black"

    implicitWidth: 16
    implicitHeight: 16
    Accessible.role: Accessible.Graphic
    Accessible.name: ""

    VectorGlyph {
        anchors.fill: parent
        visible: root.icon !== null && !root.icon.empty
        path: root.icon ? root.icon.path : ""
        outline: root.icon ? root.icon.outline : ""
        outline_width: root.icon ? root.icon.outline_width : 0
        box: root.icon ? root.icon.box : 16
        tint: root.tint
    }
}
