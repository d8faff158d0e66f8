// One transfer of the transfer card: the file name with, while the transfer
// runs, a cancel cross at its right end; the state line; and while it runs a
// thin progress bar.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

Column {
    id: row

    property string name
    property string status
    property int transfer: 0
    property real progress: 0
    property bool active: false

    signal cancel(int transfer)

    spacing: 3

    RowLayout {
        objectName: "name_line"
        width: row.width
        spacing: 8

        Text {
            objectName: "name"
            Layout.fillWidth: true
            Layout.minimumHeight: row.active ? 16 : 0
            text: row.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            verticalAlignment: Text.AlignVCenter
            font.family: Theme.ui_font
            font.pixelSize: 12
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            objectName: "cancel_slot"
            active: row.active
            visible: active
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            sourceComponent: Item {
                objectName: "cancel"
                width: 16
                height: 16
                VectorIcon {
                    id: cross
                    outline: "M4 4L12 12M12 4L4 12"
                    outline_width: 1.5
                    box: 16
                }
                TintedIcon {
                    x: 3
                    y: 3
                    width: 10
                    height: 10
                    icon: cross
                    tint: cancel_touch.containsMouse ? Theme.text : Theme.text_secondary
                }
                MouseArea {
                    id: cancel_touch
                    objectName: "cancel_touch"
                    anchors.fill: parent
                    hoverEnabled: true
                    // The row's id at the moment of the click.
                    onClicked: row.cancel(row.transfer)
                }
            }
        }
    }
    Text {
        objectName: "status"
        width: row.width
        text: row.status
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.family: Theme.ui_font
        font.pixelSize: 11
        color: Theme.text_secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Loader {
        objectName: "bar_slot"
        active: row.active
        visible: active
        width: row.width
        height: active ? 3 : 0
        sourceComponent: Rectangle {
            objectName: "track"
            width: 304
            height: 3
            radius: 1.5
            color: Theme.line
            Rectangle {
                objectName: "fill"
                // NaN and negative values leave the track empty.
                width: (row.progress > 0 ? Math.min(row.progress, 1) : 0) * 304
                height: 3
                radius: 1.5
                color: Theme.primary
            }
        }
    }
}
