// A 7 px status dot coloured by its tone (Codes.Tone), the same on a tab
// and on a host row: Connected success, Seen and Waiting danger, Connecting
// info, Trouble accent; Offline is an empty ring, any other tone draws
// nothing.
import QtQuick
import Vellicast.Ui

Rectangle {
    property int tone: Codes.Tone.Offline

    width: 7
    height: 7
    radius: 3.5
    color: tone === Codes.Tone.Connected ? Theme.success
         : tone === Codes.Tone.Seen || tone === Codes.Tone.Waiting ? Theme.danger
         : tone === Codes.Tone.Connecting ? Theme.info
         : tone === Codes.Tone.Trouble ? Theme.accent
         : "transparent"
    border.width: tone === Codes.Tone.Offline ? 1.5 : 0
    border.color: Theme.faint
}
