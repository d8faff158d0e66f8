// Stand-in for the session area until it is built: its inputs, outputs and
// callbacks, and a plain empty state.
import QtQuick
import Vellicast.Ui

Rectangle {
    id: area
    objectName: "session_area"
    color: Theme.background

    // inputs, bound by the window
    property tabData tab
    property bool has_tab: false
    property var displays: null
    property var picture
    property pointerData pointer
    property var pointer_image
    property statsData stats
    property var transfers: null
    property bool windows_client: false
    // the part of the top edge the exposed title bar covers
    property real top_cover: 0
    // set once by the window at creation, then the area's own
    property bool transfers_hidden: true

    // outputs, read by the window
    property bool toolbar_expanded: false
    property bool toolbar_popup_open: false

    signal answer_choice(string choice)
    signal answer_trust(bool accept)
    signal area_resized()
    signal cancel_choice()
    signal cancel_credentials()
    signal cancel_save()
    signal cancel_transfer(int transfer)
    signal cancel_trust()
    signal dismiss_failure()
    signal reconnect_failure()
    signal save_files(bool choose_folder)
    signal send_ctrl_alt_del()
    signal set_curtain(bool on)
    signal set_display(int index)
    signal set_keyboard(int index)
    signal set_quality(int index)
    signal set_view_only(bool on)
    signal submit_credentials(int method, string account, string password, bool save)
    signal transfers_closed()
    signal transfers_rect(real x, real y, real width, real height)
    signal visor_changed(real x, real y, real width, real height)

    property int started: 0
    // The area's start-up code, run once by the window.
    function start() {
        started += 1
    }

    onWidthChanged: area_resized()
    onHeightChanged: area_resized()

    Text {
        objectName: "session_title"
        anchors.centerIn: parent
        visible: area.has_tab
        text: area.tab.title
        textFormat: Text.PlainText
        color: Theme.text_muted
        font.family: Theme.ui_font
        font.pixelSize: 13
    }
}
