// The options of an RDP host: the display, the parts of the remote desktop's
// look the session asks for, where its sound plays, a program started in
// place of the desktop, and the remembered certificate.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

ColumnLayout {
    id: section

    property editorData editor_data
    readonly property bool locked: section.editor_data.busy

    spacing: 6

    SectionLabel {
        objectName: "display_heading"
        Layout.topMargin: 4
        Layout.fillWidth: true
        text: Texts.t("Display")
    }
    EditorRow {
        objectName: "rdp_resolution_row"
        label: Texts.t("Resolution")
        EditorChoice {
            objectName: "rdp_resolution"
            Accessible.name: Texts.t("Resolution")
            enabled: !section.locked
            model: [Texts.t("Autofit, follows the window"), Texts.t("Window, the size at connect"),
                    Texts.t("Fixed size")]
            current: section.editor_data.rdp_resolution
            onPicked: (index) => HostActions.choice("resolution", index)
        }
    }
    Loader {
        objectName: "rdp_size_host"
        active: section.editor_data.rdp_resolution === Codes.ResolutionKind.Fixed
        visible: active
        Layout.fillWidth: true
        sourceComponent: SizeRow {
            objectName: "rdp_size_row"
            width_bound: "rdp_width"
            height_bound: "rdp_height"
            width_placeholder: "1920"
            height_placeholder: "1080"
            locked: section.locked
        }
    }
    EditorRow {
        objectName: "scale_row"
        label: Texts.t("Scale")
        EditorChoice {
            objectName: "scale"
            Accessible.name: Texts.t("Scale")
            enabled: !section.locked
            model: [Texts.t("Automatic, the display's"), "100 %", "125 %", "150 %", "175 %",
                    "200 %", "250 %", "300 %"]
            current: section.editor_data.scale
            onPicked: (index) => HostActions.choice("scale", index)
        }
    }
    EditorRow {
        objectName: "colors_row"
        label: Texts.t("Colours")
        EditorChoice {
            objectName: "colors"
            Accessible.name: Texts.t("Colours")
            enabled: !section.locked
            model: [Texts.t("32 bits"), Texts.t("24 bits"), Texts.t("16 bits"), Texts.t("15 bits")]
            current: section.editor_data.colors
            onPicked: (index) => HostActions.choice("colors", index)
        }
    }

    SectionLabel {
        objectName: "experience_heading"
        Layout.fillWidth: true
        text: Texts.t("Experience")
    }
    Repeater {
        model: [
            { key: "wallpaper", name: "wallpaper", text: Texts.t("Desktop background") },
            { key: "font-smoothing", name: "font_smoothing", text: Texts.t("Font smoothing") },
            { key: "visual-styles", name: "visual_styles", text: Texts.t("Visual styles") },
            { key: "composition", name: "composition", text: Texts.t("Desktop composition") },
            { key: "window-drag", name: "window_drag", text: Texts.t("Window contents while dragging") },
            { key: "animations", name: "animations", text: Texts.t("Menu and window animation") },
        ]
        EditorSwitch {
            required property var modelData
            objectName: modelData.name
            enabled: !section.locked
            text: modelData.text
            on: section.editor_data["rdp_" + modelData.name]
            onFlipped: (on) => HostActions.toggle(modelData.key, on)
        }
    }

    SectionLabel {
        objectName: "sound_heading"
        Layout.fillWidth: true
        text: Texts.t("Sound")
    }
    EditorRow {
        objectName: "sound_row"
        label: Texts.t("Play")
        EditorChoice {
            objectName: "sound"
            Accessible.name: Texts.t("Play")
            enabled: !section.locked
            model: [Texts.t("On this computer"), Texts.t("Off")]
            current: section.editor_data.sound
            onPicked: (index) => HostActions.choice("sound", index)
        }
    }

    SectionLabel {
        objectName: "program_heading"
        Layout.fillWidth: true
        text: Texts.t("Program")
    }
    EditorRow {
        objectName: "program_row"
        label: Texts.t("Start")
        HostsField {
            objectName: "program"
            bound: "program"
            accessible_name: Texts.t("Start")
            locked: section.locked
            placeholder_text: Texts.t("The desktop")
        }
    }
    EditorRow {
        objectName: "folder_row"
        label: Texts.t("Folder")
        HostsField {
            objectName: "folder"
            bound: "folder"
            accessible_name: Texts.t("Folder")
            locked: section.locked
        }
    }

    SectionLabel {
        objectName: "certificate_heading"
        Layout.fillWidth: true
        text: Texts.t("Certificate")
    }
    Loader {
        objectName: "certificate_none_host"
        active: section.editor_data.certificate === ""
        visible: active
        Layout.fillWidth: true
        sourceComponent: Text {
            objectName: "certificate_none"
            text: Texts.t("None remembered yet. The first connection takes the host's.")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: Theme.ui_font
            font.pixelSize: 11
            color: Theme.text_muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Loader {
        objectName: "certificate_host"
        active: section.editor_data.certificate !== ""
        visible: active
        Layout.fillWidth: true
        sourceComponent: RowLayout {
            objectName: "certificate_row"
            spacing: 6
            Text {
                objectName: "certificate"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: section.editor_data.certificate
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                verticalAlignment: Text.AlignVCenter
                font.family: Theme.mono_font
                font.pixelSize: 11
                color: Theme.text_secondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            VellButton {
                objectName: "forget_certificate"
                Layout.alignment: Qt.AlignTop
                Layout.minimumWidth: implicitWidth
                Layout.preferredHeight: 28
                text: Texts.t("Forget")
                enabled: !section.editor_data.busy
                onClicked: HostActions.forget_certificate()
            }
        }
    }
}
