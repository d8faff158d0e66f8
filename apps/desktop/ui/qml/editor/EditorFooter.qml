// The end of the editor of a saved host: when it last connected and when it
// was saved, and its deletion behind an inline confirmation.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

ColumnLayout {
    id: footer

    property editorData editor_data

    spacing: 6

    RowLayout {
        objectName: "times_row"
        Layout.topMargin: 8
        Layout.fillWidth: true
        spacing: 6
        Text {
            objectName: "times"
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: Texts.footer(footer.editor_data.last_connected, footer.editor_data.saved)
            textFormat: Text.PlainText
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            maximumLineCount: 1
            font.family: Theme.ui_font
            font.pixelSize: 11
            color: Theme.text_muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            objectName: "delete_host"
            active: !footer.editor_data.confirming
            visible: active
            Layout.alignment: Qt.AlignTop
            Layout.minimumWidth: implicitWidth
            Layout.preferredHeight: 28
            sourceComponent: VellButton {
                objectName: "delete"
                text: Texts.t("Delete")
                destructive: true
                enabled: !footer.editor_data.busy
                onClicked: HostActions.forget()
            }
        }
    }
    Loader {
        objectName: "confirmation_host"
        active: footer.editor_data.confirming
        visible: active
        Layout.fillWidth: true
        sourceComponent: ColumnLayout {
            objectName: "confirmation"
            spacing: 6
            Text {
                objectName: "question"
                Layout.fillWidth: true
                text: Texts.t("Delete {}? The host file and its saved password are removed. Sessions stay open.",
                              [footer.editor_data.title])
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: Theme.ui_font
                font.pixelSize: 12
                color: Theme.text_secondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            RowLayout {
                objectName: "confirm_buttons"
                Layout.alignment: Qt.AlignRight
                spacing: 6
                VellButton {
                    objectName: "cancel_delete"
                    Layout.minimumWidth: implicitWidth
                    Layout.preferredHeight: 28
                    text: Texts.t("Cancel")
                    onClicked: HostActions.cancel_forget()
                }
                VellButton {
                    objectName: "confirm_delete"
                    Layout.minimumWidth: implicitWidth
                    Layout.preferredHeight: 28
                    text: Texts.t("Delete")
                    destructive: true
                    enabled: !footer.editor_data.busy
                    onClicked: HostActions.confirm_forget()
                }
            }
        }
    }
}
