// The frameless window's resize borders: presses on the outer few pixels hand
// the resize to the window system.
import QtQuick

Item {
    id: edges
    property var window: null
    property bool enabled_: true
    readonly property int band: 4
    readonly property int corner: 10

    component Edge: MouseArea {
        property int sides: 0
        enabled: edges.enabled_
        acceptedButtons: Qt.LeftButton
        onPressed: {
            if (!edges.window.startSystemResize(sides))
                console.warn("the window system refused to resize the window")
        }
    }

    Edge { objectName: "resize_left"; sides: Qt.LeftEdge; x: 0; y: edges.corner; width: edges.band; height: edges.height - 2 * edges.corner; cursorShape: Qt.SizeHorCursor }
    Edge { objectName: "resize_right"; sides: Qt.RightEdge; x: edges.width - edges.band; y: edges.corner; width: edges.band; height: edges.height - 2 * edges.corner; cursorShape: Qt.SizeHorCursor }
    Edge { objectName: "resize_top"; sides: Qt.TopEdge; x: edges.corner; y: 0; width: edges.width - 2 * edges.corner; height: edges.band; cursorShape: Qt.SizeVerCursor }
    Edge { objectName: "resize_bottom"; sides: Qt.BottomEdge; x: edges.corner; y: edges.height - edges.band; width: edges.width - 2 * edges.corner; height: edges.band; cursorShape: Qt.SizeVerCursor }
    Edge { sides: Qt.LeftEdge | Qt.TopEdge; x: 0; y: 0; width: edges.corner; height: edges.band; cursorShape: Qt.SizeFDiagCursor }
    Edge { sides: Qt.LeftEdge | Qt.TopEdge; x: 0; y: 0; width: edges.band; height: edges.corner; cursorShape: Qt.SizeFDiagCursor }
    Edge { sides: Qt.RightEdge | Qt.TopEdge; x: edges.width - edges.corner; y: 0; width: edges.corner; height: edges.band; cursorShape: Qt.SizeBDiagCursor }
    Edge { sides: Qt.RightEdge | Qt.TopEdge; x: edges.width - edges.band; y: 0; width: edges.band; height: edges.corner; cursorShape: Qt.SizeBDiagCursor }
    Edge { sides: Qt.LeftEdge | Qt.BottomEdge; x: 0; y: edges.height - edges.band; width: edges.corner; height: edges.band; cursorShape: Qt.SizeBDiagCursor }
    Edge { sides: Qt.LeftEdge | Qt.BottomEdge; x: 0; y: edges.height - edges.corner; width: edges.band; height: edges.corner; cursorShape: Qt.SizeBDiagCursor }
    Edge { sides: Qt.RightEdge | Qt.BottomEdge; x: edges.width - edges.corner; y: edges.height - edges.band; width: edges.corner; height: edges.band; cursorShape: Qt.SizeFDiagCursor }
    Edge { sides: Qt.RightEdge | Qt.BottomEdge; x: edges.width - edges.band; y: edges.height - edges.corner; width: edges.band; height: edges.corner; cursorShape: Qt.SizeFDiagCursor }
}
