// Remembers a value and raises `changed_after` after each change of it, never
// for the value it had when the watcher was armed.
import QtQml

QtObject {
    property var value
    property bool armed: false
    property var last_value

    signal changed_after()

    function arm() {
        last_value = value
        armed = true
    }

    onValueChanged: {
        if (!armed || value === last_value)
            return
        last_value = value
        changed_after()
    }
}
