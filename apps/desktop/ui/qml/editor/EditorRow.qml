// One labelled row of the host editor: a 108 px label, then the row's
// controls, 8 px apart. Text fields and lists take the width that is left.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

RowLayout {
    id: row

    property string label

    spacing: 8
    Layout.fillWidth: true

    Text {
        objectName: "label"
        Layout.minimumWidth: 108
        Layout.preferredWidth: 108
        Layout.maximumWidth: 108
        Layout.fillHeight: true
        text: row.label
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        font.family: Theme.ui_font
        font.pixelSize: 12
        color: Theme.text_secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
