// One session tab of the title bar: status dot, title and close control.
// The tab and its close control are each reached by Tab (a focus ring shows
// which); Return or Space select the tab or close it. Assistive technology
// sees a page tab named by the title and a button that closes it.
import QtQuick
import Vellicast.Ui

Item {
    id: item
    height: 34

    property tabData tab
    property bool selected: false
    signal clicked()
    signal close()

    activeFocusOnTab: true
    Accessible.role: Accessible.PageTab
    Accessible.name: item.tab.title
    Accessible.selected: item.selected
    Accessible.onPressAction: item.clicked()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Space) {
            event.accepted = true
            item.clicked()
        }
    }

    Rectangle {
        objectName: "tab_background"
        anchors.fill: parent
        color: item.selected ? Theme.control : body.containsMouse ? Theme.hover : "transparent"
    }

    MouseArea {
        id: body
        objectName: "tab_body"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: item.clicked()
    }

    // dot (7) | title (stretch) | close (22); padding 11 left, 4 right, spacing 8
    Dot {
        objectName: "tab_dot"
        x: 11
        y: (item.height - 7) / 2
        tone: item.tab.tone
    }

    Text {
        objectName: "tab_title"
        x: 11 + 7 + 8
        width: Math.max(0, item.width - 60)
        height: item.height
        text: item.tab.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        wrapMode: Text.NoWrap
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        color: item.selected ? Theme.text : Theme.text_secondary
        font.family: Theme.ui_font
        font.pixelSize: 12
        Accessible.ignored: true  // the tab is named by it
    }

    FocusRing {
        objectName: "tab_focus_ring"
        anchors.rightMargin: 1
        shown: item.activeFocus
    }

    Item {
        id: close_cell
        objectName: "tab_close_cell"
        x: item.width - 4 - 22
        width: 22
        height: item.height
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: Texts.t("Close Tab")
        Accessible.onPressAction: item.close()

        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                    || event.key === Qt.Key_Space) {
                event.accepted = true
                item.close()
            }
        }

        Rectangle {
            objectName: "tab_close_square"
            x: 2
            y: (parent.height - 18) / 2
            width: 18
            height: 18
            radius: 5
            color: close_area.containsMouse ? Theme.hover : "transparent"

            Text {
                anchors.centerIn: parent
                text: "\u00d7"
                textFormat: Text.PlainText
                color: close_area.containsMouse ? Theme.text : Theme.text_muted
                font.family: Theme.ui_font
                font.pixelSize: 14
                Accessible.ignored: true  // the button is named instead
            }

            FocusRing {
                radius: 5
                shown: close_cell.activeFocus
            }
        }

        MouseArea {
            id: close_area
            objectName: "tab_close"
            anchors.fill: parent
            hoverEnabled: true
            onClicked: item.close()
        }
    }

    Rectangle {
        x: item.width - 1
        width: 1
        height: item.height
        color: Theme.line
    }
}
