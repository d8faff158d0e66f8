// How a session of the host starts and behaves: view only (VNC hosts
// only), the shared clipboard and automatic reconnection.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

ColumnLayout {
    id: group

    property editorData editor_data
    readonly property bool locked: group.editor_data.busy

    spacing: 6

    SectionLabel {
        objectName: "session_heading"
        Layout.topMargin: 4
        Layout.fillWidth: true
        text: Texts.t("Session")
    }
    Loader {
        objectName: "view_only_host"
        active: Hosts.protocol === 0
        visible: active
        Layout.fillWidth: true
        sourceComponent: EditorSwitch {
            objectName: "view_only"
            enabled: !group.locked
            text: Texts.t("Start view only")
            on: group.editor_data.view_only
            onFlipped: (on) => HostActions.toggle("view-only", on)
        }
    }
    EditorSwitch {
        objectName: "clipboard"
        enabled: !group.locked
        text: Texts.t("Clipboard")
        on: group.editor_data.clipboard
        onFlipped: (on) => HostActions.toggle("clipboard", on)
    }
    EditorSwitch {
        objectName: "reconnect"
        enabled: !group.locked
        text: Texts.t("Reconnect automatically")
        on: group.editor_data.reconnect
        onFlipped: (on) => HostActions.toggle("reconnect", on)
    }
}
