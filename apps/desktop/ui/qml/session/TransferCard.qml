// The floating card of the file transfers of the active session: a header
// that drags it, "Transfers" and a close button, then one row per transfer.
// Its place lives in the session area, so it comes back where it was left;
// it reports its rectangle whenever it moves or changes size.
import QtQuick
import Vellicast.Ui

Rectangle {
    id: card

    // The session area that holds the card.
    property Item area: null

    readonly property real area_width: card.area ? card.area.width : 0
    readonly property real area_height: card.area ? card.area.height : 0
    readonly property real list_height: list.implicitHeight

    width: 320
    height: card.list_height + 44
    x: !card.area ? 0 : !card.area.transfers_moved ? card.area_width - 320 - 16
        : Math.max(Math.min(card.area.transfers_x, Math.max(card.area_width - 320, 0)), 0)
    y: !card.area ? 0 : !card.area.transfers_moved ? card.area_height - card.height - 16
        : Math.max(Math.min(card.area.transfers_y, Math.max(card.area_height - card.height, 0)), 0)
    color: Qt.rgba(Theme.card.r, Theme.card.g, Theme.card.b, Theme.card.a * 0.96)
    border.width: 1
    border.color: Theme.border
    radius: 8

    function report() {
        if (!card.area) return
        AreaReports.transfers_rect(card.x, card.y, 320, card.list_height + 44)
    }

    ChangeWatcher { id: watch_height; value: card.height; onChanged_after: card.report() }
    ChangeWatcher { id: watch_width; value: card.width; onChanged_after: card.report() }
    ChangeWatcher { id: watch_x; value: card.x; onChanged_after: card.report() }
    ChangeWatcher { id: watch_y; value: card.y; onChanged_after: card.report() }
    Component.onCompleted: {
        card.report()
        for (const w of [watch_height, watch_width, watch_x, watch_y])
            w.arm()
    }

    // Takes presses anywhere on the card, so none reaches the picture.
    MouseArea {
        objectName: "card_touch"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => { wheel.accepted = true }
    }

    Item {
        objectName: "header"
        width: 320
        height: 28

        MouseArea {
            objectName: "header_touch"
            anchors.fill: parent
            property real press_x: 0
            property real press_y: 0
            onPressed: (mouse) => { press_x = mouse.x; press_y = mouse.y }
            onPositionChanged: (mouse) => {
                if (!pressed || !card.area) return
                const nx = card.x + (mouse.x - press_x)
                const ny = card.y + (mouse.y - press_y)
                card.area.transfers_x = nx
                card.area.transfers_y = ny
                card.area.transfers_moved = true
            }
        }
        SectionLabel {
            objectName: "title"
            x: 10
            y: (28 - height) / 2
            text: Texts.t("Transfers")
        }
        GlyphButton {
            objectName: "close"
            x: 296
            y: 4
            width: 20
            height: 20
            glyph: "×"
            onClicked: if (card.area) card.area.transfers_closed()
        }
    }

    Column {
        id: list
        objectName: "rows"
        x: 8
        y: 32
        width: 304
        spacing: 8

        Repeater {
            model: card.area ? card.area.transfers : null
            TransferRowItem {
                objectName: "transfer_row_" + index
                width: 304
                name: model.name
                status: model.status
                transfer: model.id
                progress: model.progress
                active: model.active
                onCancel: (transfer) => { if (card.area) SessionControls.cancel_transfer(card.area.tab_index, transfer) }
            }
        }
    }
}
