// The host editor: one EditorData row shown as a column of rows. Texts and
// the protocol are bound both ways to Hosts; every switch, list and button
// calls HostActions, and what changes comes back as a new row. While a
// save or a deletion runs nothing can be edited. The panel draws no
// background; its height follows its width (implicitHeight).
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

Item {
    id: panel

    // The row of Hosts.editor this panel shows (`data` is taken by Item).
    property editorData editor_data
    readonly property bool busy: panel.editor_data.busy
    // Where the keyboard starts as the editor opens.
    readonly property Item opening_focus: name_field

    implicitWidth: box.implicitWidth + 24
    implicitHeight: box.implicitHeight + 24

    ColumnLayout {
        id: box
        objectName: "box"
        x: 12
        y: 12
        width: Math.max(0, panel.width - 24)
        height: implicitHeight
        spacing: 8

        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            spacing: 6
            Text {
                objectName: "title"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: panel.editor_data.is_new ? Texts.new_host() : panel.editor_data.title
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Theme.ui_font
                font.pixelSize: 15
                font.weight: Theme.strong_weight
                color: Theme.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            VellButton {
                objectName: "cancel"
                Layout.minimumWidth: implicitWidth
                Layout.preferredHeight: 28
                text: Texts.t("Cancel")
                enabled: !panel.busy
                onClicked: HostActions.cancel_editor()
            }
            VellButton {
                objectName: "save"
                Layout.minimumWidth: implicitWidth
                Layout.preferredHeight: 28
                text: Texts.t("Save")
                primary: true
                enabled: !panel.busy && Hosts.editor_valid
                onClicked: HostActions.save_editor()
            }
        }

        Loader {
            objectName: "error_host"
            active: panel.editor_data.error !== ""
            visible: active
            Layout.fillWidth: true
            sourceComponent: Text {
                objectName: "error"
                text: panel.editor_data.error
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: Theme.ui_font
                font.pixelSize: 11
                color: Theme.accent
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        SectionLabel {
            objectName: "connection_heading"
            Layout.fillWidth: true
            text: Texts.t("Connection")
        }
        EditorRow {
            objectName: "name_row"
            label: Texts.t("Name")
            HostsField {
                id: name_field
                objectName: "name"
                bound: "name"
                accessible_name: Texts.t("Name")
                locked: panel.busy
            }
        }
        EditorRow {
            objectName: "protocol_row"
            label: Texts.t("Protocol")
            EditorChoice {
                objectName: "protocol"
                Accessible.name: Texts.t("Protocol")
                enabled: !panel.busy
                model: ["VNC", "RDP"]
                current: Hosts.protocol
                onPicked: (index) => {
                    Hosts.protocol = index
                    HostActions.protocol_chosen(Hosts.protocol)
                }
            }
        }
        EditorRow {
            objectName: "host_row"
            label: Texts.t("Host")
            HostsField {
                objectName: "host"
                bound: "host"
                accessible_name: Texts.t("Host")
                locked: panel.busy
                placeholder_text: "studio-mac.local"
            }
            HostsField {
                objectName: "port"
                bound: "port"
                accessible_name: Texts.t("Port")
                locked: panel.busy
                input_type: Field.InputType.Number
                Layout.minimumWidth: 70
                Layout.preferredWidth: 70
                Layout.maximumWidth: 70
                Layout.fillWidth: false
            }
        }
        EditorRow {
            objectName: "account_row"
            label: Texts.t("Account")
            HostsField {
                objectName: "account"
                bound: "account"
                accessible_name: Texts.t("Account")
                locked: panel.busy
                placeholder_text: Texts.t("macOS account")
            }
        }
        EditorRow {
            objectName: "password_row"
            label: Texts.t("Password")
            HostsField {
                objectName: "password"
                bound: "password"
                accessible_name: Texts.t("Password")
                locked: panel.busy
                input_type: Field.InputType.Password
                placeholder_text: panel.editor_data.password_saved ? "••••••••••" : Texts.t("Not saved")
            }
            Loader {
                objectName: "remove_password_host"
                active: panel.editor_data.password_saved
                visible: active
                Layout.alignment: Qt.AlignTop
                Layout.minimumWidth: implicitWidth
                Layout.preferredHeight: 28
                sourceComponent: VellButton {
                    objectName: "remove_password"
                    text: Texts.t("Remove")
                    enabled: !panel.busy
                    onClicked: HostActions.remove_password()
                }
            }
        }

        Loader {
            objectName: "apple_section_host"
            active: Hosts.protocol === Codes.Protocol.Vnc
            visible: active
            Layout.fillWidth: true
            sourceComponent: AppleSection {
                objectName: "apple_section"
                editor_data: panel.editor_data
            }
        }
        Loader {
            objectName: "rdp_section_host"
            active: Hosts.protocol === Codes.Protocol.Rdp
            visible: active
            Layout.fillWidth: true
            sourceComponent: RdpSection {
                objectName: "rdp_section"
                editor_data: panel.editor_data
            }
        }

        SessionGroup {
            objectName: "session_group"
            Layout.fillWidth: true
            editor_data: panel.editor_data
        }

        Loader {
            objectName: "footer_host"
            active: !panel.editor_data.is_new
            visible: active
            Layout.fillWidth: true
            sourceComponent: EditorFooter {
                objectName: "footer"
                editor_data: panel.editor_data
            }
        }
    }
}
