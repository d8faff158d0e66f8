// The small bold caption above a group of rows.
import QtQuick
import QtQuick.Templates as T
import Vellicast.Ui

T.Label {
    textFormat: Text.PlainText
    font.family: Theme.ui_font
    font.pixelSize: 11
    font.weight: Theme.strong_weight
    color: Theme.text_muted
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
