// The session's side of the keyboard grab: while a session has the
// keyboard, every key press and release the application intercepts goes to
// the session as a physical key, and the keys it pressed are remembered so
// that a release reaching the window by another path is still sent once.
// UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "keyboard/linux_app.hpp"
#include "viewer_core/input.hpp"
#include "viewer_core/key.hpp"

namespace vellicast::platform::linux_keys {

using viewer_core::key::Key;

class SessionKeys final : public keyboard::linux_app::GrabTarget {
  public:
    explicit SessionKeys(viewer_core::input::InputSender connection)
        : connection_(std::move(connection)) {}

    // A key press or release of the window: translated through its evdev
    // code (the X keycode minus 8) and the US layout's characters, recorded
    // in the press table and sent. A key without a `Key` is swallowed.
    // Always consumed while the target is installed.
    bool take_key(keyboard::linux_app::KeyEventKind kind, const QKeyEvent& event) override;

    // The same for an already translated key.
    void take(const viewer_core::input::KeyInput& key);

    // A release of `key` that reached the window all the same: when the key
    // is recorded as pressed, its release goes out with the character sent
    // at the press. True when a release was sent.
    bool release(Key key);

    bool pressed(Key key) const { return table_[static_cast<std::size_t>(key)].pressed; }

  private:
    struct Entry {
        std::optional<char32_t> character;
        bool pressed = false;
    };
    void send(const viewer_core::input::KeyInput& key);

    viewer_core::input::InputSender connection_;
    std::array<Entry, viewer_core::key::kKeyCount> table_{};
};

// Whether Caps Lock is on in a key event of the window system.
bool caps_lock_on(const QKeyEvent& event);

// Starting a grab: a new press table on the connection, installed as the
// application's grab target, and the global hot keys switched off. The
// router ends it with `end`.
struct KeyboardGrab {
    static std::shared_ptr<SessionKeys> start(viewer_core::input::InputSender connection);
    // Clears the grab target and switches the global hot keys back on.
    static void end();
};

}  // namespace vellicast::platform::linux_keys
