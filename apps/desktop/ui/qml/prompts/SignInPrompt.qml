// The sign-in card: names the host, says what it asked for, lets the user
// pick one of the offered sign-in methods, takes an account name and a
// password where the method needs them and offers to save them. It checks
// nothing itself; the answer goes out through `sign_in` or `cancel`.
// What the user typed belongs to one tab: when the card is handed another
// tab's row it starts afresh, so nothing typed for one host reaches another.
import QtQuick
import QtQuick.Controls.Basic as B
import Vellicast.Ui

PromptCard {
    id: root

    property var tab
    // The selected method; follows the row until the user chooses one.
    property int method: root.tab ? root.tab.sign_in_method : 0
    readonly property int offer_count: (root.offered(0) ? 1 : 0) + (root.offered(1) ? 1 : 0)
        + (root.offered(2) ? 1 : 0) + (root.offered(3) ? 1 : 0)
    readonly property string method_name: root.method === Codes.SignInMethod.Account
        ? (root.tab && root.tab.is_mac ? Texts.t("macOS account") : Texts.t("Windows account"))
        : root.method === Codes.SignInMethod.VncPassword ? Texts.t("VNC password")
        : root.method === Codes.SignInMethod.AskPermission ? Texts.t("asking for permission")
        : Texts.t("no security")
    readonly property string title: Texts.t("Sign in to {}", [root.tab ? root.tab.prompt_host : ""])
    readonly property bool save_offered: !!root.tab && root.tab.sign_in_fields
        && root.method < Codes.SignInMethod.AskPermission
    readonly property string sub_line: !root.tab ? ""
        : root.tab.sign_in_error !== ""
            ? Texts.t("{}: the server rejected the account or password. Try again.",
                      [root.tab.sign_in_detail])
            : Texts.t("{}, {}", [root.tab.sign_in_detail, root.method_name])

    // The tab whose sign-in this card holds.
    property int shown_tab: -1

    // The account field while it is empty, else the password; the primary
    // button where the method takes neither.
    first_focus: root.method === Codes.SignInMethod.Account
        ? (account.text === "" ? account : password)
        : root.method === Codes.SignInMethod.VncPassword ? password : primary

    signal cancel()
    signal sign_in(int method, string account, string password, bool save)

    function offered(m) {
        if (!root.tab) return false
        if (m === Codes.SignInMethod.Account) return root.tab.offers_account
        if (m === Codes.SignInMethod.VncPassword) return root.tab.offers_password
        if (m === Codes.SignInMethod.AskPermission) return root.tab.offers_ask
        return root.tab.offers_none
    }

    function step(d) {
        for (let i = 1; i <= 3; ++i) {
            const c = (((root.method + i * d + 4 * i) % 4) + 4) % 4
            if (root.offered(c)) {
                root.method = c
                return
            }
        }
    }

    function choose(m) {
        root.method = m
        if (m === Codes.SignInMethod.Account) account.forceActiveFocus()
        else if (m === Codes.SignInMethod.VncPassword) password.forceActiveFocus()
        else cancel_button.forceActiveFocus()
    }

    function go() {
        root.sign_in(root.method, account.text, password.text, save.checked)
    }

    function ring_first() {
        if (root.offer_count >= 2) return methods
        if (root.method === Codes.SignInMethod.Account) return account
        if (root.method === Codes.SignInMethod.VncPassword) return password
        return cancel_button
    }

    function first_has_focus() {
        const first = root.ring_first()
        if (first === account) return account.has_focus
        if (first === password) return password.has_focus
        return first.activeFocus
    }

    // A fresh card: the method follows the row again, the texts are the
    // row's, the password is empty and nothing is saved.
    function reset() {
        root.shown_tab = root.tab ? root.tab.id : -1
        root.method = Qt.binding(() => root.tab ? root.tab.sign_in_method : 0)
        account.text = root.tab ? root.tab.account : ""
        account.edited_by_user = false
        password.text = ""
        save.checked = false
        root.take_focus()
    }

    onTabChanged: {
        if (root.tab && root.tab.id !== root.shown_tab) root.reset()
        else if (root.tab && !account.edited_by_user && account.text !== root.tab.account)
            account.text = root.tab.account
    }
    Component.onCompleted: root.reset()

    Text {
        objectName: "title"
        width: root.content_width
        text: root.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.family: Theme.ui_font
        font.pixelSize: 15
        font.weight: 600
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    FocusScope {
        id: body
        objectName: "body"
        width: root.content_width
        height: body_column.implicitHeight
        focus: true
        activeFocusOnTab: false

        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Escape) {
                event.accepted = true
                root.cancel()
            } else if (event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)) {
                if (primary.activeFocus) {
                    event.accepted = true
                    root.ring_first().forceActiveFocus()
                }
            } else if (event.key === Qt.Key_Backtab
                       || (event.key === Qt.Key_Tab && (event.modifiers & Qt.ShiftModifier))) {
                if (root.first_has_focus()) {
                    event.accepted = true
                    primary.forceActiveFocus()
                }
            }
        }

        Column {
            id: body_column
            width: root.content_width
            spacing: 10

            Column {
                objectName: "method_section"
                width: root.content_width
                spacing: root.offer_count >= 2 ? 10 : 0

                Text {
                    objectName: "sub_line"
                    width: root.content_width
                    text: root.sub_line
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.family: Theme.ui_font
                    font.pixelSize: 12
                    color: root.tab && root.tab.sign_in_error !== "" ? Theme.accent
                                                                     : Theme.text_secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                FocusScope {
                    id: methods
                    objectName: "methods"
                    width: root.content_width
                    height: root.offer_count >= 2 ? 28 * root.offer_count : 0
                    enabled: root.offer_count >= 2
                    visible: root.offer_count >= 2
                    activeFocusOnTab: root.offer_count >= 2

                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_Up || event.key === Qt.Key_Left) {
                            event.accepted = true
                            root.step(-1)
                        } else if (event.key === Qt.Key_Down || event.key === Qt.Key_Right) {
                            event.accepted = true
                            root.step(1)
                        } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                            event.accepted = true
                            root.go()
                        }
                    }

                    Item {
                        id: method_rows
                        width: root.content_width
                        height: parent.height
                        Repeater {
                            model: [
                                Texts.t("macOS account — name and password"),
                                Texts.t("VNC password"),
                                Texts.t("Ask the person at the Mac for permission"),
                                Texts.t("No security — the server admits anyone"),
                            ]
                            ChoiceOption {
                                objectName: "method" + index
                                // Below the offered rows before it.
                                y: 28 * ((index > 0 && root.offered(0) ? 1 : 0)
                                         + (index > 1 && root.offered(1) ? 1 : 0)
                                         + (index > 2 && root.offered(2) ? 1 : 0))
                                width: root.content_width
                                height: 28
                                visible: root.offer_count >= 2 && root.offered(index)
                                text: modelData
                                selected: root.method === index
                                focused: methods.activeFocus
                                onClicked: root.choose(index)
                            }
                        }
                    }
                }
            }

            Column {
                objectName: "field_section"
                width: root.content_width
                spacing: root.method === Codes.SignInMethod.Account ? 10 : 0

                Field {
                    id: account
                    objectName: "account"
                    property bool edited_by_user: false
                    visible: root.method === Codes.SignInMethod.Account
                    height: visible ? implicitHeight : 0
                    width: Math.max(root.content_width, implicitWidth, 160)
                    placeholder_text: Texts.t("Account name")
                    accessible_name: placeholder_text
                    onEdited: account.edited_by_user = true
                    onAccepted: password.forceActiveFocus()
                }

                Field {
                    id: password
                    objectName: "password"
                    visible: root.method === Codes.SignInMethod.Account
                        || root.method === Codes.SignInMethod.VncPassword
                    height: visible ? implicitHeight : 0
                    width: Math.max(root.content_width, implicitWidth, 160)
                    input_type: Field.InputType.Password
                    placeholder_text: Texts.t("Password")
                    accessible_name: placeholder_text
                    onAccepted: root.go()
                }
            }

            Column {
                objectName: "action_section"
                width: root.content_width
                spacing: root.save_offered ? 10 : 0

                B.CheckBox {
                    id: save
                    objectName: "save"
                    visible: root.save_offered
                    height: visible ? Math.max(implicitHeight, 18) : 0
                    width: root.content_width
                    text: Texts.t("Save in keyring")
                    font.family: Theme.ui_font
                    font.pixelSize: 12
                    focusPolicy: Qt.TabFocus
                    palette.windowText: Theme.text
                    palette.text: Theme.text
                    palette.base: Theme.card
                    palette.mid: Theme.border
                    palette.highlight: Theme.danger
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: text
                }

                Item {
                width: root.content_width
                height: 28
                Row {
                    objectName: "buttons"
                    height: 28
                    spacing: 8
                    anchors.right: parent.right

                    VellButton {
                        id: cancel_button
                        objectName: "cancel"
                        text: Texts.t("Cancel")
                        onClicked: root.cancel()
                    }
                    VellButton {
                        id: primary
                        objectName: "primary"
                        primary: true
                        text: root.method === Codes.SignInMethod.AskPermission ? Texts.t("Ask")
                            : root.method === Codes.SignInMethod.NoSecurity ? Texts.t("Connect")
                            : Texts.t("Sign In")
                        onClicked: root.go()
                    }
                }
                }
            }
        }
    }
}
