// The update card's content: where the update stands and its two actions.
// A pure view of the Updates global; the buttons only call UpdateActions.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

Item {
    id: panel
    objectName: "update_panel"

    // A session tab is open: updating would close it.
    property bool sessions_open: false

    readonly property int phase: Number(Updates.phase)
    readonly property bool available: phase === Codes.UpdatePhase.Available
    readonly property bool downloading: phase === Codes.UpdatePhase.Downloading
    readonly property bool busy: phase === Codes.UpdatePhase.Downloading || phase === Codes.UpdatePhase.Installing

    implicitHeight: stack.implicitHeight + 36

    ColumnLayout {
        id: stack
        x: 18
        y: 18
        width: panel.width - 36
        spacing: 10

        Text {
            objectName: "update_title"
            Layout.fillWidth: true
            text: Updates.title
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: Theme.ui_font
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Loader {
            objectName: "update_version_line"
            active: panel.phase === Codes.UpdatePhase.UpToDate || panel.available
            visible: active
            Layout.fillWidth: true
            sourceComponent: UpdateNote {
                text: Texts.t("This is version {}.", [Updates.current_version])
            }
        }

        Loader {
            objectName: "update_notes"
            active: panel.available && Updates.notes !== ""
            visible: active
            Layout.fillWidth: true
            sourceComponent: UpdateNote {
                text: Updates.notes
                color: Theme.text
            }
        }

        Loader {
            objectName: "update_session_warning"
            active: panel.available && panel.sessions_open
            visible: active
            Layout.fillWidth: true
            sourceComponent: UpdateNote {
                text: Texts.t("Updating closes the open sessions.")
                color: Theme.info
            }
        }

        Loader {
            objectName: "update_progress"
            active: panel.downloading
            visible: active
            Layout.fillWidth: true
            Layout.minimumHeight: 4
            Layout.maximumHeight: 4
            sourceComponent: Rectangle {
                objectName: "update_progress_track"
                implicitHeight: 4
                radius: 2
                color: Theme.border
                Rectangle {
                    objectName: "update_progress_fill"
                    height: 4
                    radius: 2
                    width: parent.width * Math.max(Updates.progress, 0) / 100
                    color: Theme.primary
                }
            }
        }

        Loader {
            objectName: "update_percentage"
            active: panel.downloading && Updates.progress >= 0
            visible: active
            Layout.fillWidth: true
            sourceComponent: UpdateNote {
                text: Texts.t("{} %", [Updates.progress])
            }
        }

        Loader {
            objectName: "update_error"
            active: panel.phase === Codes.UpdatePhase.Failed
            visible: active
            Layout.fillWidth: true
            sourceComponent: UpdateNote {
                text: Updates.error
                color: Theme.accent
                font.pixelSize: 11
            }
        }

        Loader {
            objectName: "update_buttons"
            active: !panel.busy
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            sourceComponent: Item {
                implicitHeight: 28
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    VellButton {
                        objectName: "update_close_button"
                        text: panel.available ? Texts.t("Later") : Texts.t("Close")
                        onClicked: UpdateActions.close()
                    }
                    Loader {
                        active: panel.available
                        visible: active
                        sourceComponent: VellButton {
                            objectName: "update_install_button"
                            text: Texts.t("Update and Relaunch")
                            primary: true
                            onClicked: UpdateActions.install()
                        }
                    }
                }
            }
        }
    }
}
