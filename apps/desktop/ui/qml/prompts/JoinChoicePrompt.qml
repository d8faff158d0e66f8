// The card over a Mac that lets the client choose how to join: a new virtual
// display, sharing the console after the person there agrees, or taking the
// console over. It repeats what the Mac claims about its console user and
// offers only the ways the host allows. The choice belongs to one tab: when
// the card is handed another tab's row it starts afresh. The keyboard starts
// on the chosen way; Escape cancels.
import QtQuick
import Vellicast.Ui

PromptCard {
    id: root

    property var tab
    // The id of the chosen way; follows the row until a row is clicked.
    property string selected: root.first_offered()
    // The tab whose choice this card holds.
    property int shown_tab: -1

    readonly property bool offers_virtual_display: !!root.tab && root.tab.offers_virtual_display
    readonly property bool offers_share_asking: !!root.tab && root.tab.offers_share_asking
    readonly property bool offers_share_taking: !!root.tab && root.tab.offers_share_taking
    // Join sends only a way the host offers.
    readonly property bool selection_offered: root.offered(root.selected)
    readonly property string notice: {
        if (!root.tab) return ""
        const first = root.tab.console_user === ""
            ? Texts.t("The server did not report a console user.")
            : Texts.t("The Mac reports “{}” signed in at the console. That is a server claim, not a verified identity.",
                      [root.tab.console_user])
        return root.tab.choice_declined
            ? first + Texts.t(" The previous choice was declined; choose again.") : first
    }

    signal answer(string choice)
    signal cancel()

    function offered(id) {
        if (id === "virtual_display") return root.offers_virtual_display
        if (id === "share_console_asking") return root.offers_share_asking
        if (id === "share_console_without_asking") return root.offers_share_taking
        return false
    }

    readonly property var ways: ["virtual_display", "share_console_asking",
                                 "share_console_without_asking"]

    // The next (d = 1) or previous (d = -1) offered way, round the list; the
    // keyboard follows the selection while it is in the list.
    function step(d) {
        const at = root.ways.indexOf(root.selected)
        for (let i = 1; i <= 3; ++i) {
            const id = root.ways[(((at < 0 ? (d > 0 ? -1 : 0) : at) + i * d) % 3 + 3) % 3]
            if (root.offered(id)) {
                root.selected = id
                return
            }
        }
    }

    function join() {
        if (root.selection_offered) root.answer(root.selected)
    }

    function first_offered() {
        if (root.offers_virtual_display) return "virtual_display"
        if (root.offers_share_asking) return "share_console_asking"
        if (root.offers_share_taking) return "share_console_without_asking"
        return ""
    }

    // A fresh card: the selection follows the row's offers again.
    function reset() {
        root.shown_tab = root.tab ? root.tab.id : -1
        root.selected = Qt.binding(() => root.first_offered())
        root.take_focus()
    }

    // The selected way while the host offers it (Return there joins), else
    // Cancel.
    first_focus: root.selection_offered ? options : cancel_button
    onEscaped: root.cancel()
    onTabChanged: if (root.tab && root.tab.id !== root.shown_tab) root.reset()
    Component.onCompleted: root.reset()

    Text {
        objectName: "title"
        width: root.content_width
        text: Texts.t("Join {}", [root.tab ? root.tab.choice_host : ""])
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.family: Theme.ui_font
        font.pixelSize: 15
        font.weight: 600
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "notice"
        width: root.content_width
        text: root.notice
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.family: Theme.ui_font
        font.pixelSize: 12
        color: Theme.text_secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // The rows as one radio list: the selected row is a stop for Tab, the
    // arrow keys move the selection through the offered ways, and Return
    // joins.
    FocusScope {
        id: options
        objectName: "options"
        width: root.content_width
        height: option_column.implicitHeight
        visible: root.offers_virtual_display || root.offers_share_asking
                 || root.offers_share_taking

        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Up || event.key === Qt.Key_Left) {
                event.accepted = true
                root.step(-1)
            } else if (event.key === Qt.Key_Down || event.key === Qt.Key_Right) {
                event.accepted = true
                root.step(1)
            } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                event.accepted = true
                root.join()
            }
        }

        Column {
            id: option_column
            width: root.content_width
            spacing: 10
            Repeater {
                model: [
                    { id: "virtual_display",
                      label: Texts.t("New virtual display — their screen stays untouched") },
                    { id: "share_console_asking",
                      label: root.tab && root.tab.console_occupied
                          ? Texts.t("Ask to share the console — they are asked to accept")
                          : Texts.t("Share the console, asking first") },
                    { id: "share_console_without_asking",
                      label: Texts.t("Take the console — interrupts whoever is signed in") },
                ]
                // A row that is not offered takes no space and no spacing.
                ChoiceOption {
                    objectName: "option_" + modelData.id
                    width: root.content_width
                    height: 28
                    visible: root.offered(modelData.id)
                    activeFocusOnTab: root.selected === modelData.id
                    text: modelData.label
                    selected: root.selected === modelData.id
                    focused: options.activeFocus
                    onClicked: root.selected = modelData.id
                }
            }
        }
    }
    Item {
        width: root.content_width
        height: 28
        Row {
            objectName: "buttons"
            anchors.right: parent.right
            height: 28
            spacing: 8
            VellButton {
                id: cancel_button
                objectName: "cancel"
                text: Texts.t("Cancel")
                onClicked: root.cancel()
            }
            VellButton {
                objectName: "join"
                primary: true
                enabled: root.selection_offered
                text: Texts.t("Join")
                onClicked: root.join()
            }
        }
    }
}
