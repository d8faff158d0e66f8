// The 7 px status dot at the start of a host row, coloured by the row's
// tone: 4 connected, 1 online without a tab, 2 connecting, 3 reconnecting or
// failed; 0 (offline) is an empty ring, any other tone draws nothing.
import QtQuick
import Vellicast.Ui

Rectangle {
    property int tone: 0

    width: 7
    height: 7
    radius: 3.5
    color: tone === 4 ? Theme.success
         : tone === 1 ? Theme.danger
         : tone === 2 ? Theme.info
         : tone === 3 ? Theme.accent
         : "transparent"
    border.width: tone === 0 ? 1.5 : 0
    border.color: Theme.faint
}
