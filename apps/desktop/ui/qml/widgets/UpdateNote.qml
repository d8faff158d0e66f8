// One note of the update card, wrapped at word boundaries; the card may give
// it another colour.
import QtQuick
import QtQuick.Templates as T
import Vellicast.Ui

T.Label {
    textFormat: Text.PlainText
    wrapMode: Text.WordWrap
    font.family: Theme.ui_font
    font.pixelSize: 12
    color: Theme.text_secondary
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
