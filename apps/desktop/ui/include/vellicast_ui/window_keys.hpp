// The window's own keys: closing the overlays with Escape and the command
// shortcuts (sidebar, find, new host, edit host, settings, close tab, tab
// switching, and the application menu's window items: quit, close window,
// full screen, minimise, hide). They run before the focused control sees the press: an event
// filter on the QQuickWindow, since QML has no capture phase. The decision is
// a pure function of the press and the window's state, driven by one table.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

#include <cstdint>
#include <functional>

class QKeyEvent;

namespace vellicast_ui {

// A key press as the window keys see it. `key` is the character the key
// stands for: lower-case for letters, the symbol otherwise ('\x1b' for
// Escape), 0 when it stands for none of these.
struct KeyPress {
    char32_t key = 0;
    bool primary = false;  // Ctrl
    bool shift = false;
    bool meta = false;  // the Super key here
};

// The window's state at the moment of the press.
struct KeyContext {
    int current_tab = -1;
    int tab_count = 0;
    bool mac_client = false;  // the second modifier is Meta, else Shift
    bool updates_visible = false;
    bool settings_open = false;
    int editor_rows = 0;
    // The focused control's drop-down list is open: Escape is the list's.
    bool list_open = false;
};

enum class KeyCommand : std::uint8_t {
    Pass,           // the focused control gets the press
    Consume,        // taken, nothing happens
    CloseUpdates,   // Updates.close
    CloseSettings,  // Hosts.close_settings
    CancelEditor,   // Hosts.cancel_editor
    ToggleSidebar,  // flip the sidebar and report it
    ShowAndSearch,  // WindowState.show_and_search
    NewHost,        // Hosts.new_host
    EditHost,       // Hosts.edit with Hosts.selected_key
    OpenSettings,   // Hosts.open_settings
    CloseTab,       // AppWindow.close_tab with `tab`
    SelectTab,      // AppWindow.select_tab with `tab`
    // The menu's window items.
    Quit,         // the application quits
    CloseWindow,  // the window's close request
    FullScreen,   // into or out of full screen
    Minimize,     // minimise (Hide too: X11 has no hidden application)
};

struct KeyDecision {
    KeyCommand command = KeyCommand::Pass;
    int tab = -1;
    bool operator==(const KeyDecision&) const = default;
};

KeyDecision decide_window_key(const KeyPress& press, const KeyContext& context);

// The character a key event stands for. With Ctrl held the X11 event text is
// a control character (Ctrl+[ even reads as Escape), so the key code decides;
// a key of a non-Latin layout falls back to the letter at the same place on a
// US keyboard (from the evdev scan code), so the shortcuts work in every
// layout.
char32_t key_character(int qt_key, quint32 native_scan_code);
KeyPress key_press_of(const QKeyEvent& event);

// Installs the filter on the window; `context` reads the state and `perform`
// carries out a decision other than Pass and Consume.
class WindowKeys : public QObject {
    Q_OBJECT

  public:
    WindowKeys(QQuickWindow& window, std::function<KeyContext()> context,
               std::function<void(const KeyDecision&)> perform);
    ~WindowKeys() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QQuickWindow> window_;
    std::function<KeyContext()> context_;
    std::function<void(const KeyDecision&)> perform_;
};

}  // namespace vellicast_ui
