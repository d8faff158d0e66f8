#pragma once
// Named keys of a keyboard to X11 keysyms, with the swaps Apple hosts expect.

#include <cstdint>
#include <optional>

namespace rfb_protocol::keys {

enum class NamedKey : std::uint8_t {
    Shift = 0,
    Control = 1,
    Alt = 2,   // Option
    Meta = 3,  // Command
    Fn = 4,
    CapsLock = 5,
    Enter = 6,
    Tab = 7,
    Backspace = 8,
    Escape = 9,
    ArrowLeft = 10,
    ArrowRight = 11,
    ArrowUp = 12,
    ArrowDown = 13,
    Home = 14,
    End = 15,
    PageUp = 16,
    PageDown = 17,
    Insert = 18,
    Help = 19,
    Delete = 20,
    ContextMenu = 21,
    PrintScreen = 22,
    Pause = 23,
    NumLock = 24,
    ScrollLock = 25,
    IntlBackslash = 26,
    Function = 27,     // F1 to F24 by number
    KeypadDigit = 28,  // 0 to 9 by number
    NumpadDecimal = 29,
    NumpadMultiply = 30,
    NumpadAdd = 31,
    NumpadSubtract = 32,
    NumpadDivide = 33,
    NumpadEqual = 34,
    NumpadEnter = 35,
    NumpadClear = 36,
};

inline constexpr std::uint8_t kNamedKeyCount = 37;

// `number` matters for Function and KeypadDigit only.
std::optional<std::uint32_t> keysym(NamedKey key, std::uint32_t number, bool apple_host);

}  // namespace rfb_protocol::keys
