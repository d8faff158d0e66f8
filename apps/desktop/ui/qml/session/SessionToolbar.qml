// The auto-hiding bar that hangs from the top edge of the session area
// while a tab is active. Collapsed it is a small handle with a chevron;
// expanded (hovered, for 2.5 s after the pointer leaves, pinned, or while a
// list is open) it holds the tab's controls in one row. It can be dragged
// sideways and reports its rectangle whenever it moves or changes size.
// Session controls only ask: what they show comes back through the tab row.
// From the keyboard the bar is one stop for Tab (a focus ring around it) and
// then its controls; it stays expanded while the keyboard is in it.
import QtQuick
import QtQuick.Shapes
import Vellicast.Ui

Item {
    id: bar

    // The session area that holds the bar.
    property Item area: null

    property bool pinned: false
    // Written with `lingering` in one step as the pointer comes and goes, so
    // that the bar does not collapse for an instant in between.
    property bool hovered: false
    property bool lingering: false
    property bool display_open: false
    property bool quality_open: false
    property bool keyboard_open: false
    readonly property bool popup_open: bar.display_open || bar.quality_open || bar.keyboard_open
    readonly property bool keyboard_inside: row_clip.activeFocus
    readonly property bool expanded: bar.pinned || bar.hovered || bar.lingering || bar.popup_open
                                     || bar.keyboard_inside
    readonly property alias hide_timer: hide_timer

    readonly property var tab_row: bar.area ? bar.area.tab : null
    readonly property real area_width: bar.area ? bar.area.width : 0
    // The radius of the two rounded bottom corners.
    readonly property real corner: Math.min(bar.height / 2, 10)

    // The tab the controls act on, passed to SessionControls unchecked.
    readonly property int tab_index: bar.area ? bar.area.tab_index : -1

    signal report_rect(real x, real y, real width, real height)

    // The display names, as a list the drop-down reads.
    readonly property var display_names: bar.area ? bar.area.display_names : []

    width: bar.expanded ? Math.max(row.implicitWidth, 0) : 160
    height: bar.expanded ? 36 : 14
    x: Math.max(Math.min(bar.area_width * (bar.area ? bar.area.toolbar_position : 0.5) - bar.width / 2,
                         Math.max(bar.area_width - bar.width, 0)), 0)
    y: bar.area ? bar.area.toolbar_top : 0

    Behavior on width { enabled: !Theme.reduced_motion; NumberAnimation { duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
    Behavior on height { enabled: !Theme.reduced_motion; NumberAnimation { duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
    Behavior on y { enabled: !Theme.reduced_motion; NumberAnimation { duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }

    // Shift+Tab into the collapsed bar lands on its handle, the only stop
    // shown: it goes on to the bar's last control, now shown, as it would
    // have had the bar been open.
    property Item focus_now: null
    Window.onActiveFocusItemChanged: {
        const now = Window.activeFocusItem
        const before = bar.focus_now
        bar.focus_now = now
        if (now !== handle || !before || before === handle.nextItemInFocusChain(false))
            return
        for (let p = before; p; p = p.parent) {
            if (p === row_clip)
                return
        }
        // The row shows once the bar has opened for the focus.
        Qt.callLater(bar.focus_last_control)
    }

    function focus_last_control() {
        if (!handle.activeFocus)
            return
        let last = null
        for (let it = handle.nextItemInFocusChain(true); it && it !== handle && it !== last;
             it = it.nextItemInFocusChain(true)) {
            let inside = false
            for (let p = it; p; p = p.parent) {
                if (p === row)
                    inside = true
            }
            if (!inside)
                break
            last = it
        }
        if (last)
            last.forceActiveFocus(Qt.BacktabFocusReason)
    }

    function report() {
        bar.report_rect(bar.x, bar.y, bar.width, bar.height)
    }

    Timer {
        id: hide_timer
        interval: 2500
        repeat: true
        running: false
        onTriggered: {
            bar.lingering = false
            hide_timer.running = false
        }
    }

    ChangeWatcher {
        id: watch_expanded
        value: bar.expanded
        onChanged_after: if (bar.area) bar.area.toolbar_expanded = bar.expanded
    }
    ChangeWatcher { id: watch_height; value: bar.height; onChanged_after: bar.report() }
    ChangeWatcher {
        id: watch_popup
        value: bar.popup_open
        onChanged_after: if (bar.area) bar.area.toolbar_popup_open = bar.popup_open
    }
    ChangeWatcher { id: watch_width; value: bar.width; onChanged_after: bar.report() }
    ChangeWatcher { id: watch_x; value: bar.x; onChanged_after: bar.report() }
    ChangeWatcher { id: watch_y; value: bar.y; onChanged_after: bar.report() }
    Component.onCompleted: {
        bar.report()
        for (const w of [watch_expanded, watch_height, watch_popup, watch_width, watch_x, watch_y])
            w.arm()
    }

    // The outline: a straight top edge, rounded bottom corners.
    Shape {
        objectName: "shape"
        anchors.fill: parent
        ShapePath {
            fillColor: Qt.rgba(Theme.chrome.r, Theme.chrome.g, Theme.chrome.b, Theme.chrome.a * 0.96)
            strokeColor: Theme.border
            strokeWidth: 1
            startX: 0
            startY: 0
            PathLine { x: bar.width; y: 0 }
            PathLine { x: bar.width; y: bar.height - bar.corner }
            PathQuad { x: bar.width - bar.corner; y: bar.height; controlX: bar.width; controlY: bar.height }
            PathLine { x: bar.corner; y: bar.height }
            PathQuad { x: 0; y: bar.height - bar.corner; controlX: 0; controlY: bar.height }
            PathLine { x: 0; y: 0 }
        }
    }

    // Hover over the whole bar (its controls included) and the sideways drag.
    MouseArea {
        id: pointer
        objectName: "pointer_area"
        anchors.fill: parent
        hoverEnabled: true
        property real press_x: 0
        // Leaving starts the linger before the hover ends; coming back ends
        // the linger after the hover starts.
        onContainsMouseChanged: {
            if (containsMouse) {
                bar.hovered = true
                bar.lingering = false
                hide_timer.running = false
            } else {
                bar.lingering = true
                hide_timer.running = true
                bar.hovered = false
            }
        }
        onPressed: (mouse) => { press_x = mouse.x }
        onPositionChanged: (mouse) => {
            if (!pressed || !bar.area || bar.area_width <= 0) return
            const dx = mouse.x - press_x
            bar.area.toolbar_position =
                Math.min(Math.max((bar.width * 0.5 + bar.x + dx) / bar.area_width, 0), 1)
        }

        Loader {
            objectName: "chevron"
            active: !bar.expanded
            visible: active
            x: (bar.width - 8) / 2
            y: (bar.height - 8) / 2
            width: 8
            height: 8
            sourceComponent: TintedIcon {
                icon: VectorIcon { path: "M1 2.5h6L4 6z"; box: 8 }
                tint: Theme.text_secondary
                Accessible.ignored: true  // the handle is the bar's own stop
            }
        }

        FocusScope {
            id: row_clip
            objectName: "row_clip"
            anchors.fill: parent
            clip: !bar.expanded

            Item {
                id: handle
                objectName: "toolbar_handle"
                anchors.fill: parent
                activeFocusOnTab: true
                Accessible.role: Accessible.ToolBar
                Accessible.name: bar.tab_row ? bar.tab_row.title : ""
                FocusRing {
                    radius: bar.corner
                    shown: handle.activeFocus
                }
            }

            Row {
                id: row
                objectName: "row"
                visible: bar.expanded
                height: 36
                leftPadding: 10
                rightPadding: 10
                topPadding: 4
                bottomPadding: 4
                spacing: 6

                ToggleButton {
                    objectName: "pin"
                    text: Texts.t("Pin")
                    checked: bar.pinned
                    onToggled: (on) => { bar.pinned = on }
                }
                Text {
                    objectName: "title"
                    height: 28
                    text: bar.tab_row ? bar.tab_row.title : ""
                    textFormat: Text.PlainText
                    verticalAlignment: Text.AlignVCenter
                    font.family: Theme.ui_font
                    font.pixelSize: 12
                    font.weight: 600
                    color: Theme.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Loader {
                    objectName: "display_slot"
                    active: !!bar.tab_row && bar.tab_row.display_offered
                    visible: active
                    sourceComponent: Dropdown {
                        objectName: "display"
                        label: Texts.t("Display")
                        leading_entry: Texts.t("All")
                        items: bar.display_names
                        current_index: bar.tab_row ? bar.tab_row.display_index : 0
                        enabled: !!bar.tab_row && bar.tab_row.controls_enabled
                        onList_openChanged: bar.display_open = list_open
                        onSelected: (index) => SessionControls.set_display(bar.tab_index, index)
                        Component.onDestruction: bar.display_open = false
                    }
                }
                Loader {
                    objectName: "quality_slot"
                    active: !!bar.tab_row && bar.tab_row.quality_offered
                    visible: active
                    sourceComponent: Dropdown {
                        objectName: "quality"
                        label: Texts.t("Quality")
                        items: [Texts.t("B&W"), Texts.t("Gray"), Texts.t("Adaptive"), Texts.t("Highest")]
                        current_index: bar.tab_row ? bar.tab_row.quality_index : 0
                        enabled: !!bar.tab_row && bar.tab_row.controls_enabled
                        onList_openChanged: bar.quality_open = list_open
                        onSelected: (index) => SessionControls.set_quality(bar.tab_index, index)
                        Component.onDestruction: bar.quality_open = false
                    }
                }
                Loader {
                    objectName: "keyboard_slot"
                    active: !!bar.tab_row && bar.tab_row.keyboard_offered
                    visible: active
                    sourceComponent: Dropdown {
                        objectName: "keyboard"
                        label: Texts.t("Keyboard")
                        items: [Texts.t("Local"), Texts.t("Remote")]
                        current_index: bar.tab_row ? bar.tab_row.keyboard_index : 0
                        enabled: !!bar.tab_row && bar.tab_row.controls_enabled
                        onList_openChanged: bar.keyboard_open = list_open
                        onSelected: (index) => SessionControls.set_keyboard(bar.tab_index, index)
                        Component.onDestruction: bar.keyboard_open = false
                    }
                }
                Loader {
                    objectName: "curtain_slot"
                    active: !!bar.tab_row && bar.tab_row.curtain_offered
                    visible: active
                    sourceComponent: ToggleButton {
                        objectName: "curtain"
                        text: Texts.t("Curtain")
                        checked: !!bar.tab_row && bar.tab_row.curtain_on
                        enabled: !!bar.tab_row && bar.tab_row.controls_enabled
                        onToggled: (on) => SessionControls.set_curtain(bar.tab_index, on)
                    }
                }
                Loader {
                    objectName: "control_view_slot"
                    active: !!bar.tab_row && bar.tab_row.is_mac
                    visible: active
                    sourceComponent: Rectangle {
                        objectName: "control_view"
                        width: segments.implicitWidth
                        height: 28
                        radius: 8
                        color: Theme.hover
                        Row {
                            id: segments
                            leftPadding: 2
                            rightPadding: 2
                            topPadding: 2
                            spacing: 1
                            Segment {
                                objectName: "control"
                                height: 24
                                text: Texts.t("Control")
                                active: !!bar.tab_row && !bar.tab_row.view_only
                                enabled: !!bar.tab_row && bar.tab_row.controls_enabled
                                onClicked: SessionControls.set_view_only(bar.tab_index, false)
                            }
                            Segment {
                                objectName: "view"
                                height: 24
                                text: Texts.tc("session toolbar", "View")
                                active: !!bar.tab_row && bar.tab_row.view_only
                                enabled: !!bar.tab_row && bar.tab_row.controls_enabled
                                onClicked: SessionControls.set_view_only(bar.tab_index, true)
                            }
                        }
                    }
                }
                Loader {
                    objectName: "ctrl_alt_del_slot"
                    active: !!bar.area && bar.area.windows_client && !!bar.tab_row
                            && bar.tab_row.ctrl_alt_del_offered
                    visible: active
                    sourceComponent: VellButton {
                        objectName: "ctrl_alt_del"
                        height: 28
                        text: "Ctrl+Alt+Del"
                        onClicked: SessionControls.send_ctrl_alt_del(bar.tab_index)
                    }
                }
                Loader {
                    objectName: "security_dot_slot"
                    active: !!bar.tab_row && Number(bar.tab_row.security) !== Codes.SecurityCode.Hidden
                    visible: active
                    sourceComponent: Item {
                        width: 7
                        height: 28
                        Dot {
                            objectName: "security_dot"
                            y: Math.max(28 - 7, 0) / 2
                            tone: Codes.Tone.Connecting  // the info colour
                        }
                    }
                }
                Loader {
                    objectName: "security_text_slot"
                    active: !!bar.tab_row && Number(bar.tab_row.security) !== Codes.SecurityCode.Hidden
                    visible: active
                    sourceComponent: Text {
                        objectName: "security_text"
                        height: 28
                        text: bar.tab_row ? Texts.security(bar.tab_row.security) : ""
                        textFormat: Text.PlainText
                        verticalAlignment: Text.AlignVCenter
                        font.family: Theme.ui_font
                        font.pixelSize: 11
                        color: Theme.info
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                ToggleButton {
                    objectName: "stats"
                    name: Texts.t("Statistics")
                    icon: VectorIcon { outline: "M3.5 13V9M8 13V3M12.5 13V6"; outline_width: 1.5; box: 16 }
                    checked: !!bar.area && bar.area.show_stats
                    onToggled: (on) => { if (bar.area) bar.area.show_stats = on }
                }
            }
        }
    }
}
