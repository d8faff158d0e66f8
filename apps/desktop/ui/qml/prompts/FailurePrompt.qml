// The card over a tab whose session failed and stopped: what kind of failure
// it was, a sentence that explains it when there is one, the raw detail line
// when there is one, Close and Reconnect. Reconnect is disabled once asked
// for. It keeps no state. The keyboard starts on Reconnect, or on Close
// while Reconnect is disabled; Escape closes.
import QtQuick
import Vellicast.Ui

PromptCard {
    id: root

    property var tab
    readonly property int failure_code: root.tab ? Number(root.tab.failure_code) : 0
    readonly property string failure_detail: root.tab ? root.tab.failure_detail : ""

    signal dismiss()
    signal reconnect()

    first_focus: reconnect_button.enabled ? reconnect_button : close_button
    // A Reconnect disabled under the keyboard hands it to Close.
    onFirst_focusChanged: if (root.activeFocus) root.take_focus()
    onEscaped: root.dismiss()

    Text {
        objectName: "title"
        width: root.content_width
        text: Texts.failure_title(root.tab ? Number(root.tab.failure_kind) : 0)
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
    Loader {
        objectName: "sentence_slot"
        active: root.failure_code !== Codes.FailureSentence.None
        visible: active
        width: root.content_width
        sourceComponent: Text {
            objectName: "sentence"
            width: root.content_width
            text: Texts.failure_text(root.failure_code, root.tab ? root.tab.failure_argument : "")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: Theme.ui_font
            font.pixelSize: 12
            color: Theme.text_secondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Loader {
        objectName: "detail_slot"
        active: root.failure_detail !== ""
        visible: active
        width: root.content_width
        sourceComponent: Text {
            objectName: "detail"
            width: root.content_width
            text: root.failure_detail
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: Theme.mono_font
            font.pixelSize: 11
            color: Theme.text_muted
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
                id: close_button
                objectName: "close"
                text: Texts.t("Close")
                // The window's own Close is another button.
                accessible_name: Texts.t("Close Tab")
                onClicked: root.dismiss()
            }
            VellButton {
                id: reconnect_button
                objectName: "reconnect"
                primary: true
                enabled: !(root.tab && root.tab.failure_final)
                text: Texts.t("Reconnect")
                onClicked: if (enabled) root.reconnect()
            }
        }
    }
}
