// The "Size" row of a fixed resolution: the width field, the sign "×" and
// the height field, both 70 px wide and bound to Hosts strings. The sign's
// cell takes the spare width, so the height field ends at the row's end.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

EditorRow {
    id: row

    property string width_bound
    property string height_bound
    property string width_placeholder
    property string height_placeholder
    property bool locked: false

    label: Texts.t("Size")

    HostsField {
        objectName: "size_width"
        bound: row.width_bound
        accessible_name: Texts.t("Width")
        locked: row.locked
        placeholder_text: row.width_placeholder
        input_type: Field.InputType.Number
        Layout.minimumWidth: 70
        Layout.preferredWidth: 70
        Layout.maximumWidth: 70
        Layout.fillWidth: false
    }
    Text {
        objectName: "sign"
        Layout.fillWidth: true
        Layout.fillHeight: true
        text: "×"
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.ui_font
        font.pixelSize: 13
        color: Theme.text_muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    HostsField {
        objectName: "size_height"
        bound: row.height_bound
        accessible_name: Texts.t("Height")
        locked: row.locked
        placeholder_text: row.height_placeholder
        input_type: Field.InputType.Number
        Layout.minimumWidth: 70
        Layout.preferredWidth: 70
        Layout.maximumWidth: 70
        Layout.fillWidth: false
    }
}
