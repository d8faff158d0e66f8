// The host sidebar: the product name, the search field with the new-host and
// settings buttons, the filter chips, the notice lines and the host list. It
// keeps no state of its own: it shows the Hosts global and calls
// HostActions.
import QtQuick
import QtQuick.Controls.Basic as B
import Vellicast.Ui

Rectangle {
    id: sidebar
    objectName: "sidebar"
    color: Theme.chrome
    clip: true

    // Room kept free at the leading edge for the system window buttons.
    property real title_inset: 0
    // A pending request to focus the search field; linked both ways with the
    // window's flag.
    property bool search_focus_request: false

    readonly property real inner_width: Math.max(0, sidebar.width - 15)
    readonly property real stack_height: top_stack.height

    function focus_search() {
        search.forceActiveFocus()
    }

    // Up and Down move the selection whatever the modifiers; every other key
    // reaches the field.
    function take_key(event) {
        if (event.key === Qt.Key_Up) {
            HostActions.move(-1)
            event.accepted = true
        } else if (event.key === Qt.Key_Down) {
            HostActions.move(1)
            event.accepted = true
        }
    }

    property bool ready: false
    Component.onCompleted: {
        if (sidebar.search_focus_request) {
            sidebar.search_focus_request = false
            sidebar.focus_search()
        }
        sidebar.ready = true
    }
    onSearch_focus_requestChanged: {
        if (!sidebar.ready || !sidebar.search_focus_request)
            return
        sidebar.search_focus_request = false
        HostActions.close_settings()
        HostActions.cancel_editor()
        sidebar.focus_search()
    }

    Column {
        id: top_stack
        objectName: "sidebar_top"
        x: 10
        width: sidebar.inner_width
        spacing: 8
        bottomPadding: 6

        Item {
            objectName: "sidebar_title_row"
            width: sidebar.inner_width
            height: 34
            Text {
                objectName: "sidebar_title"
                x: Math.max(sidebar.title_inset - 10, 0)
                height: 34
                text: "Vellicast"
                textFormat: Text.PlainText
                wrapMode: Text.NoWrap
                verticalAlignment: Text.AlignVCenter
                font.family: Theme.ui_font
                font.pixelSize: 13
                font.weight: Theme.strong_weight
                color: Theme.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Item {
            objectName: "sidebar_search_row"
            width: sidebar.inner_width
            height: Math.max(search.implicitHeight, 28, 24)

            FocusScope {
                id: key_scope
                objectName: "sidebar_key_scope"
                width: Math.max(160, parent.width - 6 - 50)
                height: parent.height
                activeFocusOnTab: true
                Keys.onPressed: (event) => sidebar.take_key(event)

                Field {
                    id: search
                    objectName: "sidebar_search"
                    width: key_scope.width
                    height: Math.max(implicitHeight, 28)
                    y: (key_scope.height - height) / 2
                    focus: true
                    font_size: 12
                    placeholder_text: Texts.t("Search or IP")
                    accessible_name: placeholder_text
                    text: Hosts.query
                    onTextChanged: if (Hosts.query !== text) Hosts.query = text
                    onEdited: (value) => HostActions.edited(value)
                    onAccepted: (value) => HostActions.submit(value)
                    onKey_pressed: (event) => sidebar.take_key(event)
                }
            }

            Item {
                objectName: "sidebar_buttons"
                x: key_scope.width + 6
                width: 50
                height: parent.height
                Row {
                    y: Math.max(parent.height - 24, 0) / 2
                    spacing: 2
                    GlyphButton {
                        objectName: "sidebar_new_host"
                        name: Texts.t("New Host")
                        width: 24
                        height: 24
                        icon: VectorIcon { outline: "M 8 3 V 13 M 3 8 H 13"; outline_width: 1.5 }
                        onClicked: HostActions.new_host()
                    }
                    GlyphButton {
                        objectName: "sidebar_settings"
                        name: Texts.t("Settings")
                        width: 24
                        height: 24
                        icon: VectorIcon { outline: sidebar.gear; outline_width: 1.3 }
                        onClicked: Hosts.settings_open ? HostActions.close_settings() : HostActions.open_settings()
                    }
                }
            }
        }

        ChipBar {
            width: sidebar.inner_width
        }

        Loader {
            objectName: "problem_line"
            active: Hosts.problem_count !== 0
            visible: active
            width: sidebar.inner_width
            sourceComponent: Text {
                text: Texts.problem_count(Hosts.problem_count)
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                verticalAlignment: Text.AlignVCenter
                font.family: Theme.ui_font
                font.pixelSize: 11
                color: problem_area.containsMouse ? Theme.text : Theme.info
                // A stop for Tab too: Return or Space open the settings,
                // where the problems are listed.
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.onPressAction: HostActions.open_settings()
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                            || event.key === Qt.Key_Space) {
                        event.accepted = true
                        HostActions.open_settings()
                    }
                }
                FocusRing {
                    anchors.margins: -2
                    radius: 4
                    shown: parent.activeFocus
                }
                MouseArea {
                    id: problem_area
                    objectName: "problem_line_area"
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: HostActions.open_settings()
                }
            }
        }

        Loader {
            objectName: "browse_error_line"
            active: Hosts.discovery_error !== ""
            visible: active
            width: sidebar.inner_width
            sourceComponent: Text {
                text: Texts.browse_error(Hosts.discovery_error)
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: Theme.ui_font
                font.pixelSize: 11
                color: Theme.text_muted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Loader {
            objectName: "orphan_line"
            active: Hosts.orphan_key !== ""
            visible: active
            width: sidebar.inner_width
            sourceComponent: Text {
                text: Texts.orphan(Hosts.orphan_key, Hosts.orphan_error)
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: Theme.ui_font
                font.pixelSize: 11
                color: Theme.accent
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    ListView {
        id: list
        objectName: "host_list"
        x: 4
        y: top_stack.height
        width: Math.max(0, sidebar.width - 4)
        height: Math.max(0, sidebar.height - y)
        clip: true
        model: Hosts.rows
        boundsBehavior: Flickable.StopAtBounds
        B.ScrollBar.vertical: B.ScrollBar { policy: B.ScrollBar.AsNeeded }
        Accessible.role: Accessible.List
        Accessible.name: Texts.t("Hosts")
        // One stop for Tab: Up and Down move the selection, Return opens it,
        // the menu key (or Shift+F10) edits it. The selected host's row is
        // the list's current item and holds the list's keyboard focus, so
        // that assistive technology names it. A header's action ("clear")
        // is the next stop.
        activeFocusOnTab: true
        property Item action_stop: null
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
                sidebar.take_key(event)
            } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                       && Hosts.selected_key !== "") {
                event.accepted = true
                HostActions.activate(Hosts.selected_key)
            } else if ((event.key === Qt.Key_Menu
                        || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)))
                       && Hosts.selected_key !== "") {
                event.accepted = true
                HostActions.edit(Hosts.selected_key)
            } else if (event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)
                       && list.action_stop && list.action_stop.visible
                       && !list.action_stop.activeFocus) {
                event.accepted = true
                list.action_stop.forceActiveFocus(Qt.TabFocusReason)
            }
        }
        function follow_selection() {
            const rows = Hosts.rows
            const n = rows ? rows.count : 0
            for (let i = 0; i < n; ++i) {
                if (rows.get(i).key === Hosts.selected_key) {
                    list.currentIndex = i
                    return
                }
            }
            list.currentIndex = -1
        }
        Component.onCompleted: list.follow_selection()
        Connections {
            target: Hosts
            function onSelected_keyChanged() { list.follow_selection() }
            function onRowsChanged() { list.follow_selection() }
        }
        Connections {
            target: Hosts.rows
            ignoreUnknownSignals: true
            function onDataChanged() { Qt.callLater(list.follow_selection) }
            function onCountChanged() { Qt.callLater(list.follow_selection) }
            function onModelReset() { Qt.callLater(list.follow_selection) }
        }
        FocusRing {
            objectName: "host_list_focus_ring"
            parent: list
            z: 1
            radius: 7
            shown: list.activeFocus
        }
        delegate: HostRowItem {
            required property int index
            required property var record
            objectName: "host_row_" + index
            width: ListView.view.width
            row: record
            selected: record.key === Hosts.selected_key
        }
    }

    Loader {
        objectName: "empty_text"
        active: !Hosts.rows || Hosts.rows.count === 0
        visible: active
        x: 14
        y: top_stack.height + 8
        width: Math.max(0, sidebar.width - 28)
        sourceComponent: Text {
            text: Hosts.mac_client ? Texts.t("No hosts. ⌘N adds one, or type an address above.")
                                   : Texts.t("No hosts. Ctrl+N adds one, or type an address above.")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: Theme.ui_font
            font.pixelSize: 12
            color: Theme.text_muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // An eight-toothed cog (tips 6.6 units from the centre, roots 5.1)
    // around a circle of radius 2.1, in a 16-unit square.
    readonly property string gear: {
        const at = (deg, r) => {
            const a = deg * Math.PI / 180
            return (8 + r * Math.cos(a)).toFixed(3) + " " + (8 + r * Math.sin(a)).toFixed(3)
        }
        let d = ""
        for (let k = 0; k < 8; ++k) {
            const c = k * 45
            d += (k === 0 ? "M " : " L ") + at(c - 14, 5.1) + " L " + at(c - 8, 6.6)
                 + " L " + at(c + 8, 6.6) + " L " + at(c + 14, 5.1)
        }
        return d + " Z M 10.1 8 A 2.1 2.1 0 1 0 5.9 8 A 2.1 2.1 0 1 0 10.1 8 Z"
    }
}
