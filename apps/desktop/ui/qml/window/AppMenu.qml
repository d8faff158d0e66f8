// The application menu in the title bar: a 34 x 34 button that opens the
// program's menus (the application menu titled with the product name, File,
// Edit, View, Window) with their items, shortcut texts and enabled states,
// all from the application's MenuBar object. Opening and closing are
// reported to it (the application takes the keyboard away from a session
// while the menu is open), and so is a picked item. The About panel is
// shown here when the application asks for it; Escape closes it. Reached by
// Tab (a focus ring shows it), Return or Space open the menu; assistive
// technology sees a button named by what it opens.
import QtQuick
import QtQuick.Templates as T
import Vellicast.Ui

Item {
    id: root
    objectName: "app_menu_button"
    width: 34
    height: 34

    // the application's MenuBar (null: the button shows, the menu is empty)
    property var bar: null
    readonly property bool open: main_menu.visible
    readonly property bool about_open: about.visible

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: Texts.t("Main Menu")
    Accessible.onPressAction: root.show()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Space) {
            event.accepted = true
            root.show()
        }
    }

    function show() {
        if (!main_menu.visible)
            main_menu.popup(root, 0, root.height)
    }

    Rectangle {
        anchors.fill: parent
        color: area.containsMouse || main_menu.visible ? Theme.hover : "transparent"
    }

    // Three bars, 16 x 16 canvas drawn at 20 x 20.
    VectorGlyph {
        objectName: "app_menu_icon"
        x: 7
        y: (root.height - 20) / 2
        width: 20
        height: 20
        box: 16
        tint: area.containsMouse || main_menu.visible ? Theme.text : Theme.text_secondary
        outline: "M 2.5 4.25 H 13.5 M 2.5 8 H 13.5 M 2.5 11.75 H 13.5"
        outline_width: 1.3
        Accessible.ignored: true  // the button is named instead
    }

    FocusRing {
        anchors.margins: 2
        radius: 7
        shown: root.activeFocus
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onPressed: root.show()
    }

    Connections {
        target: root.bar
        ignoreUnknownSignals: true
        function onAboutRequested() { about.open() }
    }

    component MenuPanel: T.Menu {
        id: panel
        padding: 4
        cascade: true
        overlap: 4
        implicitWidth: Math.max(200, contentItem.implicitWidth + leftPadding + rightPadding)
        implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
        delegate: Component { Entry {} }
        contentItem: ListView {
            implicitHeight: contentHeight
            implicitWidth: {
                let w = 0
                for (let i = 0; i < count; ++i) {
                    const item = itemAtIndex(i)
                    if (item)
                        w = Math.max(w, item.implicitWidth)
                }
                return w
            }
            model: panel.contentModel
            interactive: false
            clip: true
            currentIndex: panel.currentIndex
        }
        background: Rectangle {
            radius: 8
            color: Theme.card
            border.width: 1
            border.color: Theme.border
        }
        onAboutToShow: if (root.bar) root.bar.set_tracking(true)
    }

    // One row: a title with its shortcut, a separator, or a submenu's title.
    component Entry: T.MenuItem {
        id: entry
        property bool separator: false
        property string shortcut_text: ""
        implicitWidth: separator ? 0 : label.implicitWidth + keys.implicitWidth + 56
        implicitHeight: separator ? 9 : 26
        enabled: !separator && (subMenu !== null || enabled_)
        property bool enabled_: true
        padding: 0
        Accessible.name: text
        contentItem: Item {
            Rectangle {
                visible: entry.separator
                x: 6
                y: 4
                width: parent.width - 12
                height: 1
                color: Theme.line
            }
            Text {
                id: label
                visible: !entry.separator
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                text: entry.text
                textFormat: Text.PlainText
                font.family: Theme.ui_font
                font.pixelSize: 13
                color: entry.enabled ? Theme.text : Theme.text_muted
            }
            Text {
                id: keys
                visible: !entry.separator && entry.subMenu === null
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: entry.shortcut_text
                textFormat: Text.PlainText
                font.family: Theme.ui_font
                font.pixelSize: 12
                color: entry.enabled ? Theme.text_secondary : Theme.text_muted
            }
            // A submenu's chevron.
            VectorGlyph {
                visible: entry.subMenu !== null
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 10
                height: 10
                box: 10
                tint: Theme.text_secondary
                outline: "M 3.5 1.5 L 7 5 L 3.5 8.5"
                outline_width: 1.2
            }
        }
        background: Rectangle {
            visible: !entry.separator
            radius: 5
            color: entry.highlighted && entry.enabled ? Theme.hover : "transparent"
        }
    }

    MenuPanel {
        id: main_menu
        objectName: "app_menu"
        onClosed: if (root.bar) root.bar.set_tracking(false)

        Instantiator {
            model: root.bar ? root.bar.menus : []
            delegate: MenuPanel {
                id: column
                required property var modelData
                required property int index
                objectName: "app_menu_" + index
                title: modelData.title

                Instantiator {
                    model: column.modelData.entries
                    delegate: Entry {
                        required property var modelData
                        objectName: modelData.item >= 0 ? "app_menu_item_" + modelData.item : ""
                        separator: modelData.item < 0
                        text: modelData.title
                        shortcut_text: modelData.shortcut
                        enabled_: root.bar && modelData.item >= 0
                                  ? root.bar.enabled[modelData.item] === true : false
                        onTriggered: {
                            const item = modelData.item
                            main_menu.dismiss()
                            if (root.bar)
                                root.bar.trigger(item)
                        }
                    }
                    onObjectAdded: (index, object) => column.insertItem(index, object)
                    onObjectRemoved: (index, object) => column.removeItem(object)
                }
            }
            onObjectAdded: (index, object) => main_menu.insertMenu(index, object)
            onObjectRemoved: (index, object) => main_menu.removeMenu(object)
        }
    }

    // The About panel: the program's icon, name and version.
    T.Popup {
        id: about
        objectName: "about_panel"
        parent: T.Overlay.overlay
        modal: true
        // Holds the keyboard while open, so that Escape reaches its close
        // policy and Tab stays on its button.
        focus: true
        onOpened: about_close.forceActiveFocus()
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 3 : 0
        width: 280
        padding: 20
        closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
        background: Rectangle {
            radius: 10
            color: Theme.card
            border.width: 1
            border.color: Theme.border
        }
        T.Overlay.modal: Rectangle { color: Theme.scrim }
        contentItem: Column {
            spacing: 10
            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 64
                height: 64
                sourceSize: Qt.size(128, 128)
                source: "qrc:/vellicast/icons/vellicast.svg"
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Vellicast"
                textFormat: Text.PlainText
                font.family: Theme.ui_font
                font.pixelSize: 15
                font.weight: Theme.strong_weight
                color: Theme.text
            }
            Text {
                objectName: "about_version"
                anchors.horizontalCenter: parent.horizontalCenter
                text: Texts.t("Version {}", [Updates.current_version])
                textFormat: Text.PlainText
                font.family: Theme.ui_font
                font.pixelSize: 12
                color: Theme.text_secondary
            }
            VellButton {
                id: about_close
                objectName: "about_close"
                anchors.horizontalCenter: parent.horizontalCenter
                text: Texts.t("Close")
                onClicked: about.close()
            }
        }
    }
}
