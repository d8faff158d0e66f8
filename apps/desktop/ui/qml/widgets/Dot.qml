// A 7 px status dot coloured by tone: 1 success, 2 danger, 3 accent, any
// other value info.
import QtQuick
import Vellicast.Ui

Rectangle {
    property int tone: 0

    width: 7
    height: 7
    radius: 3.5
    border.width: 0
    color: tone === 1 ? Theme.success
         : tone === 2 ? Theme.danger
         : tone === 3 ? Theme.accent
         : Theme.info
}
