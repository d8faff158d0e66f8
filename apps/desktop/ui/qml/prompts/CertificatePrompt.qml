// The card over an RDP session whose host presents a certificate to decide
// on: another one than the one remembered for it (the remembered and the
// presented fingerprint one above the other in a monospace font), or, when
// nothing is remembered yet, one seen for the first time (the presented
// fingerprint alone). A host that wants standard RDP security, which
// protects nothing, is asked about on the same card, without fingerprints.
// Cancel and Continue. It keeps no state. The keyboard starts on Cancel, so
// that Return never trusts a certificate unread; Escape cancels.
import QtQuick
import Vellicast.Ui

PromptCard {
    id: root

    property var tab

    // Nothing remembered for the host: there is no earlier certificate that
    // this one could differ from.
    readonly property bool first_use: !!root.tab && !root.tab.known_fingerprint
    // No certificate at all: the connection would be unprotected.
    readonly property bool unprotected: !!root.tab && !!root.tab.unprotected_connection

    signal answer(bool accept)
    signal cancel()

    first_focus: cancel_button
    onEscaped: root.cancel()

    Text {
        objectName: "title"
        width: root.content_width
        text: root.unprotected
              ? Texts.t("{} uses standard RDP security only", [root.tab.certificate_host])
              : root.first_use
              ? Texts.t("{} presents a certificate not seen before", [root.tab.certificate_host])
              : Texts.t("{} presents a different certificate", [root.tab ? root.tab.certificate_host : ""])
        textFormat: Text.PlainText
        // The question names the host: a long name wraps rather than
        // cutting off what is asked.
        wrapMode: Text.Wrap
        elide: Text.ElideRight
        maximumLineCount: 3
        font.family: Theme.ui_font
        font.pixelSize: 15
        font.weight: 600
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "explanation"
        width: root.content_width
        text: root.unprotected
              ? Texts.t("Nothing on this connection is protected: anyone on the network between this computer and the host can read the screen, the clipboard, what you type and your password, and something else can answer in the host's place. Continue only on a network you trust.")
              : root.first_use
              ? Texts.t("No certificate is remembered for this host, so this one cannot be checked against an earlier connection. Compare its fingerprint with the one shown on the host or given by its administrator, and continue only if they match.")
              : Texts.t("The host's TLS certificate is not the one remembered for it. That happens when the host was reinstalled or its certificate renewed, and also when something else answers in its place. Continue only if you expected a change.")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.family: Theme.ui_font
        font.pixelSize: 12
        color: Theme.text_secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Loader {
        objectName: "remembered_slot"
        active: !root.first_use && !root.unprotected
        visible: active
        width: root.content_width
        sourceComponent: Text {
            objectName: "remembered"
            width: root.content_width
            text: Texts.t("Remembered  {}", [root.tab ? root.tab.known_fingerprint : ""])
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: Theme.mono_font
            font.pixelSize: 11
            color: Theme.text_secondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Text {
        objectName: "presented"
        visible: !root.unprotected
        width: root.content_width
        text: Texts.t("Presented   {}", [root.tab ? root.tab.new_fingerprint : ""])
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.family: Theme.mono_font
        font.pixelSize: 11
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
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
                objectName: "continue"
                primary: true
                text: Texts.t("Continue")
                onClicked: root.answer(true)
            }
        }
    }
}
