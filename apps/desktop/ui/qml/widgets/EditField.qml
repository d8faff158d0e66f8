// The host editor's text field: a Field whose Return saves the host being
// edited when the editor's input is valid.
import QtQuick
import Vellicast.Ui

Field {
    onAccepted: {
        if (Hosts.editor_valid) HostActions.save_editor()
    }
}
