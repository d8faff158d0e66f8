// Every widget in its main states, for a person to look at (one picture per
// colour scheme).
import QtQuick
import Vellicast.Ui

Rectangle {
    id: gallery
    color: Theme.background

    property VectorIcon stats: VectorIcon { path: "M2 13h2V8H2zM7 13h2V3H7zM12 13h2V6h-2z" }
    property VectorIcon plus: VectorIcon { outline: "M8 3V13M3 8H13"; outline_width: 1.6 }

    Column {
        x: 16; y: 16; spacing: 14

        SectionLabel { text: "PUSH BUTTONS" }
        Row {
            spacing: 8
            VellButton { text: "Cancel" }
            VellButton { text: "Save"; primary: true }
            VellButton { text: "Delete"; destructive: true }
            VellButton { text: "Disabled"; enabled: false }
            VellButton { objectName: "focused_button"; text: "Focused" }
            VellButton { objectName: "focused_primary"; text: "Focused"; primary: true }
            VellButton { text: "Check for Updates…"; small: true; anchors.verticalCenter: parent.verticalCenter }
        }

        SectionLabel { text: "GLYPH, TOGGLE AND SEGMENTS" }
        Row {
            spacing: 8
            GlyphButton { glyph: "×" }
            GlyphButton { icon: gallery.plus }
            GlyphButton { width: 20; height: 20; glyph: "×"; anchors.verticalCenter: parent.verticalCenter }
            ToggleButton { width: 44; text: "Pin" }
            ToggleButton { width: 64; text: "Curtain"; checked: true }
            ToggleButton { width: 28; icon: gallery.stats }
            ToggleButton { width: 28; icon: gallery.stats; checked: true }
            ToggleButton { width: 44; text: "Pin"; enabled: false; checked: true }
            Rectangle {
                width: 150; height: 28; radius: 8; color: Theme.chrome
                Segment { x: 2; y: 2; width: 70; height: 24; text: "Control"; active: true }
                Segment { x: 76; y: 2; width: 70; height: 24; text: "View" }
            }
            Segment { width: 70; height: 24; text: "Off"; active: true; enabled: false }
        }

        SectionLabel { text: "CHOICES, DOTS, NOTES" }
        Row {
            spacing: 16
            Column {
                ChoiceOption { width: 200; text: "Ask for a password"; selected: true }
                ChoiceOption { width: 200; text: "Use the keyring"; }
                ChoiceOption { width: 200; text: "Selected in a focused list"; selected: true; focused: true }
            }
            Row {
                spacing: 6
                Repeater {
                    model: [Codes.Tone.Connecting, Codes.Tone.Connected, Codes.Tone.Waiting,
                            Codes.Tone.Trouble]
                    Dot { tone: modelData }
                }
            }
            Column {
                spacing: 4
                UpdateNote { width: 220; text: "A new version is ready to install. The note wraps at word boundaries." }
                UpdateNote { width: 220; text: "A note in the accent colour."; color: Theme.accent }
            }
        }

        SectionLabel { text: "TEXT FIELDS" }
        Row {
            spacing: 8
            Field { width: 180; placeholder_text: "Search" }
            Field { objectName: "focused_field"; width: 180; text: "studio.local" }
            Field { objectName: "password_field"; width: 180; text: "secret"; input_type: Field.InputType.Password }
            Field { width: 180; text: "Disabled"; enabled: false }
        }

        SectionLabel { text: "DROPDOWNS" }
        Row {
            spacing: 8
            Dropdown { label: "Display"; leading_entry: "All"; items: ["Built-in", "External"]; width: 150 }
            Dropdown { objectName: "open_dropdown"; label: "Quality"; items: ["B&W", "Gray", "Adaptive", "Highest"]; current_index: 2; width: 150 }
            Dropdown { label: "Keyboard"; items: ["Local"]; enabled: false; width: 150 }
        }
    }

    Rectangle {
        x: gallery.width - 260; y: gallery.height - 176; width: 244; height: 160
        color: Theme.chrome
        Splitter { x: 120; height: parent.height; value: 300; min_value: 230; max_value: 560 }
    }
}
