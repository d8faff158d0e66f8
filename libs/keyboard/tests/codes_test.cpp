/*
 * Checks the two lookups that turn a platform's key code into a Key, key_from_mac and
 * key_from_evdev, in two ways. Tables of chosen codes pin down what single codes give, including
 * codes that must give nothing. Scans over a whole code range then check what samples cannot show:
 * within one lookup no key comes from two codes, and the evdev lookup reaches the full set of keys
 * except NumpadClear.
 */
#include "keyboard/codes.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <map>

namespace keyboard::codes {
namespace {

TEST(MacCodes, Table) {
    struct Case {
        std::uint16_t code;
        // Empty when the code must give no key; comparing optionals lets one EXPECT_EQ cover both
        // outcomes.
        std::optional<Key> key;
    };
    const Case cases[] = {
        {0, Key::KeyA},
        {9, Key::KeyV},
        {10, Key::IntlBackslash},
        {11, Key::KeyB},
        {17, Key::KeyT},
        {18, Key::Digit1},
        {22, Key::Digit6},
        {23, Key::Digit5},
        {24, Key::Equal},
        {27, Key::Minus},
        {29, Key::Digit0},
        {30, Key::BracketRight},
        {36, Key::Enter},
        {39, Key::Quote},
        {42, Key::Backslash},
        {47, Key::Period},
        {48, Key::Tab},
        {50, Key::Backquote},
        {51, Key::Backspace},
        {53, Key::Escape},
        {54, Key::MetaRight},
        {55, Key::MetaLeft},
        {57, Key::CapsLock},
        {62, Key::ControlRight},
        {63, Key::Fn},
        {64, Key::F17},
        {65, Key::NumpadDecimal},
        {67, Key::NumpadMultiply},
        {69, Key::NumpadAdd},
        {71, Key::NumpadClear},
        {72, Key::AudioVolumeUp},
        {74, Key::AudioVolumeMute},
        {76, Key::NumpadEnter},
        {78, Key::NumpadSubtract},
        {81, Key::NumpadEqual},
        {82, Key::Numpad0},
        {89, Key::Numpad7},
        {90, Key::F20},
        {91, Key::Numpad8},
        {92, Key::Numpad9},
        {93, Key::IntlYen},
        {94, Key::IntlRo},
        {95, Key::NumpadComma},
        {96, Key::F5},
        {99, Key::F3},
        {101, Key::F9},
        {102, Key::NonConvert},
        {104, Key::Convert},
        {107, Key::F14},
        {109, Key::F10},
        {110, Key::ContextMenu},
        {111, Key::F12},
        {113, Key::F15},
        {114, Key::Help},
        {117, Key::Delete},
        {118, Key::F4},
        {119, Key::End},
        {120, Key::F2},
        {122, Key::F1},
        {126, Key::ArrowUp},
        // Codes without a key.
        {52, std::nullopt},
        {66, std::nullopt},
        {68, std::nullopt},
        {70, std::nullopt},
        {77, std::nullopt},
        {108, std::nullopt},
        {112, std::nullopt},
        {127, std::nullopt},
        {255, std::nullopt},
        {65535, std::nullopt},
    };
    // EXPECT_EQ does not stop the loop, so one run reports each wrong row, named by its code.
    for (const auto& c : cases) EXPECT_EQ(key_from_mac(c.code), c.key) << c.code;
}

// A key reached from two codes would be a slip in a table.
template <class F>
void expect_no_key_twice(F lookup, std::uint32_t limit) {
    // Maps a key to the first code that gave it, so that a clash can name both codes.
    std::map<Key, std::uint32_t> seen;
    for (std::uint32_t code = 0; code < limit; ++code) {
        if (auto key = lookup(code)) {
            // emplace leaves an existing entry alone: if codes 10 and 50 gave the same key, the
            // second call would return fresh as false and it->second as 10.
            auto [it, fresh] = seen.emplace(*key, code);
            EXPECT_TRUE(fresh) << "key " << viewer_core::key::name(*key) << " from " << it->second
                               << " and " << code;
        }
    }
}

TEST(MacCodes, NoKeyTwice) {
    // The scan counts in 32 bits while the lookup takes 16, hence the cast; with codes 0 to 127 it
    // loses nothing.
    expect_no_key_twice([](std::uint32_t c) { return key_from_mac(static_cast<std::uint16_t>(c)); },
                        128);
}

TEST(EvdevCodes, Table) {
    struct Case {
        // Full 32 bits, so that the 0xFFFFFFFF row reaches the lookup untruncated and shows that a
        // code far beyond KEY_MAX gives no key.
        std::uint32_t code;
        std::optional<Key> key;
    };
    const Case cases[] = {
        {KEY_ESC, Key::Escape},
        {KEY_1, Key::Digit1},
        {KEY_0, Key::Digit0},
        {KEY_Q, Key::KeyQ},
        {KEY_A, Key::KeyA},
        {KEY_Z, Key::KeyZ},
        {KEY_GRAVE, Key::Backquote},
        {KEY_APOSTROPHE, Key::Quote},
        {KEY_102ND, Key::IntlBackslash},
        {KEY_RO, Key::IntlRo},
        {KEY_YEN, Key::IntlYen},
        {KEY_ENTER, Key::Enter},
        {KEY_LEFTMETA, Key::MetaLeft},
        {KEY_RIGHTALT, Key::AltRight},
        {KEY_COMPOSE, Key::ContextMenu},
        {KEY_KP5, Key::Numpad5},
        {KEY_KPENTER, Key::NumpadEnter},
        {KEY_KPCOMMA, Key::NumpadComma},
        {KEY_F11, Key::F11},
        {KEY_F12, Key::F12},
        {KEY_F13, Key::F13},
        {KEY_F24, Key::F24},
        {KEY_SYSRQ, Key::PrintScreen},
        {KEY_PAUSE, Key::Pause},
        {KEY_HENKAN, Key::Convert},
        {KEY_HANGEUL, Key::Lang1},
        {KEY_HANJA, Key::Lang2},
        {KEY_KATAKANAHIRAGANA, Key::KanaMode},
        {KEY_MUTE, Key::AudioVolumeMute},
        {KEY_HOMEPAGE, Key::BrowserHome},
        {KEY_CALC, Key::LaunchApp2},
        {KEY_WAKEUP, Key::WakeUp},
        {KEY_FN, Key::Fn},
        // As X11 reports them: keycode 38 is evdev 30, the A key.
        {38 - 8, Key::KeyA},
        {KEY_RESERVED, std::nullopt},
        {84, std::nullopt},
        {KEY_KATAKANA, std::nullopt},
        {KEY_MAX, std::nullopt},
        {0xFFFFFFFFu, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_from_evdev(c.code), c.key) << c.code;
}

TEST(EvdevCodes, NoKeyTwiceAndOnlyNumpadClearUnreachable) {
    // The limit is exclusive, so the + 1 brings KEY_MAX itself into the scan.
    expect_no_key_twice(key_from_evdev, KEY_MAX + 1);
    // Serves as a set: only the presence of a key is read below, not the bool.
    std::map<Key, bool> reached;
    for (std::uint32_t code = 0; code <= KEY_MAX; ++code)
        if (auto key = key_from_evdev(code)) reached[*key] = true;
    // Walks the keys by number, which relies on the Key values running from 0 to kKeyCount - 1
    // without gaps.
    for (unsigned k = 0; k < viewer_core::key::kKeyCount; ++k) {
        const Key key = static_cast<Key>(k);
        // Comparing two bools catches both directions: a key that no evdev code gives any more,
        // and NumpadClear becoming reachable. The Mac table above does reach NumpadClear, from
        // code 71.
        EXPECT_EQ(reached.count(key) == 1, key != Key::NumpadClear) << viewer_core::key::name(key);
    }
}

}  // namespace
}  // namespace keyboard::codes
