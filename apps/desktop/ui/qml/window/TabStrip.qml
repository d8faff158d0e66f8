// The window's own title bar: sidebar toggle, application menu, one tab per session, the drag
// area and the client-drawn caption buttons. The toggle and the caption cells
// are laid out first; the tabs share what is left, and a tab that would
// reach the caption buttons is hidden whole rather than cut.
import QtQuick
import Vellicast.Ui

// A focus scope, so that the window knows when the keyboard is in the bar.
FocusScope {
    id: strip
    objectName: "tab_strip"
    height: 34

    // inputs, all bound by the window
    property var tabs: null
    property int current_tab: 0
    property bool sidebar_visible: false
    property real leading_inset: 0
    property bool full_screen: false
    property bool maximized: false
    property bool windows_client: false
    property bool mac_client: false
    property bool window_active: false
    property int caption_hover: 0
    property bool caption_pressed: false
    // window x of the strip's own origin
    property real origin_x: 0
    // the application menu's MenuBar object
    property var menu_bar: null

    // outputs (window coordinates)
    readonly property real drag_left: origin_x + metrics.drag_x
    readonly property real drag_right: drag_left + metrics.drag_width
    readonly property real caption_left: origin_x + metrics.caption_x
    // the pointer is over the title bar
    readonly property bool hovered: surface.containsMouse
    // the narrowest this strip may be made (the window keeps the sidebar from
    // taking more)
    readonly property real least_width: metrics.least_width
    // a frameless window needs the drag area in both configurations
    readonly property bool has_drag_area: mac_client || windows_client

    // The tabs, the caption buttons and the drag area call WindowCommands;
    // the sidebar's toggle is the window's own.
    signal toggle_sidebar()

    TabStripMetrics {
        id: metrics
        objectName: "tab_strip_metrics"
        width: strip.width
        leading_inset: strip.leading_inset
        tab_count: tab_repeater.count
        full_screen_button: strip.windows_client
        caption_buttons: strip.windows_client ? (strip.full_screen ? 2 : 3) : 0
        menu_button: true
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.chrome
    }

    // Takes every press that no child takes, so nothing behind the strip
    // reacts; its hover tells the window that the pointer is over the bar.
    MouseArea {
        id: surface
        objectName: "tab_strip_surface"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons

        SidebarToggle {
            x: metrics.toggle_x
            height: 34
            open: strip.sidebar_visible
            onClicked: strip.toggle_sidebar()
        }

        AppMenu {
            x: metrics.menu_x
            bar: strip.menu_bar
        }

        Item {
            id: tabs_area
            objectName: "tabs_area"
            x: metrics.tabs_x
            width: Math.max(0, metrics.tabs_clip_right - metrics.tabs_x)
            height: 34
            clip: true

            Repeater {
                id: tab_repeater
                model: strip.tabs
                delegate: TabItem {
                    required property int index
                    required property var record
                    objectName: "tab_" + index
                    x: index * metrics.tab_width
                    width: metrics.tab_width
                    visible: index < metrics.visible_tabs
                    height: 34
                    tab: record
                    selected: index === strip.current_tab
                    onClicked: WindowCommands.select_tab(index)
                    onClose: WindowCommands.close_tab(index)
                }
            }

            Loader {
                objectName: "drag_area_cell"
                active: strip.has_drag_area
                visible: active
                x: metrics.drag_x - metrics.tabs_x
                width: metrics.drag_width
                height: 34
                sourceComponent: MouseArea {
                    objectName: "drag_area"
                    acceptedButtons: Qt.LeftButton
                    // A press starts the window move. With client-drawn
                    // caption buttons a second press soon after at the same
                    // place is a double click, which maximises or restores
                    // (the window system may have taken the release of the
                    // first, so presses are what count).
                    property real last_press: 0
                    property point last_at
                    onPressed: (mouse) => {
                        const now = Date.now()
                        const again = strip.windows_client && last_press > 0
                            && now - last_press <= Qt.styleHints.mouseDoubleClickInterval
                            && Math.abs(mouse.x - last_at.x) <= Qt.styleHints.startDragDistance
                            && Math.abs(mouse.y - last_at.y) <= Qt.styleHints.startDragDistance
                        last_press = again ? 0 : now
                        last_at = Qt.point(mouse.x, mouse.y)
                        if (again)
                            WindowCommands.caption_action(Codes.CaptionButton.Maximize)
                        else
                            WindowCommands.drag_window()
                    }
                }
            }
        }

        Loader {
            objectName: "full_screen_cell"
            active: strip.windows_client
            visible: active
            x: metrics.full_screen_x
            width: 46
            height: 34
            sourceComponent: CaptionButton {
                objectName: "caption_full_screen"
                glyph: strip.full_screen ? "\ue92c" : "\ue92d"
                label: strip.full_screen ? Texts.t("Exit full screen") : Texts.t("Full screen")
                active: strip.window_active
                onClicked: WindowCommands.toggle_full_screen()
            }
        }

        // The caption group: minimise, maximise/restore (not in full
        // screen) and close, 46 px each from the group's left edge.
        Item {
            objectName: "caption_group"
            x: metrics.caption_x
            width: metrics.caption_width
            height: 34

            Loader {
                x: 0
                width: 46
                height: 34
                active: strip.windows_client
                visible: active
                sourceComponent: CaptionButton {
                    objectName: "caption_minimize"
                    glyph: "\ue921"
                    label: Texts.t("Minimize")
                    active: strip.window_active
                    hot: strip.caption_hover === Codes.CaptionButton.Minimize
                    pressed: hot && strip.caption_pressed
                    onClicked: WindowCommands.caption_action(Codes.CaptionButton.Minimize)
                }
            }
            Loader {
                x: 46
                width: 46
                height: 34
                active: strip.windows_client && !strip.full_screen
                visible: active
                sourceComponent: CaptionButton {
                    objectName: "caption_maximize"
                    glyph: strip.maximized ? "\ue923" : "\ue922"
                    label: strip.maximized ? Texts.t("Restore") : Texts.t("Maximize")
                    active: strip.window_active
                    hot: strip.caption_hover === Codes.CaptionButton.Maximize
                    pressed: hot && strip.caption_pressed
                    onClicked: WindowCommands.caption_action(Codes.CaptionButton.Maximize)
                }
            }
            Loader {
                x: strip.full_screen ? 46 : 92
                width: 46
                height: 34
                active: strip.windows_client
                visible: active
                sourceComponent: CaptionButton {
                    objectName: "caption_close"
                    glyph: "\ue8bb"
                    label: Texts.t("Close")
                    close: true
                    active: strip.window_active
                    hot: strip.caption_hover === Codes.CaptionButton.Close
                    pressed: hot && strip.caption_pressed
                    onClicked: WindowCommands.caption_action(Codes.CaptionButton.Close)
                }
            }
        }
    }

    // The bottom hairline lies above everything, the selected tab included.
    Rectangle {
        objectName: "strip_hairline"
        y: 33
        width: strip.width
        height: 1
        color: Theme.line
    }
}
