// The program's single-line text field: a standard line edit with the Fluent
// palette's look, a clear icon, a reveal icon for passwords, and the link to
// the Edit menu (it carries out the menu's actions while it has focus and is
// counted among the focused fields).
import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Layouts
import QtQuick.Shapes
import Vellicast.Ui

FocusScope {
    id: root

    enum InputType { PlainText, Password, Number, Decimal }

    // Bind it two-way: typing does not break the embedder's binding.
    property alias text: input.text
    property string placeholder_text
    // What assistive technology calls the field (the placeholder is only
    // its description).
    property string accessible_name
    property int input_type: Field.InputType.PlainText
    // 0 = the window's default text size.
    property real font_size: 0
    property bool read_only: false
    readonly property bool has_focus: input.activeFocus
    // The password is shown in the clear; only while the field keeps focus.
    property bool revealed: false

    signal accepted(string text)
    signal edited(string text)
    // Every key press, before the field acts on it: a handler that accepts
    // the event keeps the key from the field.
    signal key_pressed(var event)

    function undo() { input.undo() }
    function redo() { input.redo() }
    function cut() { if (!root.is_password) input.cut() }
    function copy() { if (!root.is_password) input.copy() }
    function paste() { input.paste() }
    function select_all() { input.selectAll() }
    function set_selection_offsets(start, end) { input.select(start, end) }

    readonly property bool is_password: root.input_type === Field.InputType.Password
    // 0 normal, 1 focused, 2 disabled (disabled wins).
    readonly property int look: !root.enabled ? 2 : root.has_focus ? 1 : 0
    readonly property bool dark: Theme.dark
    readonly property color fill_color: root.look === 2 ? (root.dark ? "#0affffff" : "#4df9f9f9")
        : root.look === 1 ? (root.dark ? "#b31e1e1e" : "#ffffffff")
        : (root.dark ? "#0fffffff" : "#b3ffffff")
    readonly property color border_color: root.dark ? "#14ffffff" : "#0f000000"
    readonly property color border_bottom_color: root.dark ? "#8affffff" : "#73000000"
    readonly property color accent_color: root.dark ? "#ff60cdff" : "#ff005fb8"
    readonly property color underline_color: root.look === 1 ? root.accent_color : "transparent"
    readonly property color text_color: root.look === 2 ? (root.dark ? "#5effffff" : "#5e000000")
        : (root.dark ? "#ffffffff" : "#e6000000")
    readonly property color placeholder_color: root.look === 2
        ? (root.dark ? "#5effffff" : "#5e000000")
        : (root.dark ? "#c9ffffff" : "#99000000")
    readonly property color selection_color: "#ff0078d4"
    readonly property color selected_text_color: root.look === 2
        ? (root.dark ? "#87ffffff" : "#ffffffff")
        : (root.dark ? "#ff000000" : "#ffffffff")

    readonly property bool clear_shown: input.text !== "" && !root.is_password && root.enabled
        && !root.read_only && root.has_focus
    readonly property bool reveal_shown: root.is_password && input.text !== "" && root.has_focus

    implicitWidth: 160
    implicitHeight: 32
    Layout.minimumWidth: 160
    Layout.minimumHeight: 32
    Layout.fillWidth: true

    onHas_focusChanged: if (!root.has_focus) root.revealed = false

    // Menu actions arrive as serial changes; the action that is current when
    // the handler runs is carried out once, however many changes came first.
    Connections {
        target: EditMenu
        function onSerialChanged() { Qt.callLater(root.perform_menu_action) }
    }
    function perform_menu_action() {
        if (!root.has_focus) return
        // Compared as a plain number: the compiled form of a switch on the
        // C++ enum property picked the wrong cases.
        const action = Number(EditMenu.action)
        switch (action) {
        case Codes.EditAction.Undo: root.undo(); break
        case Codes.EditAction.Redo: root.redo(); break
        case Codes.EditAction.Cut: root.cut(); break
        case Codes.EditAction.Copy: root.copy(); break
        case Codes.EditAction.Paste: root.paste(); break
        case Codes.EditAction.SelectAll: root.select_all(); break
        }
    }

    Rectangle {
        objectName: "background"
        anchors.fill: parent
        radius: 4
        color: root.fill_color
    }

    // The 1 px border: its bottom row in the darker (light scheme) or
    // brighter (dark scheme) colour of the palette's elevation border.
    Shape {
        id: border
        objectName: "border"
        anchors.fill: parent
        antialiasing: true
        readonly property real w: width
        readonly property real h: height
        ShapePath {
            strokeColor: "transparent"
            strokeWidth: 0
            fillRule: ShapePath.OddEvenFill
            fillGradient: LinearGradient {
                x1: 0; y1: 0; x2: 0; y2: border.h
                GradientStop { position: 0; color: root.border_color }
                GradientStop {
                    position: border.h > 1 ? (border.h - 1) / border.h - 0.0001 : 0
                    color: root.border_color
                }
                GradientStop {
                    position: border.h > 1 ? (border.h - 1) / border.h : 0
                    color: root.border_bottom_color
                }
                GradientStop { position: 1; color: root.border_bottom_color }
            }
            PathSvg { path: root.rounded(0, 0, border.w, border.h, 4) + root.rounded(1, 1, border.w - 2, border.h - 2, 3) }
        }
    }
    function rounded(x, y, w, h, r) {
        if (w <= 0 || h <= 0) return ""
        r = Math.min(r, w / 2, h / 2)
        return "M" + (x + r) + " " + y + "H" + (x + w - r)
            + "A" + r + " " + r + " 0 0 1 " + (x + w) + " " + (y + r) + "V" + (y + h - r)
            + "A" + r + " " + r + " 0 0 1 " + (x + w - r) + " " + (y + h) + "H" + (x + r)
            + "A" + r + " " + r + " 0 0 1 " + x + " " + (y + h - r) + "V" + (y + r)
            + "A" + r + " " + r + " 0 0 1 " + (x + r) + " " + y + "Z"
    }

    B.TextField {
        id: input
        objectName: "input"
        x: 12
        width: Math.max(0, root.width - 24 - (root.clear_shown ? 16 : 0)
                                          - (root.reveal_shown ? 16 : 0))
        height: root.height
        focus: true
        padding: 0
        leftPadding: 0
        rightPadding: 0
        topPadding: 0
        bottomPadding: 0
        background: null
        verticalAlignment: TextInput.AlignVCenter
        font.family: Theme.ui_font
        font.pixelSize: root.font_size > 0 ? root.font_size : 13
        color: root.text_color
        placeholderText: root.placeholder_text
        placeholderTextColor: root.placeholder_color
        selectionColor: root.selection_color
        selectedTextColor: root.selected_text_color
        selectByMouse: true
        readOnly: root.read_only
        echoMode: root.is_password && !root.revealed ? TextInput.Password : TextInput.Normal
        validator: root.input_type === Field.InputType.Number ? number_input
                 : root.input_type === Field.InputType.Decimal ? decimal_input : null
        inputMethodHints: root.is_password ? (Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText)
            : root.input_type === Field.InputType.Number ? Qt.ImhDigitsOnly
            : root.input_type === Field.InputType.Decimal ? Qt.ImhFormattedNumbersOnly
            : Qt.ImhNone
        // A password field tells it through the program's interface for
        // text inputs, which also takes the name from `accessible_name`
        // once the toolkit withholds it (it does for a field marked a
        // password edit, as soon as a reader listens).
        readonly property string accessible_name: root.accessible_name
        Accessible.role: Accessible.EditableText
        Accessible.name: root.accessible_name
        Accessible.description: root.placeholder_text

        onTextEdited: root.edited(input.text)
        onAccepted: root.accepted(input.text)
        onActiveFocusChanged: EditMenu.field_focus_changed(input, input.activeFocus)

        // A password never leaves the field through the clipboard, also not
        // while it is shown in the clear.
        Keys.onPressed: (event) => {
            root.key_pressed(event)
            if (event.accepted)
                return
            if (root.is_password && (event.matches(StandardKey.Copy) || event.matches(StandardKey.Cut)))
                event.accepted = true
        }

        RegularExpressionValidator { id: number_input; regularExpression: /[0-9]*/ }
        RegularExpressionValidator { id: decimal_input; regularExpression: /[0-9]*([.,][0-9]*)?/ }
    }

    Item {
        id: clear_icon
        objectName: "clear_icon"
        x: input.x + input.width
        width: 16
        height: root.height
        visible: root.clear_shown
        TintedIcon {
            anchors.centerIn: parent
            width: 16
            height: 16
            tint: root.text_color
            Accessible.ignored: true  // the field's own parts are not told apart
            icon: VectorIcon {
                box: 24
                outline: "M7 7L17 17M17 7L7 17"
                outline_width: 2
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.ArrowCursor
            onClicked: {
                input.clear()
                root.edited("")
                input.forceActiveFocus()
            }
        }
    }

    Item {
        id: reveal_icon
        objectName: "reveal_icon"
        x: input.x + input.width + (root.clear_shown ? 16 : 0)
        width: 16
        height: root.height
        visible: root.reveal_shown
        TintedIcon {
            anchors.centerIn: parent
            width: 16
            height: 16
            tint: root.text_color
            Accessible.ignored: true  // the field's own parts are not told apart
            icon: root.revealed ? eye_struck : eye_open
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.ArrowCursor
            onClicked: root.revealed = !root.revealed
        }
    }

    VectorIcon {
        id: eye_open
        box: 24
        outline: "M2.5 12C4.8 7.6 8.1 5.5 12 5.5S19.2 7.6 21.5 12C19.2 16.4 15.9 18.5 12 18.5S4.8 16.4 2.5 12Z"
               + "M15 12A3 3 0 1 1 9 12A3 3 0 1 1 15 12Z"
        outline_width: 1.6
    }
    VectorIcon {
        id: eye_struck
        box: 24
        outline: eye_open.outline + "M4 3.5L20 20.5"
        outline_width: 1.6
    }

    Rectangle {
        objectName: "underline"
        x: 4
        y: root.height - 2
        width: Math.max(0, root.width - 8)
        height: 2
        color: root.underline_color
    }
}
