// The session's side of the keyboard grab: while a session has the
// keyboard, every key press and release the application intercepts goes to
// the session as a physical key with the character it types in the user's
// layout, and the keys it pressed are remembered so that a release reaching
// the window by another path is still sent once, with what its press
// carried. UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "keyboard/linux_app.hpp"
#include "keyboard/linux_keys.hpp"
#include "viewer_core/input.hpp"
#include "viewer_core/key.hpp"

namespace vellicast::platform::linux_keys {

using viewer_core::key::Key;

// The keymap key events are read with, at the moment of a key.
using KeymapSource = std::function<std::shared_ptr<const keyboard::linux_keys::Keymap>()>;

// The X server's keymap while there is one; otherwise the system's default
// keymap (a window without an X server to ask).
std::shared_ptr<const keyboard::linux_keys::Keymap> current_keymap();

class SessionKeys final : public keyboard::linux_app::GrabTarget {
  public:
    // Keys for this connection; none drops every key (a view-only session
    // still keeps its keys from the rest of the window).
    explicit SessionKeys(std::optional<viewer_core::input::InputSender> connection,
                         KeymapSource keymap = current_keymap)
        : connection_(std::move(connection)), keymap_(std::move(keymap)) {}

    // A key press or release of the window: translated through its X
    // keycode and state with the keymap, recorded in the press table and
    // sent. A key without a `Key` is swallowed. Always consumed while the
    // target is installed.
    bool take_key(keyboard::linux_app::KeyEventKind kind, const QKeyEvent& event) override;

    // The same for an already translated key. A press of a key that is
    // still down is a repeat.
    void take(const viewer_core::input::KeyInput& key);

    // A release of `key` that reached the window all the same: when the key
    // is recorded as pressed, its release goes out with what its press
    // carried. True when a release was sent.
    bool release(Key key);

    bool pressed(Key key) const { return table_[static_cast<std::size_t>(key)].pressed; }

  private:
    struct Entry {
        std::optional<char32_t> character;
        bool alt_graph = false;
        std::optional<std::uint32_t> group_switch = std::nullopt;
        bool pressed = false;
    };
    void send(const viewer_core::input::KeyInput& key);

    std::optional<viewer_core::input::InputSender> connection_;
    KeymapSource keymap_;
    std::array<Entry, viewer_core::key::kKeyCount> table_{};
};

// Starting a grab: a new press table on the connection, installed as the
// application's grab target, and the global hot keys switched off. The
// router ends it with `end`.
struct KeyboardGrab {
    static std::shared_ptr<SessionKeys> start(viewer_core::input::InputSender connection);
    // A grab that only keeps the keys from the window (a view-only
    // session): nothing is sent, and the global hot keys stay on.
    static std::shared_ptr<SessionKeys> start_dropping();
    // Clears the grab target and switches the global hot keys back on.
    static void end();
};

}  // namespace vellicast::platform::linux_keys
