#pragma once
// The keymap of an X server's core keyboard, kept up to date: read with
// libxkbcommon-x11 when opened, and read again after the server says it
// changed (a new keyboard, a changed map: `setxkbmap`, a layout added).
// The keyboard state itself needs no tracking here: every key event carries
// the modifiers and group the server had at that key.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

#include "keyboard/linux_keys.hpp"

struct xkb_context;

namespace keyboard::linux_keys {

class X11Keyboard {
  public:
    // The core keyboard of this connection; null when the server has no
    // XKB or its keymap cannot be read. Asks the server for the events that
    // announce a changed keymap (adding to what the connection selected).
    static std::unique_ptr<X11Keyboard> open(xcb_connection_t* connection);

    ~X11Keyboard();
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    // One event of the connection, in the order they arrive: a changed
    // keymap of the core keyboard is noted (read again on the next
    // `keymap`). True when the event was one of those.
    bool handle_event(const xcb_generic_event_t* event);

    // The current keymap; the old one stays valid for whoever holds it.
    std::shared_ptr<const Keymap> keymap();

    // How many times the keymap was read (the first time included).
    std::uint32_t loads() const { return loads_; }

  private:
    X11Keyboard(xcb_connection_t* connection, xkb_context* context, std::int32_t device,
                std::uint8_t first_event);
    std::shared_ptr<const Keymap> load() const;

    xcb_connection_t* connection_;
    xkb_context* context_;
    std::int32_t device_;
    std::uint8_t first_event_;
    std::shared_ptr<const Keymap> keymap_;
    bool stale_ = false;
    std::uint32_t loads_ = 0;
};

}  // namespace keyboard::linux_keys
