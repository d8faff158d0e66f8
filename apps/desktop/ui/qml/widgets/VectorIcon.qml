// A one-colour vector drawing used as an icon: SVG path data in a square of
// `box` units, filled (`path`) and/or stroked with round ends (`outline`).
// The widget that shows it draws it at its own size in its own tint, so the
// drawing's colours never matter; an icon with no path data is "no icon".
import QtQml

QtObject {
    // Filled subpaths (non-zero winding).
    property string path
    // Stroked subpaths, `outline_width` units wide, round caps and joins.
    property string outline
    property real outline_width: 1.5
    // Side of the square the coordinates are written in.
    property real box: 16

    readonly property bool empty: path === "" && outline === ""
}
