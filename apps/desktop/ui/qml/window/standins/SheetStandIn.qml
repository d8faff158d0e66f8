// Stand-in for the sheet that hosts the host editor and the settings panel.
import QtQuick
import Vellicast.Ui

Rectangle {
    objectName: "sheet"
    color: Theme.scrim

    // The sheet takes the pointer: nothing behind it reacts.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
    }
}
