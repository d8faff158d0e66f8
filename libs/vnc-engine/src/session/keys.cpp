/*
 * Turns a physical key, with the character it typed if there is one, into the numbers a host is
 * sent: an X11 keysym or an Apple key code. key_keysym is the widest entry point: it tries the
 * keypad, then the named keys, then the US layout if asked, then the typed character, and the
 * first answer wins. key_apple_code looks only at the key's position, in a table built at compile
 * time. The functions share no changing state, and a key without an answer gives an empty
 * optional. `apple_host` selects the keysym variant where the two kinds of host differ.
 */
#include "session/keys.hpp"

#include <xkbcommon/xkbcommon.h>

#include <array>

namespace vnc_engine::session::keys {

namespace {

using rfb_protocol::keys::NamedKey;
using NK = std::optional<std::pair<NamedKey, std::uint32_t>>;

constexpr NK nk(NamedKey k, std::uint32_t number = 0) {
    return std::pair{k, number};
}

// Zero cannot mark a missing code, because it is the code of KeyA.
constexpr std::uint16_t kNone = 0xFFFF;

// Maps each Key, by its enum value, to the macOS virtual key code of that position. The codes
// follow no order of letters or digits: Digit6 is 22 and Digit5 is 23. Some keys share a code, so
// the table cannot be turned round without a choice: NumpadClear and NumLock are both 71, F14 and
// ScrollLock 107, Help and Insert 114. Keys not set here, such as F21 or Pause, keep kNone.
struct AppleCodes {
    std::array<std::uint16_t, viewer_core::key::kKeyCount> codes{};
    constexpr AppleCodes() {
        for (auto& c : codes) c = kNone;
        auto set = [this](Key k, std::uint16_t code) { codes[static_cast<std::size_t>(k)] = code; };
        set(Key::KeyA, 0);
        set(Key::KeyS, 1);
        set(Key::KeyD, 2);
        set(Key::KeyF, 3);
        set(Key::KeyH, 4);
        set(Key::KeyG, 5);
        set(Key::KeyZ, 6);
        set(Key::KeyX, 7);
        set(Key::KeyC, 8);
        set(Key::KeyV, 9);
        set(Key::IntlBackslash, 10);
        set(Key::KeyB, 11);
        set(Key::KeyQ, 12);
        set(Key::KeyW, 13);
        set(Key::KeyE, 14);
        set(Key::KeyR, 15);
        set(Key::KeyY, 16);
        set(Key::KeyT, 17);
        set(Key::Digit1, 18);
        set(Key::Digit2, 19);
        set(Key::Digit3, 20);
        set(Key::Digit4, 21);
        set(Key::Digit6, 22);
        set(Key::Digit5, 23);
        set(Key::Equal, 24);
        set(Key::Digit9, 25);
        set(Key::Digit7, 26);
        set(Key::Minus, 27);
        set(Key::Digit8, 28);
        set(Key::Digit0, 29);
        set(Key::BracketRight, 30);
        set(Key::KeyO, 31);
        set(Key::KeyU, 32);
        set(Key::BracketLeft, 33);
        set(Key::KeyI, 34);
        set(Key::KeyP, 35);
        set(Key::Enter, 36);
        set(Key::KeyL, 37);
        set(Key::KeyJ, 38);
        set(Key::Quote, 39);
        set(Key::KeyK, 40);
        set(Key::Semicolon, 41);
        set(Key::Backslash, 42);
        set(Key::Comma, 43);
        set(Key::Slash, 44);
        set(Key::KeyN, 45);
        set(Key::KeyM, 46);
        set(Key::Period, 47);
        set(Key::Tab, 48);
        set(Key::Space, 49);
        set(Key::Backquote, 50);
        set(Key::Backspace, 51);
        set(Key::Escape, 53);
        set(Key::MetaRight, 54);
        set(Key::MetaLeft, 55);
        set(Key::ShiftLeft, 56);
        set(Key::CapsLock, 57);
        set(Key::AltLeft, 58);
        set(Key::ControlLeft, 59);
        set(Key::ShiftRight, 60);
        set(Key::AltRight, 61);
        set(Key::ControlRight, 62);
        set(Key::Fn, 63);
        set(Key::F17, 64);
        set(Key::NumpadDecimal, 65);
        set(Key::NumpadMultiply, 67);
        set(Key::NumpadAdd, 69);
        set(Key::NumpadClear, 71);
        set(Key::NumLock, 71);
        set(Key::AudioVolumeUp, 72);
        set(Key::AudioVolumeDown, 73);
        set(Key::AudioVolumeMute, 74);
        set(Key::NumpadDivide, 75);
        set(Key::NumpadEnter, 76);
        set(Key::NumpadSubtract, 78);
        set(Key::F18, 79);
        set(Key::F19, 80);
        set(Key::NumpadEqual, 81);
        set(Key::Numpad0, 82);
        set(Key::Numpad1, 83);
        set(Key::Numpad2, 84);
        set(Key::Numpad3, 85);
        set(Key::Numpad4, 86);
        set(Key::Numpad5, 87);
        set(Key::Numpad6, 88);
        set(Key::Numpad7, 89);
        set(Key::F20, 90);
        set(Key::Numpad8, 91);
        set(Key::Numpad9, 92);
        set(Key::IntlYen, 93);
        set(Key::IntlRo, 94);
        set(Key::NumpadComma, 95);
        set(Key::F5, 96);
        set(Key::F6, 97);
        set(Key::F7, 98);
        set(Key::F3, 99);
        set(Key::F8, 100);
        set(Key::F9, 101);
        set(Key::NonConvert, 102);
        set(Key::F11, 103);
        set(Key::Convert, 104);
        set(Key::F13, 105);
        set(Key::F16, 106);
        set(Key::F14, 107);
        set(Key::ScrollLock, 107);
        set(Key::F10, 109);
        set(Key::ContextMenu, 110);
        set(Key::F12, 111);
        set(Key::F15, 113);
        set(Key::Help, 114);
        set(Key::Insert, 114);
        set(Key::Home, 115);
        set(Key::PageUp, 116);
        set(Key::Delete, 117);
        set(Key::F4, 118);
        set(Key::End, 119);
        set(Key::F2, 120);
        set(Key::PageDown, 121);
        set(Key::F1, 122);
        set(Key::ArrowLeft, 123);
        set(Key::ArrowRight, 124);
        set(Key::ArrowDown, 125);
        set(Key::ArrowUp, 126);
    }
};

// Being constexpr, the table is filled by the compiler, and a Key beyond kKeyCount in the
// constructor would fail to compile rather than write past the array.
constexpr AppleCodes kAppleCodes{};

}  // namespace

// Gives the keys that are known by name rather than by a character. The number matters only for
// function keys and keypad digits: F5 lies 4 after F1 and gives 5, Numpad7 gives 7. This needs F1
// to F24 and Numpad0 to Numpad9 to stand in unbroken order in the enum. IntlBackslash is absent
// because key_keysym deals with it first.
NK named_key(Key key) noexcept {
    const auto k = static_cast<unsigned>(key);
    if (key >= Key::F1 && key <= Key::F24)
        return nk(NamedKey::Function, k - static_cast<unsigned>(Key::F1) + 1);
    if (key >= Key::Numpad0 && key <= Key::Numpad9)
        return nk(NamedKey::KeypadDigit, k - static_cast<unsigned>(Key::Numpad0));
    switch (key) {
        case Key::ShiftLeft:
        case Key::ShiftRight:
            return nk(NamedKey::Shift);
        case Key::ControlLeft:
        case Key::ControlRight:
            return nk(NamedKey::Control);
        case Key::AltLeft:
        case Key::AltRight:
            return nk(NamedKey::Alt);
        case Key::MetaLeft:
        case Key::MetaRight:
            return nk(NamedKey::Meta);
        case Key::Fn:
            return nk(NamedKey::Fn);
        case Key::CapsLock:
            return nk(NamedKey::CapsLock);
        case Key::Enter:
            return nk(NamedKey::Enter);
        case Key::Tab:
            return nk(NamedKey::Tab);
        case Key::Backspace:
            return nk(NamedKey::Backspace);
        case Key::Escape:
            return nk(NamedKey::Escape);
        case Key::ArrowLeft:
            return nk(NamedKey::ArrowLeft);
        case Key::ArrowRight:
            return nk(NamedKey::ArrowRight);
        case Key::ArrowUp:
            return nk(NamedKey::ArrowUp);
        case Key::ArrowDown:
            return nk(NamedKey::ArrowDown);
        case Key::Home:
            return nk(NamedKey::Home);
        case Key::End:
            return nk(NamedKey::End);
        case Key::PageUp:
            return nk(NamedKey::PageUp);
        case Key::PageDown:
            return nk(NamedKey::PageDown);
        case Key::Insert:
            return nk(NamedKey::Insert);
        case Key::Help:
            return nk(NamedKey::Help);
        case Key::Delete:
            return nk(NamedKey::Delete);
        case Key::ContextMenu:
            return nk(NamedKey::ContextMenu);
        case Key::PrintScreen:
            return nk(NamedKey::PrintScreen);
        case Key::Pause:
            return nk(NamedKey::Pause);
        case Key::NumLock:
            return nk(NamedKey::NumLock);
        case Key::ScrollLock:
            return nk(NamedKey::ScrollLock);
        case Key::NumpadDecimal:
            return nk(NamedKey::NumpadDecimal);
        case Key::NumpadMultiply:
            return nk(NamedKey::NumpadMultiply);
        case Key::NumpadAdd:
            return nk(NamedKey::NumpadAdd);
        case Key::NumpadSubtract:
            return nk(NamedKey::NumpadSubtract);
        case Key::NumpadDivide:
            return nk(NamedKey::NumpadDivide);
        case Key::NumpadEqual:
            return nk(NamedKey::NumpadEqual);
        case Key::NumpadEnter:
            return nk(NamedKey::NumpadEnter);
        case Key::NumpadClear:
            return nk(NamedKey::NumpadClear);
        default:
            return std::nullopt;
    }
}

// The character a US layout types on the key without Shift, so letters are lower case: KeyC lies 2
// after KeyA and gives 'c'. The letters and digits must be consecutive in the enum. Keypad keys
// and IntlBackslash have no entry.
std::optional<char32_t> key_us_character(Key key) noexcept {
    if (key >= Key::KeyA && key <= Key::KeyZ)
        return U'a' + (static_cast<unsigned>(key) - static_cast<unsigned>(Key::KeyA));
    if (key >= Key::Digit0 && key <= Key::Digit9)
        return U'0' + (static_cast<unsigned>(key) - static_cast<unsigned>(Key::Digit0));
    switch (key) {
        case Key::Backquote:
            return U'`';
        case Key::Backslash:
            return U'\\';
        case Key::BracketLeft:
            return U'[';
        case Key::BracketRight:
            return U']';
        case Key::Comma:
            return U',';
        case Key::Equal:
            return U'=';
        case Key::Minus:
            return U'-';
        case Key::Period:
            return U'.';
        case Key::Quote:
            return U'\'';
        case Key::Semicolon:
            return U';';
        case Key::Slash:
            return U'/';
        case Key::Space:
            return U' ';
        default:
            return std::nullopt;
    }
}

// Test the optional and not the number: KeyA yields a valid 0. A value outside the table is
// answered like a key without a code.
std::optional<std::uint16_t> key_apple_code(Key key) noexcept {
    const auto i = static_cast<std::size_t>(key);
    if (i >= kAppleCodes.codes.size() || kAppleCodes.codes[i] == kNone) return std::nullopt;
    return kAppleCodes.codes[i];
}

// Characters from 0x20 to 0xFF are their own keysym. Above that, an Apple host gets the Unicode
// form, 0x01000000 with the code point in the low bits, while other hosts get the older X11 keysym
// where one exists. The Cyrillic letter U+0430 becomes 0x06C1 for them and 0x01000430 for an Apple
// host.
std::uint32_t character_keysym(char32_t c, bool apple_host) noexcept {
    const auto code = static_cast<std::uint32_t>(c);
    if (code >= 0x20 && code <= 0xFF) return code;
    if (!apple_host && code > 0xFF && code <= 0x10FFFF) {
        // libxkbcommon's table of the X11 keysyms; only a keysym that
        // turns back into the same character counts.
        const xkb_keysym_t named = xkb_utf32_to_keysym(code);
        // For a character without an older keysym the library returns the Unicode form itself. The
        // limit leaves that case to the last line, which builds the same value.
        if (named != XKB_KEY_NoSymbol && named < 0x01000000u && xkb_keysym_to_utf32(named) == code)
            return named;
    }
    return 0x01000000u | code;
}

// Dead keys are asked first, because character_keysym would find a keysym for the same character
// and the host would get an ordinary letter or sign instead of an accent that waits for one.
std::uint32_t typed_keysym(char32_t c, bool apple_host) noexcept {
    if (auto dead = viewer_core::key::dead_key_keysym(c)) return *dead;
    return character_keysym(c, apple_host);
}

// Answers only for the ten digits and the decimal key; the other keypad keys give an empty
// optional and reach named_key through key_keysym. A missing `ch` is what stands for NumLock being
// off: Numpad4 then gives 0xFF96, and with '4' it gives 0xFFB4.
std::optional<std::uint32_t> keypad_keysym(Key key, std::optional<char32_t> ch,
                                           bool apple_host) noexcept {
    // Without NumLock the keypad's digits and point move the cursor.
    static constexpr std::uint32_t kMoving[] = {
        0xFF9E,  // KP_Insert
        0xFF9C,  // KP_End
        0xFF99,  // KP_Down
        0xFF9B,  // KP_Next
        0xFF96,  // KP_Left
        0xFF9D,  // KP_Begin
        0xFF98,  // KP_Right
        0xFF95,  // KP_Home
        0xFF97,  // KP_Up
        0xFF9A,  // KP_Prior
    };
    const bool point = key == Key::NumpadDecimal;
    if (!point && (key < Key::Numpad0 || key > Key::Numpad9)) return std::nullopt;
    if (!ch) {
        if (point) return 0xFF9F;  // KP_Delete
        return kMoving[static_cast<unsigned>(key) - static_cast<unsigned>(Key::Numpad0)];
    }
    // The character decides here, not the key. A decimal key that types a comma on the user's
    // layout so sends the separator, and a character that is neither digit, point nor comma goes
    // the way of ordinary typing.
    if (*ch >= U'0' && *ch <= U'9') return 0xFFB0 + static_cast<std::uint32_t>(*ch - U'0');
    if (*ch == U'.') return 0xFFAE;  // KP_Decimal
    if (*ch == U',') return 0xFFAC;  // KP_Separator
    return typed_keysym(*ch, apple_host);
}

// The order of the steps is the rule to keep, since several of them could answer for the same key.
std::optional<std::uint32_t> key_keysym(Key key, std::optional<char32_t> ch, bool use_us,
                                        bool apple_host) noexcept {
    if (key == Key::IntlBackslash) {
        // On an Apple host the section and plus-minus signs mark this key as the extra one of
        // Apple's ISO keyboards, so it is sent by name. Another character typed on it is sent as
        // that character, unless the US layout is asked for or nothing was typed.
        if (!ch || use_us || (apple_host && (*ch == U'\u00A7' || *ch == U'\u00B1')))
            return rfb_protocol::keys::keysym(NamedKey::IntlBackslash, 0, apple_host);
        return typed_keysym(*ch, apple_host);
    }
    // Must come before named_key, which also knows the keypad digits but never sees `ch`, and so
    // could not tell digits from cursor movement.
    if (auto keypad = keypad_keysym(key, ch, apple_host)) return keypad;
    // Comes before the character, so that Enter or Tab goes out as a key even when it also typed a
    // control character.
    if (auto named = named_key(key))
        return rfb_protocol::keys::keysym(named->first, named->second, apple_host);
    // Replaces what the local layout typed: KeyQ that typed 'a' on a French layout is sent as 'q',
    // 0x71. A key without a US character falls through to `ch`.
    if (use_us) {
        if (auto c = key_us_character(key)) return character_keysym(*c, apple_host);
    }
    if (ch) return typed_keysym(*ch, apple_host);
    return std::nullopt;
}

}  // namespace vnc_engine::session::keys
