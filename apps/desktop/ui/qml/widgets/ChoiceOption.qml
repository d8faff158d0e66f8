// One 30 px row of a radio-style list: a ring with a dot, then the title.
// Every click is reported (also on the selected row); the embedding moves the
// selection and tells the row whether its list has keyboard focus. In a list
// that has the keyboard the selected row holds it; assistive technology sees
// each row as a radio button named by its title.
import QtQuick
import Vellicast.Ui

// A plain item, not a toolkit control: the toolkit's control drops the
// accessible role set here once assistive technology starts listening.
Item {
    id: root

    property string text
    property bool selected: false
    property bool focused: false

    signal clicked()

    readonly property color ring_color: !root.selected ? Theme.text_secondary
        : root.focused ? Theme.text : Theme.danger
    readonly property int ring_width: root.selected && root.focused ? 2 : 1

    implicitWidth: 13 + 9 + title.implicitWidth
    implicitHeight: 30
    focus: root.selected
    Accessible.role: Accessible.RadioButton
    Accessible.name: root.text
    Accessible.checkable: true
    Accessible.checked: root.selected
    Accessible.onPressAction: root.clicked()

    Rectangle {
        id: ring
        objectName: "ring"
        x: 0
        y: 7.5
        width: 13
        height: 13
        radius: 6.5
        color: "transparent"
        border.width: root.ring_width
        border.color: root.ring_color

        Rectangle {
            objectName: "dot"
            x: 3
            y: 3
            width: 7
            height: 7
            radius: 3.5
            color: root.selected ? Theme.danger : "transparent"
        }
    }

    Text {
        id: title
        objectName: "title"
        x: 13 + 9
        width: Math.max(0, root.width - x)
        height: 30
        text: root.text
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        wrapMode: Text.NoWrap
        maximumLineCount: 1
        font.family: Theme.ui_font
        font.pixelSize: 12
        color: root.selected ? Theme.text : Theme.text_secondary
        Accessible.ignored: true  // the row is named by it
    }

    MouseArea {
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
