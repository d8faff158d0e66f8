// The update card over the whole window: a dimming backdrop that closes the
// card when clicked, and the centred card with its frame and shadow.
import QtQuick
import Vellicast.Ui

Item {
    id: host
    objectName: "update_card"

    // A session tab is open (the card warns that updating closes it).
    property bool sessions_open: false

    Rectangle {
        objectName: "update_backdrop"
        anchors.fill: parent
        color: Theme.scrim
    }

    MouseArea {
        objectName: "update_backdrop_catcher"
        anchors.fill: parent
        onClicked: Updates.close()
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
        objectName: "update_card_frame"
        width: Math.min(host.width - 40, 440)
        height: panel.implicitHeight
        x: (host.width - width) / 2
        y: (host.height - height) / 2
        color: Theme.card
        border.width: 1
        border.color: Theme.border
        radius: 10

        // Clicks on the card never reach the backdrop.
        MouseArea {
            anchors.fill: parent
        }

        UpdatePanel {
            id: panel
            width: card.width
            height: card.height
            sessions_open: host.sessions_open
        }
    }
}
