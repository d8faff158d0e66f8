// The form every modal card of the window shares: a dimming backdrop over
// the whole window whose click dismisses the card, and one centred card with
// a frame, rounded corners and a soft drop shadow. Presses on the card never
// reach the backdrop; nothing behind the backdrop sees the pointer. The
// card's content goes into `card`.
import QtQuick
import Vellicast.Ui

Item {
    id: host

    // Prefix of the objectNames: <name>_backdrop, <name>_backdrop_catcher,
    // <name>_card_frame.
    property string name: "modal"
    property real max_card_width: 440
    // What the content asks for, and the most the window allows.
    property real content_height: 0
    property real max_card_height: Infinity

    default property alias content: card.data
    readonly property alias card: card

    // A left click on the backdrop, outside the card.
    signal dismissed()

    Rectangle {
        objectName: host.name + "_backdrop"
        anchors.fill: parent
        color: Theme.scrim
    }

    MouseArea {
        objectName: host.name + "_backdrop_catcher"
        anchors.fill: parent
        // Every button and the hover stop here: the control under the
        // backdrop never reacts.
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onClicked: (mouse) => { if (mouse.button === Qt.LeftButton) host.dismissed() }
        onWheel: (wheel) => { wheel.accepted = true }
    }

    // A soft shadow 14 px below the card: rings of falling opacity spread
    // over the 34 px blur (drawn the same on every scene-graph backend).
    Repeater {
        model: 6
        Rectangle {
            readonly property real spread: 34 * (index + 1) / 12
            x: card.x - spread
            y: card.y + 14 - spread
            width: card.width + 2 * spread
            height: card.height + 2 * spread
            radius: 10 + spread
            color: Theme.shadow
            opacity: 0.22 * (6 - index) / 6
        }
    }

    Rectangle {
        id: card
        objectName: host.name + "_card_frame"
        width: Math.min(host.width - 40, host.max_card_width)
        height: Math.min(host.content_height, host.max_card_height)
        x: (host.width - width) / 2
        y: (host.height - height) / 2
        color: Theme.card
        border.width: 1
        border.color: Theme.border
        radius: 10

        // Clicks on the card's empty parts never reach the backdrop.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }
    }
}
