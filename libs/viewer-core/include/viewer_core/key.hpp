#pragma once
// The physical-key model: one byte per key, named after the W3C
// KeyboardEvent `code` values. Platform layers map their own key codes onto
// it; engines map it onto their wire's key symbols.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace viewer_core::key {

enum class Key : std::uint8_t {
    Backquote = 0,
    Backslash = 1,
    BracketLeft = 2,
    BracketRight = 3,
    Comma = 4,
    Digit0 = 5,
    Digit1 = 6,
    Digit2 = 7,
    Digit3 = 8,
    Digit4 = 9,
    Digit5 = 10,
    Digit6 = 11,
    Digit7 = 12,
    Digit8 = 13,
    Digit9 = 14,
    Equal = 15,
    IntlBackslash = 16,
    IntlRo = 17,
    IntlYen = 18,
    KeyA = 19,
    KeyB = 20,
    KeyC = 21,
    KeyD = 22,
    KeyE = 23,
    KeyF = 24,
    KeyG = 25,
    KeyH = 26,
    KeyI = 27,
    KeyJ = 28,
    KeyK = 29,
    KeyL = 30,
    KeyM = 31,
    KeyN = 32,
    KeyO = 33,
    KeyP = 34,
    KeyQ = 35,
    KeyR = 36,
    KeyS = 37,
    KeyT = 38,
    KeyU = 39,
    KeyV = 40,
    KeyW = 41,
    KeyX = 42,
    KeyY = 43,
    KeyZ = 44,
    Minus = 45,
    Period = 46,
    Quote = 47,
    Semicolon = 48,
    Slash = 49,
    AltLeft = 50,
    AltRight = 51,
    Backspace = 52,
    CapsLock = 53,
    ContextMenu = 54,
    ControlLeft = 55,
    ControlRight = 56,
    Enter = 57,
    MetaLeft = 58,
    MetaRight = 59,
    ShiftLeft = 60,
    ShiftRight = 61,
    Space = 62,
    Tab = 63,
    Convert = 64,
    KanaMode = 65,
    Lang1 = 66,
    Lang2 = 67,
    NonConvert = 68,
    Delete = 69,
    End = 70,
    Help = 71,
    Home = 72,
    Insert = 73,
    PageDown = 74,
    PageUp = 75,
    ArrowDown = 76,
    ArrowLeft = 77,
    ArrowRight = 78,
    ArrowUp = 79,
    NumLock = 80,
    Numpad0 = 81,
    Numpad1 = 82,
    Numpad2 = 83,
    Numpad3 = 84,
    Numpad4 = 85,
    Numpad5 = 86,
    Numpad6 = 87,
    Numpad7 = 88,
    Numpad8 = 89,
    Numpad9 = 90,
    NumpadAdd = 91,
    NumpadClear = 92,
    NumpadComma = 93,
    NumpadDecimal = 94,
    NumpadDivide = 95,
    NumpadEnter = 96,
    NumpadEqual = 97,
    NumpadMultiply = 98,
    NumpadSubtract = 99,
    Escape = 100,
    F1 = 101,
    F2 = 102,
    F3 = 103,
    F4 = 104,
    F5 = 105,
    F6 = 106,
    F7 = 107,
    F8 = 108,
    F9 = 109,
    F10 = 110,
    F11 = 111,
    F12 = 112,
    F13 = 113,
    F14 = 114,
    F15 = 115,
    F16 = 116,
    F17 = 117,
    F18 = 118,
    F19 = 119,
    F20 = 120,
    F21 = 121,
    F22 = 122,
    F23 = 123,
    F24 = 124,
    Fn = 125,
    PrintScreen = 126,
    ScrollLock = 127,
    Pause = 128,
    AudioVolumeDown = 129,
    AudioVolumeMute = 130,
    AudioVolumeUp = 131,
    BrowserBack = 132,
    BrowserFavorites = 133,
    BrowserForward = 134,
    BrowserHome = 135,
    BrowserRefresh = 136,
    BrowserSearch = 137,
    BrowserStop = 138,
    LaunchApp1 = 139,
    LaunchApp2 = 140,
    LaunchMail = 141,
    MediaPlayPause = 142,
    MediaSelect = 143,
    MediaStop = 144,
    MediaTrackNext = 145,
    MediaTrackPrevious = 146,
    Power = 147,
    Sleep = 148,
    WakeUp = 149,
};

inline constexpr std::size_t kKeyCount = 150;

// The key with this code (0 to 149), or none.
std::optional<Key> key_from_code(std::uint8_t code);

// The W3C `code` name of the key ("KeyA", "ArrowLeft").
std::string_view name(Key key);

// A dead key types nothing itself: it puts its accent on the next
// character. Its character in a key event is the combining form of that
// accent (a dead circumflex is U+0302), which names the accent without
// typing it. These are the accents with an X11 dead keysym (RFB keysyms
// are X's), as pairs of combining mark and keysym.
struct DeadKey {
    char32_t mark;
    std::uint32_t keysym;
};
inline constexpr DeadKey kDeadKeys[] = {
    {0x0300, 0xFE50}, {0x0301, 0xFE51}, {0x0302, 0xFE52}, {0x0303, 0xFE53}, {0x0304, 0xFE54},
    {0x0306, 0xFE55}, {0x0307, 0xFE56}, {0x0308, 0xFE57}, {0x030A, 0xFE58}, {0x030B, 0xFE59},
    {0x030C, 0xFE5A}, {0x0327, 0xFE5B}, {0x0328, 0xFE5C}, {0x0345, 0xFE5D}, {0x3099, 0xFE5E},
    {0x309A, 0xFE5F}, {0x0323, 0xFE60}, {0x0309, 0xFE61}, {0x031B, 0xFE62}, {0x0338, 0xFE63},
    {0x0313, 0xFE64}, {0x0314, 0xFE65}, {0x030F, 0xFE66}, {0x0325, 0xFE67}, {0x0331, 0xFE68},
    {0x032D, 0xFE69}, {0x0330, 0xFE6A}, {0x032E, 0xFE6B}, {0x0324, 0xFE6C}, {0x0311, 0xFE6D},
    {0x0326, 0xFE6E},
};

// The combining mark of a dead keysym, or none.
constexpr std::optional<char32_t> dead_key_mark(std::uint32_t keysym) {
    for (const auto& d : kDeadKeys)
        if (d.keysym == keysym) return d.mark;
    return std::nullopt;
}

// The dead keysym of a combining mark, or none.
constexpr std::optional<std::uint32_t> dead_key_keysym(char32_t mark) {
    for (const auto& d : kDeadKeys)
        if (d.mark == mark) return d.keysym;
    return std::nullopt;
}

}  // namespace viewer_core::key
