// The update card over the whole window: a dimming backdrop that closes the
// card when clicked, and the centred card with its frame and shadow.
import QtQuick
import Vellicast.Ui

ModalCard {
    id: host
    objectName: "update_card"
    name: "update"
    max_card_width: 440
    content_height: panel.implicitHeight

    // A session tab is open (the card warns that updating closes it).
    property bool sessions_open: false

    onDismissed: UpdateActions.close()

    UpdatePanel {
        id: panel
        width: host.card.width
        height: host.card.height
        sessions_open: host.sessions_open
    }
}
