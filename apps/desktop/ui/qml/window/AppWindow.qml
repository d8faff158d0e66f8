// The program's only window: the host sidebar and its splitter, the session
// column with the session area under its own title bar, and above them the
// sheet and the update card. The application meets it through
// AppWindowFacade (app_window.hpp); the window keys are a filter on this
// window in C++.
import QtQuick
import QtQuick.Window
import Vellicast.Ui

Window {
    id: win
    objectName: "app_window"
    title: "Vellicast"
    color: Theme.background
    // The window draws its own title bar and caption buttons.
    flags: Qt.Window | Qt.FramelessWindowHint
    minimumWidth: 720
    minimumHeight: 420
    width: 1280
    height: 800

    // What the window shows and has laid out: the application's, typed and
    // notifying (WindowState). The inputs below read it; what the user
    // changes here (the sidebar, the search request, a closed transfer card)
    // is written back to it, the outputs are written to it for the
    // application, and its actions raise the sidebar's and the title bar's
    // reports.
    required property WindowState window_state

    // ---- inputs (the application writes them) ----
    readonly property var tabs: window_state.tabs
    readonly property int current_tab: window_state.current_tab
    readonly property var transfers: window_state.transfers
    readonly property var picture: window_state.picture
    readonly property pointerData pointer: window_state.pointer
    readonly property var pointer_image: window_state.pointer_image
    readonly property statsData stats: window_state.stats
    readonly property bool sidebar_visible: window_state.sidebar_visible
    readonly property real sidebar_width: window_state.sidebar_width
    readonly property real sidebar_min_width: window_state.sidebar_min_width
    readonly property real sidebar_max_width: window_state.sidebar_max_width
    readonly property bool full_screen: window_state.full_screen
    readonly property real chrome_inset: window_state.chrome_inset
    readonly property bool windows_client: window_state.windows_client
    readonly property bool mac_client: window_state.mac_client
    readonly property bool window_active: window_state.window_active
    readonly property int caption_hover: window_state.caption_hover
    readonly property bool caption_pressed: window_state.caption_pressed
    readonly property var menu_bar: window_state.menu_bar

    // ---- outputs (computed) ----
    // The sidebar leaves the title bar room for its fixed cells and one tab,
    // so that no window and sidebar size pushes the caption buttons or the
    // toggle out of the window. A wider stored width is kept for a wider
    // window; the row shows the width that fits.
    readonly property real sidebar_limit: Math.max(0, Math.min(sidebar_max_width,
                                                               width - 5 - strip.least_width))
    readonly property real sidebar_shown_width: Math.min(sidebar_width, sidebar_limit)
    readonly property real column_x: sidebar_visible ? sidebar_shown_width + 5 : 0
    readonly property real area_x: column_x
    readonly property real area_y: session.y
    readonly property real area_width: column.width
    readonly property real area_height: session.height
    readonly property bool popup_open: session.toolbar_popup_open
    readonly property real strip_height: 34
    readonly property bool strip_tucked: full_screen && !sidebar_visible && session.has_tab
    readonly property bool strip_exposed: strip_tucked && (session.toolbar_expanded || strip.hovered
                                                           || strip.activeFocus)

    // The row of the current tab; an index that names no row gives an empty row.
    readonly property int tab_count: window_state.tab_count
    readonly property bool has_tab: current_tab >= 0 && current_tab < tab_count
    readonly property tabData current_row: window_state.current_row

    // The outputs, for the application.
    Binding { target: win.window_state; property: "area_x"; value: win.area_x }
    Binding { target: win.window_state; property: "area_y"; value: win.area_y }
    Binding { target: win.window_state; property: "area_width"; value: win.area_width }
    Binding { target: win.window_state; property: "area_height"; value: win.area_height }
    Binding { target: win.window_state; property: "popup_open"; value: win.popup_open }
    Binding { target: win.window_state; property: "strip_height"; value: win.strip_height }
    Binding { target: win.window_state; property: "strip_tucked"; value: win.strip_tucked }
    Binding { target: win.window_state; property: "strip_exposed"; value: win.strip_exposed }
    Binding { target: win.window_state; property: "sidebar_shown_width"; value: win.sidebar_shown_width }
    Binding { target: win.window_state; property: "drag_left"; value: strip.drag_left }
    Binding { target: win.window_state; property: "drag_right"; value: strip.drag_right }
    Binding { target: win.window_state; property: "caption_left"; value: strip.caption_left }

    // What the user does here goes to the controllers where it happens
    // (WindowCommands, SessionControls, PromptAnswers, AreaReports, and the
    // panels' HostActions and UpdateActions): the window raises no callbacks
    // of its own.

    // ---- watchers: each acts after a change of its value, never at creation ----
    // The title bar's report reads the state, so its watchers watch the
    // values there: they change once the state holds them.
    ChangeWatcher { id: watch_popup; value: win.popup_open; onChanged_after: AreaReports.popup_changed() }
    ChangeWatcher { id: watch_visible; value: win.window_state.sidebar_visible; onChanged_after: win.window_state.report_title_bar() }
    ChangeWatcher { id: watch_width; value: win.window_state.sidebar_width; onChanged_after: win.window_state.report_title_bar() }
    ChangeWatcher { id: watch_exposed; value: win.strip_exposed; onChanged_after: AreaReports.strip_changed() }
    ChangeWatcher { id: watch_caption; value: win.window_state.caption_left; onChanged_after: win.window_state.report_title_bar() }
    ChangeWatcher { id: watch_drag_left; value: win.window_state.drag_left; onChanged_after: win.window_state.report_title_bar() }
    ChangeWatcher { id: watch_drag_right; value: win.window_state.drag_right; onChanged_after: win.window_state.report_title_bar() }

    // The request is linked both ways with the sidebar's own (it clears it
    // as it takes it), through the state, without a binding in between.
    Connections {
        target: win.window_state
        function onSearch_focus_requestChanged() {
            const request = win.window_state.search_focus_request
            if (side_pane.item && side_pane.item.search_focus_request !== request)
                side_pane.item.search_focus_request = request
        }
    }
    onSidebar_widthChanged: {
        if (splitter_pane.item && splitter_pane.item.value !== sidebar_width)
            splitter_pane.item.value = sidebar_width
    }

    // The sheet or the update card lies over the window and has the keyboard.
    readonly property bool covered: sheet.active || update_card.active
    // The control that last had the keyboard outside them: it gets it back
    // once they close, unless a session's card takes it.
    property Item focus_before: null

    function holds(outer, item) {
        for (let p = item; p; p = p.parent) {
            if (p === outer)
                return true
        }
        return false
    }

    // The search field, the window's first stop (the key scope while the
    // sidebar is hidden).
    function focus_search() {
        if (side_pane.item) side_pane.item.focus_search()
        else scope.forceActiveFocus()
    }

    function give_back_focus() {
        if (win.covered || session.card_shown)
            return
        const now = win.activeFocusItem
        if (now && now !== scope)
            return  // taken already, e.g. by the search field's shortcut
        const before = win.focus_before
        if (before && before.visible && before.enabled) before.forceActiveFocus()
        else win.focus_search()
    }

    onActiveFocusItemChanged: {
        const now = win.activeFocusItem
        if (now && now !== scope && !win.holds(sheet, now) && !win.holds(update_card, now))
            win.focus_before = now
    }
    onCoveredChanged: if (!win.covered) Qt.callLater(win.give_back_focus)

    Component.onCompleted: {
        session.start()
        win.focus_search()
        for (const w of [watch_popup, watch_visible, watch_width, watch_exposed, watch_caption,
                         watch_drag_left, watch_drag_right])
            w.arm()
    }

    FocusScope {
        id: scope
        objectName: "key_scope"
        anchors.fill: parent
        focus: true
        // Not a stop of its own: Tab into the scope would only hand the
        // focus back to the control inside it that had it last, so the
        // chain could never come round.
        activeFocusOnTab: false

        // Takes the focus on a click anywhere that no control takes.
        MouseArea {
            anchors.fill: parent
            onPressed: (mouse) => { scope.forceActiveFocus(); mouse.accepted = false }
        }

        Loader {
            id: side_pane
            objectName: "side_pane"
            active: win.sidebar_visible
            visible: active
            x: 0
            width: win.sidebar_shown_width
            height: win.height
            // Linked both ways with the window's flag: a request pending
            // when the sidebar is made is taken as it starts.
            sourceComponent: Sidebar {
                title_inset: win.chrome_inset
                search_focus_request: win.window_state.search_focus_request
            }
            onLoaded: {
                if (win.window_state.search_focus_request !== item.search_focus_request)
                    win.window_state.search_focus_request = item.search_focus_request
            }
            Connections {
                target: side_pane.item
                function onSearch_focus_requestChanged() {
                    if (win.window_state.search_focus_request !== side_pane.item.search_focus_request)
                        win.window_state.search_focus_request = side_pane.item.search_focus_request
                }
            }
        }

        Loader {
            id: splitter_pane
            objectName: "splitter_pane"
            active: win.sidebar_visible
            visible: active
            x: win.sidebar_shown_width
            width: 5
            height: win.height
            sourceComponent: Splitter {
                objectName: "splitter"
                min_value: win.sidebar_min_width
                max_value: win.sidebar_limit
                onReleased: win.window_state.report_sidebar()
            }
            // Linked both ways with the sidebar's width.
            onLoaded: item.value = win.sidebar_width
            Connections {
                target: splitter_pane.item
                function onValueChanged() {
                    if (win.sidebar_width !== splitter_pane.item.value)
                        win.window_state.sidebar_width = splitter_pane.item.value
                }
            }
        }

        Item {
            id: column
            objectName: "session_column"
            x: win.column_x
            width: Math.max(0, win.width - win.column_x)
            height: win.height

            TabStrip {
                id: strip
                // Above the session area (it slides over it when tucked);
                // first in the tree, so that Tab reaches the title bar
                // before the session.
                z: 1
                x: 0
                width: column.width
                height: 34
                y: win.strip_tucked && !win.strip_exposed ? -34 : 0
                Behavior on y {
                    enabled: !Theme.reduced_motion
                    NumberAnimation {
                        duration: 120
                        easing.type: Easing.Bezier
                        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
                    }
                }

                tabs: win.tabs
                current_tab: win.current_tab
                sidebar_visible: win.sidebar_visible
                leading_inset: win.sidebar_visible ? 0 : win.chrome_inset
                full_screen: win.full_screen
                maximized: win.visibility === Window.Maximized
                windows_client: win.windows_client
                mac_client: win.mac_client
                window_active: win.window_active
                caption_hover: win.caption_hover
                caption_pressed: win.caption_pressed
                origin_x: column.x
                menu_bar: win.menu_bar

                onToggle_sidebar: win.window_state.toggle_sidebar()
            }

            SessionArea {
                id: session
                x: 0
                y: win.strip_tucked ? 0 : 34
                width: column.width
                height: win.strip_tucked ? win.height : win.height - 34
                tab: win.current_row
                has_tab: win.has_tab
                tab_index: win.current_tab
                display_names: win.window_state.display_names
                picture: win.picture
                pointer: win.pointer
                pointer_image: win.pointer_image
                stats: win.stats
                transfers: win.transfers
                // The client never runs on Windows here: the window's own
                // windows_client stands for its drawn caption buttons, which
                // offer no Ctrl+Alt+Del and no Windows video decoder.
                windows_client: false
                toolbar_top: win.strip_exposed ? 34 : 0
                transfers_hidden: win.window_state.transfers_hidden
                keyboard_free: !win.covered

                onTransfers_closed: {
                    win.window_state.transfers_hidden = true
                    AreaReports.transfers_closed()
                }
            }
        }

        Loader {
            id: sheet
            objectName: "sheet_host"
            active: (Hosts.editor ? Hosts.editor.count > 0 : false) || Hosts.settings_open
            visible: active
            x: 0
            y: 0
            width: win.width
            height: win.height
            sourceComponent: Sheet {}
        }

        Loader {
            id: update_card
            objectName: "update_card_host"
            active: Updates.visible
            visible: active
            x: 0
            y: 0
            width: win.width
            height: win.height
            sourceComponent: UpdateCard {
                sessions_open: win.tab_count > 0
            }
        }

        // A frameless window's edge would vanish against a desktop of its own
        // colour: a one-pixel frame while it is neither maximised nor full
        // screen. It takes no input.
        Rectangle {
            objectName: "window_frame"
            anchors.fill: parent
            visible: win.visibility !== Window.Maximized && win.visibility !== Window.FullScreen
            color: "transparent"
            border.width: 1
            border.color: Theme.border
        }

        ResizeEdges {
            anchors.fill: parent
            window: win
            enabled_: win.visibility !== Window.Maximized && win.visibility !== Window.FullScreen
        }
    }
}
