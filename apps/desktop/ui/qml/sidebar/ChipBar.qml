// The filter chips: All, Saved and Nearby on one line, Online after them or,
// when the bar is too narrow for all four, at the start of a second line.
// The active chip is the one Hosts.filter names; a click asks the
// application for a filter and the highlight moves once it writes it back.
import QtQuick
import Vellicast.Ui

Item {
    id: bar
    objectName: "chip_bar"

    readonly property var captions: [Texts.t("All"), Texts.t("Saved"), Texts.t("Nearby")]
    // Strictly wider than the bar: a bar just as wide keeps one line.
    readonly property bool wrapped: first_line.width + 3 + online.width > bar.width

    height: wrapped ? 48 : 22

    Row {
        id: first_line
        objectName: "chip_line"
        spacing: 3
        Repeater {
            model: bar.captions
            delegate: Chip {
                required property int index
                required property string modelData
                objectName: "chip_" + index
                text: modelData
                selected: Hosts.filter === index
                onClicked: HostActions.set_filter(index)
            }
        }
    }

    Chip {
        id: online
        objectName: "chip_3"
        x: bar.wrapped ? 0 : first_line.width + 3
        y: bar.wrapped ? 26 : 0
        text: Texts.t("Online")
        selected: Hosts.filter === Codes.HostFilter.Online
        onClicked: HostActions.set_filter(Codes.HostFilter.Online)
    }
}
