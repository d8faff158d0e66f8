// The card that asks where to save items dragged out of a session: the item
// or the number of items, the tab they came from, and Cancel, Choose folder…
// and, when the request already names a folder, Save to that folder. A
// request the session did not take stays up with a line that says so.
// The keyboard starts on the primary button; Escape cancels.
import QtQuick
import Vellicast.Ui

PromptCard {
    id: root

    property var tab
    readonly property int count: root.tab ? root.tab.drag_item_count : 0
    readonly property string folder: root.tab ? root.tab.save_folder : ""
    readonly property int error: root.tab && root.tab.save_error ? Number(root.tab.save_error) : 0

    signal save(bool choose_folder)
    signal cancel()

    first_focus: save_to_slot.item ? save_to_slot.item : choose_button
    onEscaped: root.cancel()

    Text {
        objectName: "title"
        width: root.content_width
        text: root.count === 1
            ? Texts.t("Save “{}”", [root.tab ? root.tab.drag_item_name : ""])
            : Texts.t("Save {} items", [String(root.count)])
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
        objectName: "sentence"
        width: root.content_width
        text: Texts.t("Dragged out of {}. Choose where to save.", [root.tab ? root.tab.title : ""])
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.family: Theme.ui_font
        font.pixelSize: 12
        color: Theme.text_secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Loader {
        objectName: "error_slot"
        active: root.error !== Codes.SaveError.None
        visible: active
        width: root.content_width
        sourceComponent: Text {
            objectName: "error"
            width: root.content_width
            text: root.error === Codes.SaveError.NotTaken ? Texts.t("The session did not take the request. Try again.")
                : Texts.t("The chosen folder cannot be used.")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: Theme.ui_font
            font.pixelSize: 12
            color: Theme.accent
            Accessible.role: Accessible.StaticText
            Accessible.name: text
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
                id: choose_button
                objectName: "choose_folder"
                text: Texts.t("Choose folder…")
                primary: root.folder === ""
                onClicked: root.save(true)
            }
            Loader {
                id: save_to_slot
                objectName: "save_to_slot"
                active: root.folder !== ""
                visible: active
                height: 28
                sourceComponent: VellButton {
                    objectName: "save_to"
                    height: 28
                    // A long folder name in a narrow card is cut rather
                    // than pushing the other buttons out of the card.
                    width: Math.max(60, Math.min(implicitWidth, root.content_width
                        - cancel_button.width - choose_button.width - 16))
                    text: Texts.t("Save to “{}”", [root.folder])
                    primary: true
                    onClicked: root.save(false)
                }
            }
        }
    }
}
