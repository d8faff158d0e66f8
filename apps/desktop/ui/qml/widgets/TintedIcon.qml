// Draws a VectorIcon scaled into this item's square, in one tint colour.
// Exposed to accessibility as an image without a label.
import QtQuick
import QtQuick.Shapes

Item {
    id: root

    property VectorIcon icon: null
    property color tint: "black"

    readonly property real unit: root.icon && root.icon.box > 0 ? root.width / root.icon.box : 1

    implicitWidth: 16
    implicitHeight: 16
    Accessible.role: Accessible.Graphic
    Accessible.name: ""

    Shape {
        anchors.fill: parent
        visible: root.icon !== null && !root.icon.empty
        antialiasing: true
        ShapePath {
            fillColor: root.tint
            strokeColor: "transparent"
            strokeWidth: 0
            fillRule: ShapePath.WindingFill
            scale: Qt.size(root.unit, root.unit)
            PathSvg { path: root.icon ? root.icon.path : "" }
        }
        ShapePath {
            fillColor: "transparent"
            strokeColor: root.tint
            strokeWidth: root.icon ? root.icon.outline_width * root.unit : 0
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            scale: Qt.size(root.unit, root.unit)
            PathSvg { path: root.icon ? root.icon.outline : "" }
        }
    }
}
