// The 34 x 34 button at the start of the title bar that shows or hides the
// sidebar. Its icon is an outlined window whose narrow left pane is filled
// while the sidebar is shown.
import QtQuick
import QtQuick.Shapes
import Vellicast.Ui

Item {
    id: toggle
    objectName: "sidebar_toggle"
    width: 34
    height: 34

    property bool open: false
    signal clicked()

    readonly property color tint: area.containsMouse ? Theme.text : Theme.text_secondary

    Rectangle {
        anchors.fill: parent
        color: area.containsMouse ? Theme.hover : "transparent"
    }

    // 16 x 16 canvas drawn at 20 x 20.
    Item {
        objectName: "sidebar_toggle_icon"
        x: 7
        y: (toggle.height - 20) / 2
        width: 20
        height: 20
        Accessible.role: Accessible.Graphic

        Shape {
            width: 16
            height: 16
            scale: 1.25
            transformOrigin: Item.TopLeft

            // The filled left pane, following the rounded corners.
            ShapePath {
                objectName: "sidebar_pane"
                strokeWidth: -1
                fillColor: toggle.open ? toggle.tint : "transparent"
                startX: 6; startY: 3
                PathLine { x: 3.95; y: 3 }
                PathArc { x: 1.75; y: 5.2; radiusX: 2.2; radiusY: 2.2; direction: PathArc.Counterclockwise }
                PathLine { x: 1.75; y: 10.8 }
                PathArc { x: 3.95; y: 13; radiusX: 2.2; radiusY: 2.2; direction: PathArc.Counterclockwise }
                PathLine { x: 6; y: 13 }
                PathLine { x: 6; y: 3 }
            }
            // The window outline and the pane divider.
            ShapePath {
                strokeWidth: 1.3
                strokeColor: toggle.tint
                fillColor: "transparent"
                joinStyle: ShapePath.RoundJoin
                capStyle: ShapePath.RoundCap
                startX: 3.95; startY: 3
                PathLine { x: 12.05; y: 3 }
                PathArc { x: 14.25; y: 5.2; radiusX: 2.2; radiusY: 2.2 }
                PathLine { x: 14.25; y: 10.8 }
                PathArc { x: 12.05; y: 13; radiusX: 2.2; radiusY: 2.2 }
                PathLine { x: 3.95; y: 13 }
                PathArc { x: 1.75; y: 10.8; radiusX: 2.2; radiusY: 2.2 }
                PathLine { x: 1.75; y: 5.2 }
                PathArc { x: 3.95; y: 3; radiusX: 2.2; radiusY: 2.2 }
                PathMove { x: 6; y: 3 }
                PathLine { x: 6; y: 13 }
            }
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: toggle.clicked()
    }
}
