/*
 * Turns platform key codes into the shared Key values: macOS virtual key codes by a table lookup,
 * Linux evdev codes by a switch. The two functions don't depend on each other and keep no state,
 * so the same code gives the same answer at any time. A code without a counterpart yields an empty
 * optional, never a substitute key. On Linux, key_event in linux_keys.cpp asks key_from_evdev
 * first and drops the event when the answer is empty, before it looks at the layout.
 */
#include "keyboard/codes.hpp"

#include <linux/input-event-codes.h>

#include <array>

namespace keyboard::codes {

namespace {

// Fills the holes in the table below. No Key that the table holds may have the numeric value 255,
// or key_from_mac would report that key as missing.
constexpr std::uint8_t kNone = 255;
// Narrows a Key to one byte so that the table stays compact. The cast keeps only the low eight
// bits without a warning, so a Key placed in the table must have a value below 255; key_from_mac
// casts the byte back.
constexpr std::uint8_t k(Key key) {
    return static_cast<std::uint8_t>(key);
}

// Indexed by macOS virtual key code.
constexpr std::array<std::uint8_t, 127> kMacKeys = {
    /*   0 */ k(Key::KeyA),
    /*   1 */ k(Key::KeyS),
    /*   2 */ k(Key::KeyD),
    /*   3 */ k(Key::KeyF),
    /*   4 */ k(Key::KeyH),
    /*   5 */ k(Key::KeyG),
    /*   6 */ k(Key::KeyZ),
    /*   7 */ k(Key::KeyX),
    /*   8 */ k(Key::KeyC),
    /*   9 */ k(Key::KeyV),
    /*  10 */ k(Key::IntlBackslash),
    /*  11 */ k(Key::KeyB),
    /*  12 */ k(Key::KeyQ),
    /*  13 */ k(Key::KeyW),
    /*  14 */ k(Key::KeyE),
    /*  15 */ k(Key::KeyR),
    /*  16 */ k(Key::KeyY),
    /*  17 */ k(Key::KeyT),
    /*  18 */ k(Key::Digit1),
    /*  19 */ k(Key::Digit2),
    /*  20 */ k(Key::Digit3),
    /*  21 */ k(Key::Digit4),
    /*  22 */ k(Key::Digit6),
    /*  23 */ k(Key::Digit5),
    /*  24 */ k(Key::Equal),
    /*  25 */ k(Key::Digit9),
    /*  26 */ k(Key::Digit7),
    /*  27 */ k(Key::Minus),
    /*  28 */ k(Key::Digit8),
    /*  29 */ k(Key::Digit0),
    /*  30 */ k(Key::BracketRight),
    /*  31 */ k(Key::KeyO),
    /*  32 */ k(Key::KeyU),
    /*  33 */ k(Key::BracketLeft),
    /*  34 */ k(Key::KeyI),
    /*  35 */ k(Key::KeyP),
    /*  36 */ k(Key::Enter),
    /*  37 */ k(Key::KeyL),
    /*  38 */ k(Key::KeyJ),
    /*  39 */ k(Key::Quote),
    /*  40 */ k(Key::KeyK),
    /*  41 */ k(Key::Semicolon),
    /*  42 */ k(Key::Backslash),
    /*  43 */ k(Key::Comma),
    /*  44 */ k(Key::Slash),
    /*  45 */ k(Key::KeyN),
    /*  46 */ k(Key::KeyM),
    /*  47 */ k(Key::Period),
    /*  48 */ k(Key::Tab),
    /*  49 */ k(Key::Space),
    /*  50 */ k(Key::Backquote),
    /*  51 */ k(Key::Backspace),
    /*  52 */ kNone,
    /*  53 */ k(Key::Escape),
    /*  54 */ k(Key::MetaRight),
    /*  55 */ k(Key::MetaLeft),
    /*  56 */ k(Key::ShiftLeft),
    /*  57 */ k(Key::CapsLock),
    /*  58 */ k(Key::AltLeft),
    /*  59 */ k(Key::ControlLeft),
    /*  60 */ k(Key::ShiftRight),
    /*  61 */ k(Key::AltRight),
    /*  62 */ k(Key::ControlRight),
    /*  63 */ k(Key::Fn),
    /*  64 */ k(Key::F17),
    /*  65 */ k(Key::NumpadDecimal),
    /*  66 */ kNone,
    /*  67 */ k(Key::NumpadMultiply),
    /*  68 */ kNone,
    /*  69 */ k(Key::NumpadAdd),
    /*  70 */ kNone,
    /*  71 */ k(Key::NumpadClear),
    /*  72 */ k(Key::AudioVolumeUp),
    /*  73 */ k(Key::AudioVolumeDown),
    /*  74 */ k(Key::AudioVolumeMute),
    /*  75 */ k(Key::NumpadDivide),
    /*  76 */ k(Key::NumpadEnter),
    /*  77 */ kNone,
    /*  78 */ k(Key::NumpadSubtract),
    /*  79 */ k(Key::F18),
    /*  80 */ k(Key::F19),
    /*  81 */ k(Key::NumpadEqual),
    /*  82 */ k(Key::Numpad0),
    /*  83 */ k(Key::Numpad1),
    /*  84 */ k(Key::Numpad2),
    /*  85 */ k(Key::Numpad3),
    /*  86 */ k(Key::Numpad4),
    /*  87 */ k(Key::Numpad5),
    /*  88 */ k(Key::Numpad6),
    /*  89 */ k(Key::Numpad7),
    /*  90 */ k(Key::F20),
    /*  91 */ k(Key::Numpad8),
    /*  92 */ k(Key::Numpad9),
    /*  93 */ k(Key::IntlYen),
    /*  94 */ k(Key::IntlRo),
    /*  95 */ k(Key::NumpadComma),
    /*  96 */ k(Key::F5),
    /*  97 */ k(Key::F6),
    /*  98 */ k(Key::F7),
    /*  99 */ k(Key::F3),
    /* 100 */ k(Key::F8),
    /* 101 */ k(Key::F9),
    /* 102 */ k(Key::NonConvert),
    /* 103 */ k(Key::F11),
    /* 104 */ k(Key::Convert),
    /* 105 */ k(Key::F13),
    /* 106 */ k(Key::F16),
    /* 107 */ k(Key::F14),
    /* 108 */ kNone,
    /* 109 */ k(Key::F10),
    /* 110 */ k(Key::ContextMenu),
    /* 111 */ k(Key::F12),
    /* 112 */ kNone,
    /* 113 */ k(Key::F15),
    /* 114 */ k(Key::Help),
    /* 115 */ k(Key::Home),
    /* 116 */ k(Key::PageUp),
    /* 117 */ k(Key::Delete),
    /* 118 */ k(Key::F4),
    /* 119 */ k(Key::End),
    /* 120 */ k(Key::F2),
    /* 121 */ k(Key::PageDown),
    /* 122 */ k(Key::F1),
    /* 123 */ k(Key::ArrowLeft),
    /* 124 */ k(Key::ArrowRight),
    /* 125 */ k(Key::ArrowDown),
    /* 126 */ k(Key::ArrowUp),
};

}  // namespace

// The size check has to come first: the || stops there, so the table is never read past its end.
// Code 126 is the last entry and gives ArrowUp, while 127 and above give nothing. Code 52 is
// inside the table but holds kNone, so it gives nothing either. Code 0 is a real key, KeyA, and
// must not be taken for "no key".
std::optional<Key> key_from_mac(std::uint16_t code) {
    if (code >= kMacKeys.size() || kMacKeys[code] == kNone) return std::nullopt;
    return static_cast<Key>(kMacKeys[code]);
}

// Each key is the one whose USB HID usage the kernel's HID layer turns into
// that evdev code.
std::optional<Key> key_from_evdev(std::uint32_t code) {
    // clang-format off
    switch (code) {
        // The writing keys. A Key names a position on the keyboard, not the character printed
        // there: KEY_Q gives KeyQ even where the user's layout types another letter. The character
        // is found separately, from the keymap, in key_event.
        case KEY_GRAVE: return Key::Backquote;
        case KEY_BACKSLASH: return Key::Backslash;
        // The kernel calls these two "brace" after the shifted character of the US layout; Key
        // calls the same keys "bracket" after the unshifted one.
        case KEY_LEFTBRACE: return Key::BracketLeft;
        case KEY_RIGHTBRACE: return Key::BracketRight;
        case KEY_COMMA: return Key::Comma;
        // Evdev numbers the digits as they lie on the keyboard, 1 to 9 as codes 2 to 10 and then 0
        // as code 11, so Digit0 can't be computed as a plain offset before Digit1.
        case KEY_0: return Key::Digit0;
        case KEY_1: return Key::Digit1;
        case KEY_2: return Key::Digit2;
        case KEY_3: return Key::Digit3;
        case KEY_4: return Key::Digit4;
        case KEY_5: return Key::Digit5;
        case KEY_6: return Key::Digit6;
        case KEY_7: return Key::Digit7;
        case KEY_8: return Key::Digit8;
        case KEY_9: return Key::Digit9;
        case KEY_EQUAL: return Key::Equal;
        // The extra key that ISO keyboards have next to the left Shift. It is not KEY_BACKSLASH,
        // and both must stay apart because one keyboard can have both. The macOS table gives the
        // same Key for code 10.
        case KEY_102ND: return Key::IntlBackslash;
        case KEY_RO: return Key::IntlRo;
        case KEY_YEN: return Key::IntlYen;
        // Letter codes follow the keyboard rows, not the alphabet: KEY_Q is 16, KEY_A is 30 and
        // KEY_Z is 44. That is why each letter has its own case instead of an offset from KEY_A.
        case KEY_A: return Key::KeyA;
        case KEY_B: return Key::KeyB;
        case KEY_C: return Key::KeyC;
        case KEY_D: return Key::KeyD;
        case KEY_E: return Key::KeyE;
        case KEY_F: return Key::KeyF;
        case KEY_G: return Key::KeyG;
        case KEY_H: return Key::KeyH;
        case KEY_I: return Key::KeyI;
        case KEY_J: return Key::KeyJ;
        case KEY_K: return Key::KeyK;
        case KEY_L: return Key::KeyL;
        case KEY_M: return Key::KeyM;
        case KEY_N: return Key::KeyN;
        case KEY_O: return Key::KeyO;
        case KEY_P: return Key::KeyP;
        case KEY_Q: return Key::KeyQ;
        case KEY_R: return Key::KeyR;
        case KEY_S: return Key::KeyS;
        case KEY_T: return Key::KeyT;
        case KEY_U: return Key::KeyU;
        case KEY_V: return Key::KeyV;
        case KEY_W: return Key::KeyW;
        case KEY_X: return Key::KeyX;
        case KEY_Y: return Key::KeyY;
        case KEY_Z: return Key::KeyZ;
        case KEY_MINUS: return Key::Minus;
        case KEY_DOT: return Key::Period;
        case KEY_APOSTROPHE: return Key::Quote;
        case KEY_SEMICOLON: return Key::Semicolon;
        case KEY_SLASH: return Key::Slash;

        // Left and right modifiers stay separate keys, so a caller that treats them alike has to
        // join them itself.
        case KEY_LEFTALT: return Key::AltLeft;
        case KEY_RIGHTALT: return Key::AltRight;
        case KEY_BACKSPACE: return Key::Backspace;
        // In key_event this result leads to a branch of its own, which reports the change of the
        // lock instead of the key's own press and release.
        case KEY_CAPSLOCK: return Key::CapsLock;
        case KEY_COMPOSE: return Key::ContextMenu;  // the PC "Menu" key
        case KEY_LEFTCTRL: return Key::ControlLeft;
        case KEY_RIGHTCTRL: return Key::ControlRight;
        case KEY_ENTER: return Key::Enter;
        case KEY_LEFTMETA: return Key::MetaLeft;
        case KEY_RIGHTMETA: return Key::MetaRight;
        case KEY_LEFTSHIFT: return Key::ShiftLeft;
        case KEY_RIGHTSHIFT: return Key::ShiftRight;
        case KEY_SPACE: return Key::Space;
        case KEY_TAB: return Key::Tab;

        // Keys of Japanese and Korean keyboards. Of these, the macOS table produces only Convert
        // and NonConvert, so KanaMode, Lang1 and Lang2 come from Linux alone.
        case KEY_HENKAN: return Key::Convert;
        case KEY_KATAKANAHIRAGANA: return Key::KanaMode;
        case KEY_HANGEUL: return Key::Lang1;
        case KEY_HANJA: return Key::Lang2;
        case KEY_MUHENKAN: return Key::NonConvert;

        // The keys of the separate navigation block; the keypad keys that share these functions
        // have KEY_KP codes and are handled below. Insert and NumLock have no entry in the macOS
        // table.
        case KEY_DELETE: return Key::Delete;
        case KEY_END: return Key::End;
        case KEY_HELP: return Key::Help;
        case KEY_HOME: return Key::Home;
        case KEY_INSERT: return Key::Insert;
        case KEY_PAGEDOWN: return Key::PageDown;
        case KEY_PAGEUP: return Key::PageUp;
        case KEY_DOWN: return Key::ArrowDown;
        case KEY_LEFT: return Key::ArrowLeft;
        case KEY_RIGHT: return Key::ArrowRight;
        case KEY_UP: return Key::ArrowUp;
        case KEY_NUMLOCK: return Key::NumLock;

        // A keypad key has one evdev code whatever the state of Num Lock. KEY_KP7 therefore gives
        // Numpad7 even when the key acts as Home; only the keysym that the keymap returns tells
        // the two apart.
        case KEY_KP0: return Key::Numpad0;
        case KEY_KP1: return Key::Numpad1;
        case KEY_KP2: return Key::Numpad2;
        case KEY_KP3: return Key::Numpad3;
        case KEY_KP4: return Key::Numpad4;
        case KEY_KP5: return Key::Numpad5;
        case KEY_KP6: return Key::Numpad6;
        case KEY_KP7: return Key::Numpad7;
        case KEY_KP8: return Key::Numpad8;
        case KEY_KP9: return Key::Numpad9;
        case KEY_KPPLUS: return Key::NumpadAdd;
        // NumpadClear has no evdev code of its own.
        case KEY_KPCOMMA: return Key::NumpadComma;
        // The keypad's decimal key, also on layouts where it types a comma. KEY_KPCOMMA above is a
        // different key, found on keyboards with an additional separator.
        case KEY_KPDOT: return Key::NumpadDecimal;
        case KEY_KPSLASH: return Key::NumpadDivide;
        case KEY_KPENTER: return Key::NumpadEnter;
        case KEY_KPEQUAL: return Key::NumpadEqual;
        case KEY_KPASTERISK: return Key::NumpadMultiply;
        case KEY_KPMINUS: return Key::NumpadSubtract;

        case KEY_ESC: return Key::Escape;
        // The function keys are not one run of numbers: F1 to F10 are 59 to 68, F11 and F12 are 87
        // and 88, and F13 to F24 are 183 to 194. F21 to F24 can come only from here, as the macOS
        // table ends at F20.
        case KEY_F1: return Key::F1;
        case KEY_F2: return Key::F2;
        case KEY_F3: return Key::F3;
        case KEY_F4: return Key::F4;
        case KEY_F5: return Key::F5;
        case KEY_F6: return Key::F6;
        case KEY_F7: return Key::F7;
        case KEY_F8: return Key::F8;
        case KEY_F9: return Key::F9;
        case KEY_F10: return Key::F10;
        case KEY_F11: return Key::F11;
        case KEY_F12: return Key::F12;
        case KEY_F13: return Key::F13;
        case KEY_F14: return Key::F14;
        case KEY_F15: return Key::F15;
        case KEY_F16: return Key::F16;
        case KEY_F17: return Key::F17;
        case KEY_F18: return Key::F18;
        case KEY_F19: return Key::F19;
        case KEY_F20: return Key::F20;
        case KEY_F21: return Key::F21;
        case KEY_F22: return Key::F22;
        case KEY_F23: return Key::F23;
        case KEY_F24: return Key::F24;
        case KEY_FN: return Key::Fn;
        // The kernel names the Print Screen key after its second function, SysRq. KEY_PRINT is a
        // separate evdev code and has no case here.
        case KEY_SYSRQ: return Key::PrintScreen;
        case KEY_SCROLLLOCK: return Key::ScrollLock;
        case KEY_PAUSE: return Key::Pause;

        case KEY_VOLUMEDOWN: return Key::AudioVolumeDown;
        case KEY_MUTE: return Key::AudioVolumeMute;
        case KEY_VOLUMEUP: return Key::AudioVolumeUp;
        case KEY_BACK: return Key::BrowserBack;
        case KEY_BOOKMARKS: return Key::BrowserFavorites;
        case KEY_FORWARD: return Key::BrowserForward;
        case KEY_HOMEPAGE: return Key::BrowserHome;
        case KEY_REFRESH: return Key::BrowserRefresh;
        case KEY_SEARCH: return Key::BrowserSearch;
        // Stops loading a page. KEY_STOPCD below stops playback; the names are close, but swapping
        // them would send the wrong command.
        case KEY_STOP: return Key::BrowserStop;
        case KEY_FILE: return Key::LaunchApp1;  // "local machine browser"
        case KEY_CALC: return Key::LaunchApp2;
        case KEY_MAIL: return Key::LaunchMail;
        case KEY_PLAYPAUSE: return Key::MediaPlayPause;
        // The names don't show the link: the kernel reports the HID usage for the consumer control
        // configuration, 0x183, as KEY_CONFIG, and MediaSelect is the Key for that usage.
        case KEY_CONFIG: return Key::MediaSelect;
        case KEY_STOPCD: return Key::MediaStop;
        case KEY_NEXTSONG: return Key::MediaTrackNext;
        case KEY_PREVIOUSSONG: return Key::MediaTrackPrevious;
        case KEY_POWER: return Key::Power;
        case KEY_SLEEP: return Key::Sleep;
        case KEY_WAKEUP: return Key::WakeUp;
        // Takes every other number, so callers need no range check of their own. That includes 0,
        // which evdev reserves, and mouse buttons such as BTN_LEFT (272), which share the number
        // space with keys.
        default: return std::nullopt;
    }
    // clang-format on
}

}  // namespace keyboard::codes
