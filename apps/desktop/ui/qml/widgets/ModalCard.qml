// The form every modal card of the window shares: a dimming backdrop over
// the whole window whose click dismisses the card, and one centred card with
// a frame, rounded corners and a soft drop shadow. Presses on the card never
// reach the backdrop; nothing behind the backdrop sees the pointer. The
// card's content goes into `card`. The keyboard is kept on the card too: it
// takes the focus as it opens, unless its content already did, on
// `opening_focus` or else its first control (a reader hears where it is), and
// Tab and Shift+Tab go round the card's controls only.
import QtQuick
import Vellicast.Ui

FocusScope {
    id: host

    // Prefix of the objectNames: <name>_backdrop, <name>_backdrop_catcher,
    // <name>_card_frame.
    property string name: "modal"
    property real max_card_width: 440
    // What the content asks for, and the most the window allows.
    property real content_height: 0
    property real max_card_height: Infinity

    // The control the keyboard starts on as the card opens (a form's first
    // field); without one, the card's first stop.
    property Item opening_focus: null

    default property alias content: card.data
    readonly property alias card: card

    // A left click on the backdrop, outside the card.
    signal dismissed()

    function holds(item) {
        for (let p = item; p; p = p.parent) {
            if (p === card)
                return true
        }
        return false
    }

    // The card's first and last stops for Tab.
    function first_stop() {
        const first = host.nextItemInFocusChain(true)
        return first && host.holds(first) ? first : null
    }
    function last_stop() {
        let last = null
        for (let it = host.first_stop(); it && host.holds(it) && it !== last;
             it = it.nextItemInFocusChain(true))
            last = it
        return last
    }

    // Tab from the card's last stop comes round to its first, Shift+Tab from
    // its first to its last: a focus that the chain moved out of the card is
    // taken back in. (The focused control moves the focus itself, before any
    // key handler of the card would see the key.)
    property Item focus_now: null
    Window.onActiveFocusItemChanged: {
        const now = Window.activeFocusItem
        const before = host.focus_now
        host.focus_now = now
        if (!before || !now || !host.holds(before) || host.holds(now))
            return
        // The chain's next stop may be a focus scope that hands the focus on.
        const reached = (stop) => {
            for (let p = now; p; p = p.parent) {
                if (p === stop)
                    return true
            }
            return false
        }
        let back = null
        if (reached(before.nextItemInFocusChain(true)))
            back = host.first_stop()
        else if (reached(before.nextItemInFocusChain(false)))
            back = host.last_stop()
        if (back)
            back.forceActiveFocus(Qt.TabFocusReason)
    }

    // While the card itself holds the focus (it took it as it opened), Tab
    // goes to its first stop and Shift+Tab to its last.
    Keys.onPressed: (event) => {
        const back = event.key === Qt.Key_Backtab
            || (event.key === Qt.Key_Tab && (event.modifiers & Qt.ShiftModifier))
        if (event.key !== Qt.Key_Tab && !back)
            return
        const stop = back ? host.last_stop() : host.first_stop()
        if (!stop)
            return
        event.accepted = true
        stop.forceActiveFocus(back ? Qt.BacktabFocusReason : Qt.TabFocusReason)
    }

    // Once the content had its chance to take the focus itself.
    Timer {
        interval: 0
        running: true
        onTriggered: {
            for (let p = host.Window.activeFocusItem; p; p = p.parent) {
                if (p === host)
                    return
            }
            const start = host.opening_focus ? host.opening_focus : host.first_stop()
            if (start)
                start.forceActiveFocus()
            else
                host.forceActiveFocus()
        }
    }

    Rectangle {
        objectName: host.name + "_backdrop"
        anchors.fill: parent
        color: Theme.scrim
    }

    MouseArea {
        objectName: host.name + "_backdrop_catcher"
        anchors.fill: parent
        // Every button and the hover stop here: the control under the
        // backdrop never reacts.
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onClicked: (mouse) => { if (mouse.button === Qt.LeftButton) host.dismissed() }
        onWheel: (wheel) => { wheel.accepted = true }
    }

    // A soft shadow 14 px below the card: rings of falling opacity spread
    // over the 34 px blur (drawn the same on every scene-graph backend).
    Repeater {
        model: 6
        Rectangle {
            readonly property real spread: 34 * (index + 1) / 12
            x: card.x - spread
            y: card.y + 14 - spread
            width: card.width + 2 * spread
            height: card.height + 2 * spread
            radius: 10 + spread
            color: Theme.shadow
            opacity: 0.22 * (6 - index) / 6
        }
    }

    Rectangle {
        id: card
        objectName: host.name + "_card_frame"
        width: Math.min(host.width - 40, host.max_card_width)
        height: Math.min(host.content_height, host.max_card_height)
        x: (host.width - width) / 2
        y: (host.height - height) / 2
        color: Theme.card
        border.width: 1
        border.color: Theme.border
        radius: 10

        // Clicks on the card's empty parts never reach the backdrop.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }
    }
}
