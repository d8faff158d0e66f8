#pragma once
// The Linux layer of key input: a window-system key event (its evdev code,
// the X11/XKB keycode minus 8, and the X server's modifier and group state
// at that key) becomes a `KeyInput` of the physical-key model, with the
// character the key types in the user's own layout at that state, looked
// up in an XKB keymap.
//
// The module is `linux_keys`, not `linux`: `linux` is a predefined macro
// whenever GNU extensions are on, which would break any includer compiled
// that way.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "viewer_core/input.hpp"

struct xkb_keymap;

namespace keyboard::linux_keys {

using viewer_core::input::KeyInput;

// Bits of the state of an X core key event: the eight modifiers, and the
// keyboard group (the active layout) in bits 13 and 14.
inline constexpr std::uint32_t kShiftMask = 0x01;
inline constexpr std::uint32_t kLockMask = 0x02;
inline constexpr std::uint32_t kControlMask = 0x04;
inline constexpr std::uint32_t kMod1Mask = 0x08;  // Alt in the usual keymaps
inline constexpr std::uint32_t kMod2Mask = 0x10;  // NumLock
inline constexpr std::uint32_t kMod5Mask = 0x80;  // the third level (AltGr)

// The state word of a core event with these modifiers and group.
constexpr std::uint32_t x_state(std::uint32_t modifiers, std::uint32_t group) {
    return (modifiers & 0xFF) | ((group & 0x3) << 13);
}

// A compiled XKB keymap. Immutable once made, so it can be shared and read
// from any thread.
class Keymap {
  public:
    // Compiled from the system's XKB data with the "evdev" rules and the
    // "pc105" model; the environment's XKB_DEFAULT_* names play no part.
    // Null when the data is missing or the names do not compile.
    static std::shared_ptr<const Keymap> from_names(const std::string& layout,
                                                    const std::string& variant = {},
                                                    const std::string& options = {});
    // The keymap the XKB_DEFAULT_* variables (or XKB's own defaults) name:
    // for windows without an X server to ask.
    static std::shared_ptr<const Keymap> system_default();
    // Takes over one reference to a compiled keymap; null for null.
    static std::shared_ptr<const Keymap> adopt(xkb_keymap* keymap);

    ~Keymap();
    Keymap(const Keymap&) = delete;
    Keymap& operator=(const Keymap&) = delete;

    // The keysym of a key under the state of a core key event, as the X
    // server's own lookup gives it: the group picks the layout, the
    // modifiers the shift level (Shift, Lock, NumLock, the third level).
    // 0 (NoSymbol) when the key has none there.
    std::uint32_t keysym(std::uint32_t x_keycode, std::uint32_t x_state) const;

    std::uint32_t layout_count() const;

  private:
    explicit Keymap(xkb_keymap* keymap);

    xkb_keymap* keymap_;
    // The keymap's index of each of the eight X modifiers (bit order).
    std::array<std::uint32_t, 8> modifier_index_{};
};

// `c` when it is something a key can usefully type; none for control
// characters (below 0x20 and 0x7F), surrogates, values beyond Unicode and
// the 0xF700 to 0xF8FF function-key range.
std::optional<char32_t> usable_character(char32_t c);

// The character a keysym types: a dead key's is the combining form of its
// accent; none for keysyms that type nothing usable.
std::optional<char32_t> keysym_character(std::uint32_t keysym);

// The key event for a key press or release: none when the code has no
// `Key`. The character is what the key types under `x_state` (the state of
// the X event: the state before this key acted); none without a keymap.
// A key the layout makes the third-level shift (ISO_Level3_Shift: the
// right Alt key of most European layouts) is AltGraph; one it makes a group
// switch under `x_state` carries that switch. Caps Lock reports the lock:
// its press carries the state the press switches to, its release the state
// it left.
std::optional<KeyInput> key_event(const Keymap* keymap, std::uint32_t evdev_code,
                                  std::uint32_t x_state, bool down, bool repeat);

}  // namespace keyboard::linux_keys
