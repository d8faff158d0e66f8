// The session area: the active tab over a background fill (around a live
// picture, black bands instead), in twelve layers
// that each exist only while their condition holds (a layer that goes takes
// its state with it): the remote picture, the remote pointer, the
// statistics panel, the empty-state text, the status line, the five session
// prompts, the transfer card and the session toolbar, bottom to top. It is
// a pure view: the window binds its inputs; its controls and cards call the
// controllers (SessionControls, PromptAnswers, AreaReports) with tab_index,
// and the transfer card's close is the window's (it keeps the flag).
import QtQuick
import Vellicast.Ui
import Vellicast.Platform

Item {
    id: root
    objectName: "session_area"

    // ---- inputs, bound by the window ----
    property tabData tab
    property bool has_tab: false
    // The window's current tab as it stands, unchecked (-1 or past the rows
    // included): what the area's controls and cards act on.
    property int tab_index: -1
    // The display names of the tab's host, for the toolbar's display choice.
    property var display_names: []
    // The active tab's picture::Picture (null while there is none).
    property var picture: null
    property pointerData pointer
    property var pointer_image
    property statsData stats
    property var transfers: null
    property bool windows_client: false
    // Top edge of the toolbar: below the tab strip while it is revealed.
    property real toolbar_top: 0
    // The user closed the transfer card (the card's close raises
    // transfers_closed); the application opens it again when a transfer new
    // to the active tab appears.
    property bool transfers_hidden: true
    // False while something over the window holds the keyboard: a prompt
    // card takes it as it appears, or once this turns true.
    property bool keyboard_free: true

    // ---- the area's own state ----
    property bool show_stats: false
    property real toolbar_position: 0.5
    property bool transfers_moved: false
    property real transfers_x: 0
    property real transfers_y: 0

    // ---- outputs, read by the window ----
    property bool toolbar_expanded: false
    property bool toolbar_popup_open: false

    // The transfer model's row count, kept current.
    property int transfer_count: 0

    signal transfers_closed()

    readonly property bool live: root.has_tab && root.tab.live
    readonly property int prompt: root.has_tab ? Number(root.tab.prompt) : 0
    readonly property bool card_shown: root.prompt !== Codes.PromptCode.None

    property int started: 0
    // The area's start-up, run once by the window after its bindings: the
    // change reports from here on.
    function start() {
        started += 1
        toolbar_position = 0.5
        for (const w of [watch_has_tab, watch_height, watch_width])
            w.arm()
    }

    function count_transfers() {
        root.transfer_count = root.transfers ? root.transfers.count || 0 : 0
    }
    onTransfersChanged: count_transfers()
    Connections {
        target: root.transfers
        ignoreUnknownSignals: true
        function onCountChanged() { root.count_transfers() }
    }

    ChangeWatcher {
        id: watch_has_tab
        value: root.has_tab
        onChanged_after: {
            root.toolbar_expanded = false
            root.toolbar_popup_open = false
        }
    }
    ChangeWatcher { id: watch_height; value: root.height; onChanged_after: AreaReports.area_resized() }
    ChangeWatcher { id: watch_width; value: root.width; onChanged_after: AreaReports.area_resized() }

    Rectangle {
        objectName: "background"
        anchors.fill: parent
        // While a picture is shown, only the bands around it are painted
        // black: the opaque picture covers the rest, and nothing is drawn
        // under it.
        color: root.live ? "transparent" : Theme.background
        clip: true

        Item {
            objectName: "letterbox"
            anchors.fill: parent
            visible: root.live
            Rectangle {
                objectName: "band_top"
                color: "#ff000000"
                width: root.width
                height: Math.max(0, root.tab.picture_y)
            }
            Rectangle {
                objectName: "band_bottom"
                color: "#ff000000"
                y: root.tab.picture_y + root.tab.picture_height
                width: root.width
                height: Math.max(0, root.height - y)
            }
            Rectangle {
                objectName: "band_left"
                color: "#ff000000"
                y: root.tab.picture_y
                width: Math.max(0, root.tab.picture_x)
                height: root.tab.picture_height
            }
            Rectangle {
                objectName: "band_right"
                color: "#ff000000"
                x: root.tab.picture_x + root.tab.picture_width
                y: root.tab.picture_y
                width: Math.max(0, root.width - x)
                height: root.tab.picture_height
            }
        }

        // 0: the remote picture, stretched into the rectangle the tab row
        // gives (the application keeps the aspect); assistive technology sees
        // a graphic named by the tab.
        Loader {
            objectName: "picture_layer"
            active: root.live
            visible: active
            x: root.tab.picture_x
            y: root.tab.picture_y
            width: root.tab.picture_width
            height: root.tab.picture_height
            sourceComponent: RemotePicture {
                objectName: "picture"
                picture: root.picture ? root.picture : null
                viewport: Qt.rect(0, 0, width, height)
                Accessible.role: Accessible.Graphic
                Accessible.name: root.tab.title
            }
        }

        // 1: the remote pointer, placed by the application (hotspot taken off).
        Loader {
            objectName: "pointer_layer"
            active: root.live && root.pointer.visible
            visible: active
            x: root.pointer.x
            y: root.pointer.y
            width: root.pointer.width
            height: root.pointer.height
            sourceComponent: StillImage {
                objectName: "pointer"
                image: root.pointer_image
            }
        }

        // 2: the statistics panel, anchored inside the bottom-right corner
        // of the part of the picture inside the root.
        Loader {
            id: stats_layer
            objectName: "stats_layer"
            active: root.live && root.show_stats && Number(root.stats.mode) !== Codes.StatsMode.Off
            visible: active
            sourceComponent: StatsPanel {
                objectName: "stats_panel"
                x: Math.min(root.tab.picture_x + root.tab.picture_width, root.width)
                   - Math.max(width, 250) - 12
                y: Math.min(root.tab.picture_y + root.tab.picture_height, root.height) - height - 12
                stats: root.stats
                windows_client: root.windows_client
            }
        }

        // 3: no tab open.
        Loader {
            objectName: "empty_layer"
            active: !root.has_tab
            visible: active
            sourceComponent: Text {
                objectName: "empty_text"
                x: (root.width - width) / 2
                y: (root.height - height) / 2
                text: Texts.t("No open sessions. Double-click a host or type an address.")
                textFormat: Text.PlainText
                font.family: Theme.ui_font
                font.pixelSize: 12
                color: Theme.text_muted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // 4: where a session that is not live stands.
        Loader {
            objectName: "status_layer"
            active: root.has_tab && !root.tab.live && Number(root.tab.status) !== Codes.StatusCode.None
                    && root.prompt === Codes.PromptCode.None
            visible: active
            sourceComponent: Item {
                id: status_block
                // While reconnecting, the line under the status says why the
                // connection was lost.
                readonly property string reason: !root.tab ? ""
                    : Number(root.tab.reason_code) !== Codes.FailureSentence.None
                      ? Texts.failure_text(root.tab.reason_code, root.tab.reason_argument)
                      : root.tab.reason_detail
                Text {
                    id: status_line
                    objectName: "status_text"
                    x: (root.width - width) / 2
                    y: (root.height - height) / 2
                    text: Texts.status(root.tab.status, root.tab.status_host, root.tab.retry_seconds,
                                       root.tab.attempt, root.tab.attempts)
                    textFormat: Text.PlainText
                    font.family: Theme.ui_font
                    font.pixelSize: 13
                    color: Theme.text_secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Loader {
                    active: status_block.reason !== ""
                    visible: active
                    sourceComponent: Text {
                        objectName: "status_reason"
                        x: (root.width - width) / 2
                        y: status_line.y + status_line.height + 6
                        width: Math.min(implicitWidth, root.width - 48)
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: status_block.reason
                        textFormat: Text.PlainText
                        font.family: Theme.ui_font
                        font.pixelSize: 12
                        color: Theme.text_muted
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }

        // 5: the sign-in card.
        Loader {
            objectName: "sign_in_layer"
            active: root.prompt === Codes.PromptCode.SignIn
            visible: active
            width: root.width
            height: root.height
            sourceComponent: SignInPrompt {
                objectName: "sign_in_prompt"
                tab: root.tab
                keyboard_free: root.keyboard_free
                onSign_in: (method, account, password, save) =>
                    PromptAnswers.submit_sign_in(root.tab_index, method, account, password, save)
                onCancel: PromptAnswers.cancel_sign_in(root.tab_index)
            }
        }

        // 6: the join-choice card.
        Loader {
            objectName: "join_choice_layer"
            active: root.prompt === Codes.PromptCode.JoinChoice
            visible: active
            width: root.width
            height: root.height
            sourceComponent: JoinChoicePrompt {
                objectName: "join_choice_prompt"
                tab: root.tab
                keyboard_free: root.keyboard_free
                onAnswer: (choice) => PromptAnswers.answer_join_choice(root.tab_index, choice)
                onCancel: PromptAnswers.cancel_join_choice(root.tab_index)
            }
        }

        // 7: the failure card.
        Loader {
            objectName: "failure_layer"
            active: root.prompt === Codes.PromptCode.Failure
            visible: active
            width: root.width
            height: root.height
            sourceComponent: FailurePrompt {
                objectName: "failure_prompt"
                tab: root.tab
                keyboard_free: root.keyboard_free
                onDismiss: PromptAnswers.dismiss_failure(root.tab_index)
                onReconnect: PromptAnswers.reconnect_failure(root.tab_index)
            }
        }

        // 8: the certificate card.
        Loader {
            objectName: "certificate_layer"
            active: root.prompt === Codes.PromptCode.Certificate
            visible: active
            width: root.width
            height: root.height
            sourceComponent: CertificatePrompt {
                objectName: "certificate_prompt"
                tab: root.tab
                keyboard_free: root.keyboard_free
                onAnswer: (accept) => PromptAnswers.answer_certificate(root.tab_index, accept)
                onCancel: PromptAnswers.cancel_certificate(root.tab_index)
            }
        }

        // 9: where to save files dragged out of the session.
        Loader {
            objectName: "save_layer"
            active: root.prompt === Codes.PromptCode.SaveFiles
            visible: active
            width: root.width
            height: root.height
            sourceComponent: SavePrompt {
                objectName: "save_prompt"
                tab: root.tab
                keyboard_free: root.keyboard_free
                onSave: (choose_folder) => PromptAnswers.save_files(root.tab_index, choose_folder)
                onCancel: PromptAnswers.cancel_save(root.tab_index)
            }
        }

        // 10: the transfer card.
        Loader {
            objectName: "transfers_layer"
            active: root.has_tab && root.transfer_count > 0 && !root.transfers_hidden
            visible: active
            sourceComponent: TransferCard {
                objectName: "transfer_card"
                area: root
            }
        }

        // 11: the session toolbar; it outlives tab switches.
        Loader {
            objectName: "toolbar_layer"
            active: root.has_tab
            visible: active
            sourceComponent: SessionToolbar {
                objectName: "toolbar"
                area: root
                onReport_rect: (x, y, width, height) => AreaReports.toolbar_changed(x, y, width, height)
            }
        }
    }
}
