// One line of the statistics panel: a label and, flush right, its value in
// the monospace family. Nothing wraps or elides: the panel grows instead.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

RowLayout {
    id: row

    property string label
    property string value

    spacing: 14

    Text {
        objectName: "label"
        Layout.fillHeight: true
        text: row.label
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.ui_font
        font.pixelSize: 11
        color: "#a6ffffff"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "value"
        Layout.fillWidth: true
        Layout.fillHeight: true
        text: row.value
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.mono_font
        font.pixelSize: 11
        color: "#ffffffff"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
