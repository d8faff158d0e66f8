// A screen for people to look at: every Theme role in the current scheme, the
// three Inter weights, the monospaced family and a few texts in the language
// of the globals.
import QtQuick
import Vellicast.Ui

Rectangle {
    id: root
    objectName: "preview"
    color: Theme.background

    readonly property var roles: ["background", "chrome", "card", "control", "hover",
        "selected", "line", "border", "text", "text_secondary", "text_muted", "faint",
        "success", "danger", "accent", "info", "scrim", "shadow", "primary", "primary_hover",
        "on_primary", "overlay", "overlay_text", "overlay_label", "live_background",
        "close_hover", "close_glyph", "close_pressed"]

    Column {
        x: 16
        y: 12
        spacing: 6

        Text {
            objectName: "title"
            text: Texts.t("Settings") + " · " + MenuText.file + " · " + Texts.tc("session toolbar", "View")
            color: Theme.text
            font.family: Theme.ui_font
            font.pixelSize: 18
            font.weight: Theme.strong_weight
        }
        Text {
            text: Texts.status(10, "", 5, 2, 8)
            color: Theme.text_secondary
            font.family: Theme.ui_font
            font.pixelSize: 13
        }
        Text {
            text: Texts.t("Connect") + " — " + Texts.t("{} Mbit/s", [2.5])
            color: Theme.text
            font.family: Theme.ui_font
            font.pixelSize: 13
            font.weight: Theme.medium_weight
        }
        Text {
            text: "SHA-256  3A:7F:00:C2:9B:11:5E:D4"
            color: Theme.text_muted
            font.family: Theme.mono_font
            font.pixelSize: 12
        }
        Grid {
            columns: 4
            spacing: 4
            Repeater {
                model: root.roles
                Rectangle {
                    width: 168
                    height: 30
                    radius: 4
                    color: Theme[modelData]
                    border.color: Theme.border
                    Text {
                        anchors.centerIn: parent
                        text: modelData
                        textFormat: Text.PlainText
                        font.family: Theme.ui_font
                        font.pixelSize: 11
                        color: parent.color.a < 0.6 ? Theme.text
                               : parent.color.hslLightness > 0.55 ? "#FF1C1D21" : "#FFFFFFFF"
                    }
                }
            }
        }
    }
}
