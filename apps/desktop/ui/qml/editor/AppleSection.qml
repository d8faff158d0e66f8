// The options of a VNC host: how a session on an Apple host is joined, the
// High Performance mode with its resolution and fixed size, and whether
// other viewers stay connected.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

ColumnLayout {
    id: section

    property editorData editor_data
    readonly property bool locked: section.editor_data.busy

    spacing: 6

    SectionLabel {
        objectName: "apple_heading"
        Layout.topMargin: 4
        Layout.fillWidth: true
        text: Texts.t("Apple Screen Sharing")
    }
    EditorRow {
        objectName: "apple_session_row"
        label: Texts.t("Session")
        EditorChoice {
            objectName: "apple_session"
            Accessible.name: Texts.t("Session")
            enabled: !section.locked
            model: [Texts.t("Ask every time"), Texts.t("New virtual display"),
                    Texts.t("Share the console, asking first"),
                    Texts.t("Take the console without asking")]
            current: section.editor_data.apple_session
            onPicked: (index) => HostActions.choice("session", index)
        }
    }
    EditorSwitch {
        objectName: "high_performance"
        enabled: !section.locked
        text: Texts.t("High performance")
        on: section.editor_data.high_performance
        onFlipped: (on) => HostActions.toggle("high-performance", on)
    }
    Loader {
        objectName: "apple_resolution_host"
        active: section.editor_data.high_performance
        visible: active
        Layout.fillWidth: true
        sourceComponent: EditorRow {
            objectName: "apple_resolution_row"
            label: Texts.t("Resolution")
            EditorChoice {
                objectName: "apple_resolution"
                Accessible.name: Texts.t("Resolution")
                enabled: !section.locked
                model: [Texts.t("Autofit, follows the window"),
                        Texts.t("Window, the size at connect"), Texts.t("Fixed size")]
                current: section.editor_data.apple_resolution
                onPicked: (index) => HostActions.choice("apple-resolution", index)
            }
        }
    }
    Loader {
        objectName: "apple_size_host"
        active: section.editor_data.high_performance && section.editor_data.apple_resolution === Codes.ResolutionKind.Fixed
        visible: active
        Layout.fillWidth: true
        sourceComponent: SizeRow {
            objectName: "apple_size_row"
            width_bound: "apple_width"
            height_bound: "apple_height"
            width_placeholder: "2560"
            height_placeholder: "1600"
            locked: section.locked
        }
    }
    SectionLabel {
        objectName: "vnc_heading"
        Layout.fillWidth: true
        text: "VNC"
    }
    EditorSwitch {
        objectName: "shared"
        enabled: !section.locked
        text: Texts.t("Keep other viewers connected")
        on: section.editor_data.shared
        onFlipped: (on) => HostActions.toggle("shared", on)
    }
}
