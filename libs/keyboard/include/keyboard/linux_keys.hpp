#pragma once
// The Linux layer of key input: a window-system key event (its evdev code,
// the X11/XKB keycode minus 8) becomes a `KeyInput` of the physical-key
// model, with the character the key types when no modifier is held, looked
// up in an XKB keymap.
//
// The module is `linux_keys`, not `linux`: `linux` is a predefined macro
// whenever GNU extensions are on, which would break any includer compiled
// that way.

#include <cstdint>
#include <memory>
#include <optional>

#include "viewer_core/input.hpp"

struct xkb_keymap;

namespace keyboard::linux_keys {

using viewer_core::input::KeyInput;

// Characters of keys with no modifier held (level 0 of the first layout),
// from a compiled XKB keymap. Immutable once loaded, so it can be read from
// any thread.
class CharacterMap {
  public:
    // The US layout ("evdev" rules, "pc105" model, "us" layout) compiled
    // once from the system's XKB data; null when that data is missing or does
    // not compile.
    static std::shared_ptr<const CharacterMap> us();

    ~CharacterMap();
    CharacterMap(const CharacterMap&) = delete;
    CharacterMap& operator=(const CharacterMap&) = delete;

    // The Unicode value of the key's level-0 symbol; none for keys without a
    // symbol or whose symbol is no character (arrows, modifiers).
    std::optional<char32_t> level0_character(std::uint32_t evdev_code) const;

  private:
    explicit CharacterMap(xkb_keymap* keymap) : keymap_(keymap) {}
    static std::unique_ptr<CharacterMap> compile_us();

    xkb_keymap* keymap_;
};

// `c` when it is something a key can usefully type; none for control
// characters (below 0x20 and 0x7F), surrogates, values beyond Unicode and
// the 0xF700 to 0xF8FF function-key range.
std::optional<char32_t> usable_character(char32_t c);

// The upper-case form of `c` when that form is exactly one character;
// otherwise (ß, ligatures, or no case at all) `c` itself.
char32_t caps_lock_upper(char32_t c);

// The key event for a key press or release: none when the code has no `Key`.
// The character is the key's level-0 character from `characters` (none
// without a map), upper-cased when Caps Lock is on. Modifier keys arrive here
// as ordinary presses and releases and carry no character.
std::optional<KeyInput> key_event(const CharacterMap* characters, std::uint32_t evdev_code,
                                  bool down, bool repeat, bool caps_lock);

}  // namespace keyboard::linux_keys
