// The card over a Mac that lets the client choose how to join: a new virtual
// display, sharing the console after the person there agrees, or taking the
// console over. It repeats what the Mac claims about its console user and
// offers only the ways the host allows. The choice belongs to one tab: when
// the card is handed another tab's row it starts afresh.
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
    }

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
            text: modelData.label
            selected: root.selected === modelData.id
            onClicked: root.selected = modelData.id
            // The row as assistive technology sees it: a radio button.
            Item {
                anchors.fill: parent
                Accessible.role: Accessible.RadioButton
                Accessible.name: modelData.label
                Accessible.checkable: true
                Accessible.checked: root.selected === modelData.id
                Accessible.onPressAction: root.selected = modelData.id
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
                objectName: "cancel"
                text: Texts.t("Cancel")
                onClicked: root.cancel()
            }
            VellButton {
                objectName: "join"
                primary: true
                enabled: root.selection_offered
                text: Texts.t("Join")
                onClicked: if (root.selection_offered) root.answer(root.selected)
            }
        }
    }
}
