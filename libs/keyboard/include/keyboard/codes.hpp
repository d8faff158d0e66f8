#pragma once
// Platform key codes to the physical-key model.

#include <cstdint>
#include <optional>

#include "viewer_core/key.hpp"

namespace keyboard::codes {

using viewer_core::key::Key;

// macOS virtual key codes (0 to 126); none for codes without a key.
std::optional<Key> key_from_mac(std::uint16_t code);

// Linux evdev key codes (KEY_* of <linux/input-event-codes.h>; an X11 or
// XKB keycode minus 8); none for codes without a key.
std::optional<Key> key_from_evdev(std::uint32_t code);

}  // namespace keyboard::codes
