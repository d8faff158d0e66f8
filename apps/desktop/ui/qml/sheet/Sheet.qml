// The modal sheet of the window that holds the host editor or the settings
// panel: a dimming backdrop whose click closes what is shown, and a centred
// card that scrolls its column once the column is taller than the window
// allows; a control that takes the keyboard is scrolled into view. It keeps
// no state: it shows what Hosts holds and closes through HostActions.
import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Layouts
import Vellicast.Ui

ModalCard {
    id: sheet
    objectName: "sheet"
    name: "sheet"
    max_card_width: 540
    content_height: column.implicitHeight
    max_card_height: sheet.height - 40
    // The host editor opens on its first field, the settings on Done.
    opening_focus: editors.count > 0 && editors.itemAt(0) ? editors.itemAt(0).opening_focus : null

    onDismissed: {
        if (Hosts.settings_open) HostActions.close_settings()
        else HostActions.cancel_editor()
    }

    function show_focused() {
        const item = sheet.Window.activeFocusItem
        let inside = false
        for (let p = item; p && !inside; p = p.parent)
            inside = p === column
        if (!inside)
            return
        const r = item.mapToItem(column, 0, 0, item.width, item.height)
        const margin = 8
        if (r.y - margin < scroller.contentY)
            scroller.contentY = Math.max(0, r.y - margin)
        else if (r.y + r.height + margin > scroller.contentY + scroller.height)
            scroller.contentY = Math.max(0, Math.min(scroller.contentHeight - scroller.height,
                                                     r.y + r.height + margin - scroller.height))
    }

    Connections {
        target: sheet.Window.window
        function onActiveFocusItemChanged() { sheet.show_focused() }
    }

    Flickable {
        id: scroller
        objectName: "sheet_scroller"
        width: sheet.card.width
        height: sheet.card.height
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick

        B.ScrollBar.vertical: B.ScrollBar {
            objectName: "sheet_scroll_bar"
            // Shown exactly while the column does not fit, clear of the
            // card's rounded corners.
            policy: scroller.contentHeight > scroller.height ? B.ScrollBar.AlwaysOn
                                                             : B.ScrollBar.AlwaysOff
            topPadding: 6
            bottomPadding: 6
        }

        ColumnLayout {
            id: column
            objectName: "sheet_column"
            width: scroller.width
            spacing: 0

            Repeater {
                id: editors
                objectName: "sheet_editors"
                model: Hosts.editor
                // One panel per row of Hosts.editor, at the column's width
                // and the height it wants for that width.
                delegate: EditorPanel {
                    required property int index
                    required property var record
                    objectName: "editor_panel"
                    editor_data: record
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                }
            }

            Loader {
                objectName: "sheet_settings"
                active: Hosts.settings_open
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: item ? item.implicitHeight : 0
                sourceComponent: SettingsPanel {
                    settings: Hosts.settings
                    problems: Hosts.problems
                    reveal_label: Hosts.mac_client ? Texts.t("Reveal in Finder")
                                                   : Texts.t("Show folder")
                }
            }
        }
    }
}
