// The settings panel: the four switches, the log folder, the running version
// with its check for updates, and the problems met loading the saved hosts
// and the settings. A pure view: every switch shows what the application
// published and hands the user's new state to HostActions.
import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Layouts
import Vellicast.Ui

Item {
    id: panel
    objectName: "settings_panel"

    // ---- inputs (bound by the sheet) ----
    property settingsData settings
    property var problems: null
    property string reveal_label

    implicitWidth: rows.implicitWidth + 24
    implicitHeight: rows.implicitHeight + 24

    // The toolkit's switch in the window's colours, its label wrapping when
    // the panel is narrow. It shows the published `value` and reports the
    // user's toggle.
    component SettingSwitch: B.Switch {
        id: toggle
        property bool value: false
        signal switched(bool on)

        checked: value
        // A toggle breaks the binding: keep following what is published.
        onValueChanged: checked = value

        Layout.fillWidth: true
        Layout.minimumWidth: 40
        Layout.minimumHeight: 20
        topPadding: 2
        bottomPadding: 2
        font.family: Theme.ui_font
        font.pixelSize: 13
        focusPolicy: Qt.TabFocus
        palette.dark: Theme.primary
        palette.midlight: Theme.border
        palette.mid: Theme.border
        palette.light: Theme.hover
        palette.window: Theme.card
        palette.button: Theme.card
        palette.highlight: Theme.danger
        Accessible.name: text

        contentItem: Text {
            leftPadding: toggle.indicator.width + toggle.spacing
            text: toggle.text
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            verticalAlignment: Text.AlignVCenter
            font: toggle.font
            color: toggle.enabled ? Theme.text : Theme.text_muted
            Accessible.ignored: true
        }

        // The toggle flips `checked` first; the application's answer then
        // publishes the same value.
        onToggled: switched(checked)
    }

    ColumnLayout {
        id: rows
        x: 12
        y: 12
        width: panel.width - 24
        spacing: 8

        RowLayout {
            objectName: "settings_title_row"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(title.implicitHeight, 28)
            spacing: 0

            Text {
                id: title
                objectName: "settings_title"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                text: Texts.t("Settings")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.ui_font
                font.pixelSize: 15
                font.weight: Theme.strong_weight
                color: Theme.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            VellButton {
                objectName: "settings_done"
                Layout.alignment: Qt.AlignVCenter
                text: Texts.t("Done")
                onClicked: HostActions.close_settings()
            }
        }

        Text {
            objectName: "settings_error"
            visible: panel.settings.error !== ""
            Layout.fillWidth: true
            // The store's own text, as it stands.
            text: panel.settings.error
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: Theme.ui_font
            font.pixelSize: 11
            color: Theme.accent
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        SectionLabel {
            objectName: "settings_general"
            Layout.fillWidth: true
            text: Texts.tc("settings", "General")
        }

        SettingSwitch {
            objectName: "settings_discovery"
            text: Texts.t("Browse the local network for Macs and Windows PCs")
            value: panel.settings.discovery
            onSwitched: (on) => HostActions.set_discovery(on)
        }

        SettingSwitch {
            objectName: "settings_check_rdp_port"
            text: Texts.t("List a Windows PC only when Remote Desktop answers")
            value: panel.settings.check_rdp_port
            enabled: panel.settings.discovery
            onSwitched: (on) => HostActions.set_check_rdp_port(on)
        }

        RowLayout {
            objectName: "settings_log_row"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(verbose.implicitHeight, 20)
            spacing: 8

            SettingSwitch {
                id: verbose
                objectName: "settings_verbose_logging"
                Layout.fillHeight: true
                text: Texts.t("Verbose logging")
                value: panel.settings.verbose_logging
                onSwitched: (on) => HostActions.set_verbose_logging(on)
            }

            VellButton {
                objectName: "settings_reveal_logs"
                Layout.alignment: Qt.AlignTop
                small: true
                text: panel.reveal_label
                onClicked: HostActions.reveal_logs()
            }
        }

        SettingSwitch {
            objectName: "settings_force_h264"
            text: Texts.t("Use H.264 for High Performance video")
            value: panel.settings.force_h264
            onSwitched: (on) => HostActions.set_force_h264(on)
        }

        SectionLabel {
            objectName: "settings_updates"
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            verticalAlignment: Text.AlignBottom
            text: Texts.t("Updates")
        }

        RowLayout {
            objectName: "settings_version_row"
            Layout.fillWidth: true
            Layout.preferredHeight: 20
            spacing: 8

            Text {
                objectName: "settings_version"
                Layout.fillWidth: true
                Layout.preferredHeight: 20
                verticalAlignment: Text.AlignVCenter
                text: Texts.t("Version {}", [Updates.current_version])
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.ui_font
                font.pixelSize: 12
                color: Theme.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            VellButton {
                objectName: "settings_check_updates"
                visible: Updates.enabled
                small: true
                text: Texts.t("Check for Updates…")
                onClicked: UpdateActions.check()
            }
        }

        Repeater {
            objectName: "settings_problems"
            model: panel.problems
            delegate: Text {
                required property var record
                objectName: "settings_problem"
                Layout.fillWidth: true
                text: Texts.problem(record)
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: Theme.ui_font
                font.pixelSize: 11
                color: Theme.info
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
