// One line of the sidebar's host list: a host (dot, name and detail, time,
// and the edit control while selected) or a section header (caption and an
// optional action, a button). It shows the row it is given and calls
// HostActions with the row's key. Assistive technology sees a list item
// named by the host or the caption.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

Item {
    id: entry

    property hostRow row
    property bool selected: false

    readonly property bool is_host: entry.row.section === Codes.RowSection.Host
    readonly property bool under_pointer: area.containsMouse

    height: entry.is_host ? 44 : 30
    Accessible.role: Accessible.ListItem
    Accessible.name: entry.is_host ? entry.row.name : Texts.header(entry.row.section)
    Accessible.selected: entry.selected

    Rectangle {
        objectName: "row_background"
        anchors.fill: parent
        radius: 7
        visible: entry.is_host
        color: entry.selected ? Theme.selected : entry.under_pointer ? Theme.hover : "transparent"
    }

    // Headers neither highlight nor react.
    MouseArea {
        id: area
        objectName: "row_area"
        anchors.fill: parent
        enabled: entry.is_host
        hoverEnabled: true
        onClicked: HostActions.select(entry.row.key)
        onDoubleClicked: HostActions.activate(entry.row.key)
    }

    Loader {
        objectName: "host_content"
        anchors.fill: parent
        active: entry.is_host
        visible: active
        sourceComponent: Item {
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                spacing: 9

                Dot {
                    objectName: "row_dot"
                    Layout.alignment: Qt.AlignVCenter
                    Layout.preferredWidth: 7
                    Layout.preferredHeight: 7
                    tone: entry.row.tone
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 1

                    Text {
                        objectName: "row_name"
                        Layout.fillWidth: true
                        text: entry.row.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: Theme.ui_font
                        font.pixelSize: 13
                        color: Theme.text
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        objectName: "row_detail"
                        Layout.fillWidth: true
                        text: Texts.detail(entry.row.detail, entry.row.view_only, entry.row.exclusive,
                                           entry.row.mode)
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: Theme.ui_font
                        font.pixelSize: 11
                        color: entry.row.accent ? Theme.accent
                             : entry.selected ? Theme.text_secondary : Theme.text_muted
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                Text {
                    objectName: "row_time"
                    visible: entry.row.ago.kind !== 0
                    Layout.alignment: Qt.AlignVCenter
                    text: Texts.ago(entry.row.ago)
                    textFormat: Text.PlainText
                    font.family: Theme.ui_font
                    font.pixelSize: 11
                    color: entry.row.tone > Codes.Tone.Seen ? Theme.danger
                         : entry.selected ? Theme.text_secondary : Theme.text_muted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Rectangle {
                    objectName: "row_edit"
                    visible: entry.selected
                    Layout.alignment: Qt.AlignVCenter
                    Layout.preferredWidth: 22
                    Layout.preferredHeight: 22
                    radius: 5
                    color: edit_area.containsMouse ? Theme.control : "transparent"
                    Accessible.role: Accessible.Button
                    Accessible.name: Texts.t("Edit Host")
                    Accessible.onPressAction: HostActions.edit(entry.row.key)

                    VectorGlyph {
                        anchors.centerIn: parent
                        width: 16
                        height: 16
                        box: 16
                        tint: edit_area.containsMouse ? Theme.text : Theme.text_secondary
                        path: "M 2.2 8 A 1.3 1.3 0 1 0 4.8 8 A 1.3 1.3 0 1 0 2.2 8 Z "
                              + "M 6.7 8 A 1.3 1.3 0 1 0 9.3 8 A 1.3 1.3 0 1 0 6.7 8 Z "
                              + "M 11.2 8 A 1.3 1.3 0 1 0 13.8 8 A 1.3 1.3 0 1 0 11.2 8 Z"
                        Accessible.ignored: true
                    }

                    MouseArea {
                        id: edit_area
                        objectName: "row_edit_area"
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: HostActions.edit(entry.row.key)
                    }
                }
            }
        }
    }

    Loader {
        objectName: "header_content"
        x: 10
        width: Math.max(0, entry.width - 20)
        height: 26
        active: !entry.is_host
        visible: active
        sourceComponent: Item {
            readonly property string action: Texts.header_action(entry.row.section)

            SectionLabel {
                objectName: "header_caption"
                anchors.left: parent.left
                anchors.right: action_text.visible ? action_text.left : parent.right
                anchors.bottom: parent.bottom
                text: Texts.header(entry.row.section)
                elide: Text.ElideRight
            }

            Text {
                id: action_text
                objectName: "header_action"
                visible: parent.action !== ""
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                text: parent.action
                textFormat: Text.PlainText
                font.family: Theme.ui_font
                font.pixelSize: 11
                color: action_area.containsMouse ? Theme.text : Theme.text_muted
                // A button and a stop for Tab, the one after the list.
                activeFocusOnTab: visible
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.onPressAction: HostActions.header_action(entry.row.key)
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                            || event.key === Qt.Key_Space) {
                        event.accepted = true
                        HostActions.header_action(entry.row.key)
                    } else if (event.key === Qt.Key_Backtab
                               || (event.key === Qt.Key_Tab && (event.modifiers & Qt.ShiftModifier))) {
                        // Back to the list, which the toolkit's order skips
                        // from inside it.
                        event.accepted = true
                        const list = entry.ListView.view
                        action_text.focus = false
                        if (!list) return
                        if (list.currentItem) list.currentItem.forceActiveFocus(Qt.BacktabFocusReason)
                        else list.forceActiveFocus(Qt.BacktabFocusReason)
                    }
                }
                // Left for another control: the list's keyboard goes back to
                // its current row.
                onActiveFocusChanged: {
                    const list = entry.ListView.view
                    if (!activeFocus && list && Window.activeFocusItem) {
                        if (list.currentItem) list.currentItem.focus = true
                        else action_text.focus = false
                    }
                }
                function offer_stop() {
                    const list = entry.ListView.view
                    if (visible && list) list.action_stop = action_text
                }
                Component.onCompleted: offer_stop()
                onVisibleChanged: offer_stop()

                FocusRing {
                    anchors.margins: -2
                    radius: 4
                    shown: action_text.activeFocus
                }
                MouseArea {
                    id: action_area
                    objectName: "header_action_area"
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: HostActions.header_action(entry.row.key)
                }
            }
        }
    }
}
