// The program's compact select: a muted caption, the current entry and a
// small triangle. A click opens the list of entries under it; choosing a row
// reports its index through `selected` and closes the list. The control never
// changes `current_index` itself: the embedder does. Reached by Tab (a click
// does not take focus), it shows a focus ring and Return or Space open the
// list; keyboard focus comes back to it when a list so opened closes.
// Assistive technology sees a combo box named by its caption, with the
// current entry as its description, and the list's rows as items that a
// press action chooses.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Vellicast.Ui

// A plain item, not a toolkit control: the toolkit's control drops the
// accessible role set here once assistive technology starts listening.
Item {
    id: root

    // The entries: an array (or string list) of texts.
    property var items: []
    // When not empty, entry 0 before the items.
    property string leading_entry
    // Index into the combined list; written only by the embedder.
    property int current_index: 0
    property string label

    signal selected(int index)

    // The open list holds keyboard focus.
    readonly property bool list_open: scope.activeFocus

    readonly property var entries: {
        const out = []
        if (root.leading_entry !== "") out.push(root.leading_entry)
        const n = root.items ? root.items.length || 0 : 0
        for (let i = 0; i < n; ++i) out.push(String(root.items[i]))
        return out
    }
    readonly property string value_text: root.current_index >= 0
        && root.current_index < root.entries.length ? root.entries[root.current_index] : ""
    readonly property bool lit: root.enabled && (pointer.containsMouse || root.list_open)
    readonly property color fill_color: root.lit ? Theme.hover : "transparent"
    readonly property color value_color: root.enabled ? Theme.text : Theme.text_muted
    // The open list, for tests and embedders that must know.
    readonly property alias popup: list

    implicitWidth: row.implicitWidth + 16
    implicitHeight: 28
    height: 28
    activeFocusOnTab: true
    Accessible.role: Accessible.ComboBox
    Accessible.name: root.label !== "" ? root.label : root.value_text
    Accessible.description: root.value_text
    Accessible.onPressAction: if (root.enabled) root.open_list()

    // The list was opened from the keyboard: focus returns here after it.
    property bool keyed: false

    function open_list() {
        if (list.opened || list.visible) list.close()
        list.open()
        scope.forceActiveFocus()
    }

    function choose(index) {
        root.selected(index)
        list.close()
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Space) {
            event.accepted = true
            root.keyed = true
            root.open_list()
        }
    }

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: 6
        color: root.fill_color
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 9
        anchors.rightMargin: 7
        spacing: 6

        Loader {
            objectName: "caption"
            active: root.label !== ""
            visible: active
            Layout.preferredHeight: 28
            Layout.minimumWidth: item ? item.implicitWidth : 0
            Layout.preferredWidth: item ? item.implicitWidth : 0
            sourceComponent: Text {
                text: root.label
                textFormat: Text.PlainText
                height: 28
                verticalAlignment: Text.AlignVCenter
                font.family: Theme.ui_font
                font.pixelSize: 12
                color: Theme.text_muted
                Accessible.ignored: true  // the control is named by it
            }
        }
        Text {
            id: value
            objectName: "value"
            Layout.fillWidth: true
            Layout.minimumWidth: implicitWidth
            Layout.preferredHeight: 28
            text: root.value_text
            textFormat: Text.PlainText
            verticalAlignment: Text.AlignVCenter
            font.family: Theme.ui_font
            font.pixelSize: 12
            color: root.value_color
            Accessible.ignored: true  // the control's description
        }
        Item {
            Layout.minimumWidth: 8
            Layout.preferredWidth: 8
            Layout.maximumWidth: 8
            Layout.preferredHeight: 28
            TintedIcon {
                objectName: "triangle"
                x: 0
                y: 10
                width: 8
                height: 8
                tint: Theme.text_muted
                icon: VectorIcon { box: 8; path: "M1 2.5h6L4 6z" }
                Accessible.ignored: true  // decoration of the combo box
            }
        }
    }

    FocusRing {
        radius: 6
        shown: root.activeFocus
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        onClicked: {
            root.keyed = false
            root.open_list()
        }
    }

    // Natural widths of the entries as the rows draw them.
    readonly property real widest_entry: {
        let widest = 0
        for (let i = 0; i < measure.count; ++i) {
            const t = measure.itemAt(i)
            if (t) widest = Math.max(widest, t.implicitWidth)
        }
        return widest
    }
    Item {
        visible: false
        Repeater {
            id: measure
            model: root.entries
            Text {
                text: modelData
                textFormat: Text.PlainText
                font.family: Theme.ui_font
                font.pixelSize: 12
                font.weight: index === root.current_index ? 500 : 400
            }
        }
    }

    T.Popup {
        id: list
        objectName: "list"
        parent: root
        x: 0
        y: 32
        padding: 0
        modal: false
        dim: false
        focus: true
        // Escape is the list's own key (below); a press outside dismisses it.
        closePolicy: T.Popup.CloseOnPressOutside
        width: Math.max(root.width, root.widest_entry + 24 + 8)
        onClosed: {
            if (!root.keyed)
                return
            root.keyed = false
            root.forceActiveFocus()
        }
        height: 8 + 26 * root.entries.length + Math.max(0, root.entries.length - 1)

        background: Rectangle {
            radius: 8
            color: Theme.card
            border.width: 1
            border.color: Theme.border
        }

        contentItem: FocusScope {
            id: scope
            objectName: "list_scope"
            focus: true
            activeFocusOnTab: true
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Escape) {
                    event.accepted = true
                    list.close()
                }
            }

            Column {
                y: 4
                spacing: 1
                Repeater {
                    model: root.entries
                    Rectangle {
                        id: entry
                        objectName: "row" + index
                        required property int index
                        required property string modelData
                        readonly property bool current: entry.index === root.current_index
                        readonly property bool under_pointer: row_pointer.containsMouse
                        x: 4
                        width: Math.max(list.width - 8, row_label.implicitWidth + 24)
                        height: 26
                        radius: 5
                        color: entry.under_pointer ? Theme.hover : "transparent"
                        Accessible.role: Accessible.ListItem
                        Accessible.name: entry.modelData
                        Accessible.selected: entry.current
                        Accessible.onPressAction: root.choose(entry.index)
                        Text {
                            id: row_label
                            objectName: "row_text"
                            x: 12
                            width: entry.width - 24
                            height: 26
                            text: entry.modelData
                            textFormat: Text.PlainText
                            verticalAlignment: Text.AlignVCenter
                            horizontalAlignment: Text.AlignLeft
                            font.family: Theme.ui_font
                            font.pixelSize: 12
                            font.weight: entry.current ? 500 : 400
                            color: entry.current ? Theme.danger
                                 : entry.under_pointer ? Theme.text : Theme.text_secondary
                            Accessible.ignored: true  // the row is named by it
                        }
                        MouseArea {
                            id: row_pointer
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: root.choose(entry.index)
                        }
                    }
                }
            }
        }
    }
}
