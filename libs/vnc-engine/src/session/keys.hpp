#pragma once
// Key tables of the VNC input path: which named key (and number) a physical
// key is, what it types on a US layout, and the macOS virtual key code of the
// same physical key for Apple hosts.

#include <cstdint>
#include <optional>
#include <utility>

#include "rfb_protocol/keys.hpp"
#include "viewer_core/key.hpp"

namespace vnc_engine::session::keys {

using viewer_core::key::Key;

std::optional<std::pair<rfb_protocol::keys::NamedKey, std::uint32_t>> named_key(Key key) noexcept;
std::optional<char32_t> key_us_character(Key key) noexcept;
std::optional<std::uint16_t> key_apple_code(Key key) noexcept;

// The keysym for a key: the keypad's digits and point by NumLock (a
// character means NumLock is on), named keys, then (with `use_us`) the US
// layout's character, then the typed character.
std::optional<std::uint32_t> key_keysym(Key key, std::optional<char32_t> character, bool use_us,
                                        bool apple_host) noexcept;

// The keypad digit or point's keysym: with a character (NumLock on) the
// keypad keysym of that digit, point or comma; without one, the moving key
// it is then. None for other keys.
std::optional<std::uint32_t> keypad_keysym(Key key, std::optional<char32_t> character,
                                           bool apple_host) noexcept;

// The keysym a key's character types: a dead key's combining accent is its
// dead keysym, any other character as `character_keysym`.
std::uint32_t typed_keysym(char32_t c, bool apple_host) noexcept;

// A character as a keysym: Latin-1 as itself; for any host but an Apple
// one, a character the X11 keysyms name by a keysym of their own as that
// keysym (Cyrillic_shorti, EuroSign); the rest in the Unicode plane. An X
// server binds a keysym its keymap lacks to one of its few spare keycodes,
// and a small and a capital letter share one keycode only as such a pair.
std::uint32_t character_keysym(char32_t c, bool apple_host) noexcept;

}  // namespace vnc_engine::session::keys
