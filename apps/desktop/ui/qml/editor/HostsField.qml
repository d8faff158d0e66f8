// A text field of the host editor, bound both ways to one string property of
// Hosts: it shows the property and writes every change back at once (typing,
// pasting, clearing, or a value set by assistive technology). While `locked`
// the text cannot be changed; the field keeps its focus and cursor.
import QtQuick
import QtQuick.Layouts
import Vellicast.Ui

EditField {
    id: field

    // The name of the Hosts property, e.g. "name".
    property string bound
    property bool locked: false

    text: Hosts[field.bound]
    read_only: field.locked
    Layout.fillHeight: true

    onTextChanged: {
        if (Hosts[field.bound] !== field.text) Hosts[field.bound] = field.text
    }
}
