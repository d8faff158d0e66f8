#pragma once
// The keyboard grab on Linux: while the pointer is over a session's picture
// every key must reach the remote host, including the keys that would
// otherwise trigger the window's own shortcuts.
//
// Two mechanisms, both on the UI thread:
// - an event interception on the Qt application object that offers every key
//   press and release to the grab target before anything else sees it. On
//   X11 it takes the X server's key events themselves, ahead of Qt's input
//   method (which would swallow dead keys and compose them into the focused
//   text field) and of every shortcut; elsewhere it takes the key events
//   sent to a window, and while a target is set the shortcut-override query
//   that precedes a key press is accepted, so that no shortcut fires;
// - the hot-key lock: an active keyboard grab of the focused window (X11),
//   so that the window manager's and the desktop's global hot keys reach us
//   too.
//
// This is the only part of `keyboard` that links Qt (target `keyboard-qt`).

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/result.hpp"

class QKeyEvent;

namespace keyboard::linux_keys {
class Keymap;
}

namespace keyboard::linux_app {

// What happened to the key.
enum class KeyEventKind : std::uint8_t {
    KeyDown = 0,
    KeyUp = 1,
    // Modifier state changed on its own. Qt reports modifier keys as
    // ordinary presses and releases, so the interception never sends it.
    FlagsChanged = 2,
};

// Where grabbed key events go; held shared by the UI thread.
class GrabTarget {
  public:
    virtual ~GrabTarget() = default;
    // True when the event was consumed and must not be dispatched further.
    // The event's native scan code is the X keycode and its native
    // modifiers the X state of the key (modifiers and group); a key taken
    // from the X server directly carries nothing else.
    virtual bool take_key(KeyEventKind kind, const QKeyEvent& event) = 0;
};

enum class KeyboardErrorKind : std::uint8_t {
    NotMainThread = 0,
    ApplicationExists = 1,
};

struct KeyboardError {
    KeyboardErrorKind kind = KeyboardErrorKind::NotMainThread;
    // ApplicationExists: the class of the application object found.
    std::string class_name;

    std::string to_string() const;
    bool operator==(const KeyboardError&) const = default;
};

// Arranges the interception on the application object. Call on the main
// thread before the QGuiApplication is created: it is installed as that
// object comes up (and again on every later one). Fails off the main thread,
// and when an application object already exists without the interception
// (naming its class). Calling it again after a success succeeds.
runtime::Result<void, KeyboardError> install_application();

// Replaces this thread's (the UI thread's) grab target; null clears it. A
// target may replace or clear itself from inside take_key.
void set_grab_target(std::shared_ptr<GrabTarget> target);

// Switches the hot-key lock on (true) or off (false): grabs the keyboard for
// the focused window, or releases that grab. A repeated value does nothing.
// A refused grab is logged once and leaves only the lock off; key
// interception is not affected.
void set_global_hotkeys_disabled(bool disabled);

// The last value given to set_global_hotkeys_disabled.
bool global_hotkeys_disabled();

// The keymap of the X server the application runs on, as it is now (UI
// thread); null off X11. Read from the server on first use and again
// whenever the server announces a changed keymap.
std::shared_ptr<const linux_keys::Keymap> x11_keymap();

}  // namespace keyboard::linux_app
