// Stand-in for the update card's host.
import QtQuick
import Vellicast.Ui

Item {
    objectName: "update_card"

    Rectangle {
        anchors.centerIn: parent
        width: 360
        height: 160
        radius: 10
        color: Theme.card
        border.color: Theme.border
    }
}
