// Stand-in for the host sidebar until it is built: its inputs and the focus
// request it clears, moving the focus to its search field.
import QtQuick
import Vellicast.Ui

Rectangle {
    id: sidebar
    objectName: "sidebar"
    color: Theme.chrome

    // room kept free at the start of the top row for the system window buttons
    property real leading_inset: 0
    // a pending request to focus the search field; linked both ways
    property bool focus_request: false

    function take_request() {
        if (!focus_request)
            return
        focus_request = false
        search.forceActiveFocus()
    }

    onFocus_requestChanged: take_request()
    Component.onCompleted: take_request()

    TextInput {
        id: search
        objectName: "sidebar_search"
        x: 12
        y: 34 + 8
        width: sidebar.width - 24
        height: 30
        verticalAlignment: TextInput.AlignVCenter
        color: Theme.text
        font.family: Theme.ui_font
        font.pixelSize: 13
    }
}
