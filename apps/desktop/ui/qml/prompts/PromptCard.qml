// The card every session prompt draws: centred over the whole area, which it
// covers with a pointer catcher so that no press reaches what lies beneath;
// nothing dims the area. The prompt's content goes into `column`.
// The card takes the keyboard as it appears, on `first_focus` (its default
// button or first field), or once nothing over the window holds the keyboard
// any more; Escape anywhere in the card raises `escaped`, its cancel.
import QtQuick
import Vellicast.Ui

FocusScope {
    id: root

    default property alias content: column.data
    readonly property real card_width: Math.min(root.width - 40, 440)
    readonly property real content_width: root.card_width - 36
    readonly property alias card: card

    property Item first_focus: null
    // False while a sheet or another card over the window has the keyboard.
    property bool keyboard_free: true

    signal escaped()

    function take_focus() {
        if (root.keyboard_free && root.first_focus)
            root.first_focus.forceActiveFocus()
    }

    onKeyboard_freeChanged: root.take_focus()
    Component.onCompleted: root.take_focus()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Escape) {
            event.accepted = true
            root.escaped()
        }
    }

    MouseArea {
        objectName: "blocker"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => { wheel.accepted = true }
    }

    // A soft shadow 14 px below the card.
    Repeater {
        model: 4
        Rectangle {
            x: card.x - index * 4
            y: card.y + 14 - index * 4
            width: card.width + index * 8
            height: card.height + index * 8
            radius: 10 + index * 4
            color: "transparent"
            border.width: 4
            border.color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b,
                                  Theme.shadow.a * (0.22 - index * 0.05))
        }
    }
    Rectangle {
        x: card.x
        y: card.y + 14
        width: card.width
        height: card.height
        radius: 10
        color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, Theme.shadow.a * 0.3)
    }

    Rectangle {
        id: card
        objectName: "card"
        width: root.card_width
        height: column.implicitHeight
        x: (root.width - width) / 2
        y: (root.height - height) / 2
        color: Theme.card
        border.width: 1
        border.color: Theme.border
        radius: 10

        Column {
            id: column
            x: 18
            width: root.content_width
            spacing: 10
            topPadding: 18
            bottomPadding: 18
        }
    }
}
