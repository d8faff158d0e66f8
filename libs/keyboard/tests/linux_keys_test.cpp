/*
 * Checks how an evdev code, an X state word and a compiled XKB keymap become a KeyInput. The
 * keymap tests compile real layouts from the system's XKB data and pass them to key_event, which
 * yields the key, whether it is down, whether it repeats and the character it types, or nothing
 * when there is no event to report. The character filter and the keysym conversion are also tested
 * on their own, without a keymap.
 */
#include "keyboard/linux_keys.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

namespace keyboard::linux_keys {
namespace {

using viewer_core::key::Key;

TEST(UsableCharacter, ControlAndFunctionKeyRangesGiveNone) {
    struct Case {
        char32_t c;
        bool usable;
    };
    // The rows sit on both sides of the limits: 0x1F and 0x7F are refused while space and 0x80
    // pass, and 0xF700 to 0xF8FF is refused between its accepted neighbours 0xF6FF and 0xF900.
    // 0xD800 and 0xDFFF are the ends of the surrogates, and 0x110000 is one past the last Unicode
    // code point.
    const Case cases[] = {
        {U' ', true},    {U'a', true},    {U'~', true},    {0x1F, false},   {0x0D, false},
        {0x7F, false},   {0x80, true},    {0xD800, false}, {0xDFFF, false}, {0xF6FF, true},
        {0xF700, false}, {0xF8FF, false}, {0xF900, true},  {0x1F600, true}, {0x110000, false},
    };
    for (const auto& c : cases) {
        // The cast makes the message show the code point as a hex number; C++20 has no output of
        // char32_t to a narrow stream.
        EXPECT_EQ(usable_character(c.c).has_value(), c.usable) << std::hex << std::uint32_t(c.c);
    }
}

// Compiled XKB keymaps of the layouts a user may have.
std::shared_ptr<const Keymap> layout(const std::string& names) {
    // An EXPECT rather than an ASSERT, because ASSERT can only be used in functions returning
    // void. After a failure the null pointer still goes back to the caller.
    auto keymap = Keymap::from_names(names);
    EXPECT_NE(keymap, nullptr) << names << ": the system's XKB data (xkb-data) did not compile";
    return keymap;
}

constexpr std::uint32_t kShift = kShiftMask;
constexpr std::uint32_t kLock = kLockMask;
// Num Lock on Mod2 and the third-level shift on Mod5 are the usual XKB assignments, which the rows
// below depend on.
constexpr std::uint32_t kNumLock = kMod2Mask;
constexpr std::uint32_t kAltGr = kMod5Mask;

// What a key types, by layout, modifiers and group: the layout's own
// characters at the shift level the state selects.
TEST(KeyEvent, CharactersFollowTheLayoutAndTheState) {
    struct Case {
        const char* layout;
        std::uint32_t code;
        std::uint32_t mods;
        // Index into the comma-separated layout list: with "us,ru", group 0 types U'f' on KEY_F
        // and group 1 types U+0430.
        std::uint32_t group;
        // Empty means the key event is still reported, but types no character.
        std::optional<char32_t> c;
    };
    // Shift and Caps Lock cancel out on letters, so KEY_A with both gives U'a' again. Codes name
    // positions and not letters, which is why KEY_Y gives U'z' on the German layout.
    const Case cases[] = {
        {"us", KEY_A, 0, 0, U'a'},
        {"us", KEY_A, kShift, 0, U'A'},
        {"us", KEY_A, kLock, 0, U'A'},
        {"us", KEY_A, kShift | kLock, 0, U'a'},
        {"us", KEY_1, kShift, 0, U'!'},
        {"us", KEY_1, kLock, 0, U'1'},  // Caps Lock leaves digits alone
        {"us", KEY_LEFTBRACE, kShift, 0, U'{'},
        {"us", KEY_SLASH, 0, 0, U'/'},
        {"us", KEY_102ND, 0, 0, U'<'},
        {"us", KEY_KP1, kNumLock, 0, U'1'},
        {"us", KEY_KP1, 0, 0, std::nullopt},  // KP_End
        {"us", KEY_KPDOT, kNumLock, 0, U'.'},
        {"us", KEY_KPPLUS, 0, 0, U'+'},
        {"us", KEY_ENTER, 0, 0, std::nullopt},  // a control character
        {"us", KEY_LEFT, 0, 0, std::nullopt},
        {"de", KEY_Y, 0, 0, U'z'},
        {"de", KEY_Z, 0, 0, U'y'},
        {"de", KEY_Q, kAltGr, 0, U'@'},
        {"de", KEY_E, kAltGr, 0, U'\u20AC'},
        {"de", KEY_SEMICOLON, 0, 0, U'\u00F6'},
        {"de", KEY_APOSTROPHE, kShift, 0, U'\u00C4'},
        {"de", KEY_MINUS, 0, 0, U'\u00DF'},
        {"de", KEY_GRAVE, 0, 0, U'\u0302'},  // dead circumflex
        {"de", KEY_EQUAL, 0, 0, U'\u0301'},  // dead acute
        {"de", KEY_KPDOT, kNumLock, 0, U','},
        {"fr", KEY_1, 0, 0, U'&'},
        {"fr", KEY_1, kShift, 0, U'1'},
        {"fr", KEY_2, 0, 0, U'\u00E9'},
        {"fr", KEY_Q, 0, 0, U'a'},
        {"fr", KEY_0, kAltGr, 0, U'@'},
        {"fr", KEY_LEFTBRACE, 0, 0, U'\u0302'},
        {"fr", KEY_LEFTBRACE, kShift, 0, U'\u0308'},  // dead diaeresis
        {"ru", KEY_A, 0, 0, U'\u0444'},
        {"ru", KEY_F, kShift, 0, U'\u0410'},
        {"ru", KEY_F, kLock, 0, U'\u0410'},
        {"ru", KEY_SLASH, kShift, 0, U','},
        {"us,ru", KEY_F, 0, 0, U'f'},
        {"us,ru", KEY_F, 0, 1, U'\u0430'},
        {"us,ru", KEY_F, kShift, 1, U'\u0410'},
        {"us,ru", KEY_1, kShift, 1, U'!'},
        {"us,ru", KEY_3, kShift, 1, U'\u2116'},  // numero sign
    };
    for (const auto& c : cases) {
        const auto keymap = layout(c.layout);
        ASSERT_NE(keymap, nullptr);
        const auto down = key_event(keymap.get(), c.code, x_state(c.mods, c.group), true, false);
        // Must be an ASSERT: the lines below dereference the result.
        ASSERT_TRUE(down.has_value()) << c.layout << " " << c.code;
        EXPECT_EQ(down->character, c.c)
            << c.layout << " code " << c.code << " mods " << c.mods << " group " << c.group;
        EXPECT_TRUE(down->down);
        // Holds for the rows with kAltGr in the state too: the flag describes the right Alt key
        // itself, not a character typed while it is held.
        EXPECT_FALSE(down->alt_graph);
    }
}

// The right Alt key is AltGraph where the layout makes it the third-level
// shift, and stays Alt where it does not.
TEST(KeyEvent, RightAltIsAltGraphWhereTheLayoutSaysSo) {
    struct Case {
        const char* layout;
        std::uint32_t group;
        bool alt_graph;
    };
    // The last row shows that the active group decides: the same key is plain Alt in "us" but
    // AltGraph in the German second layout.
    for (const Case c : {Case{"us", 0, false}, Case{"de", 0, true}, Case{"fr", 0, true},
                         Case{"ru", 0, false}, Case{"us,de", 1, true}}) {
        const auto keymap = layout(c.layout);
        ASSERT_NE(keymap, nullptr);
        for (bool down : {true, false}) {
            // X reports the modifiers as they were just before the event, so the press comes
            // without the AltGr bit and the release with it. Both must give the same alt_graph, or
            // a release would not match its press.
            const auto e = key_event(keymap.get(), KEY_RIGHTALT,
                                     x_state(down ? 0 : kAltGr, c.group), down, false);
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->key, Key::AltRight);
            EXPECT_EQ(e->alt_graph, c.alt_graph) << c.layout << " down " << down;
            EXPECT_EQ(e->character, std::nullopt);
        }
    }
}

// Caps Lock reports the lock its press switches to. X turns the lock off
// only as the key comes up, so both releases find it on: they tell nothing.
TEST(KeyEvent, CapsLockCarriesTheLockState) {
    const auto keymap = layout("us");
    ASSERT_NE(keymap, nullptr);
    // The state is the one before the press: with the lock clear, this press turns it on and is
    // reported as down.
    EXPECT_EQ(key_event(keymap.get(), KEY_CAPSLOCK, 0, true, false),
              (KeyInput{Key::CapsLock, true, false, std::nullopt}));
    EXPECT_EQ(key_event(keymap.get(), KEY_CAPSLOCK, kLock, false, false), std::nullopt);
    // A physical press that is reported as not down, because the lock was already on and this
    // press switches it off.
    EXPECT_EQ(key_event(keymap.get(), KEY_CAPSLOCK, kLock, true, false),
              (KeyInput{Key::CapsLock, false, false, std::nullopt}));
}

TEST(KeyEvent, RepeatModifiersAndUnknownCodes) {
    const auto keymap = layout("us");
    ASSERT_NE(keymap, nullptr);
    EXPECT_EQ(key_event(keymap.get(), KEY_B, 0, true, true),
              (KeyInput{Key::KeyB, true, true, U'b'}));
    // A release also carries the character for its state, here the shifted one.
    EXPECT_EQ(key_event(keymap.get(), KEY_B, kShift, false, false),
              (KeyInput{Key::KeyB, false, false, U'B'}));
    EXPECT_EQ(key_event(keymap.get(), KEY_LEFTSHIFT, 0, true, false),
              (KeyInput{Key::ShiftLeft, true, false, std::nullopt}));
    // Codes without a Key give no event at all, even with a valid keymap. For the largest code,
    // adding the X keycode offset of 8 in 32 bits would wrap round to 7.
    EXPECT_EQ(key_event(keymap.get(), KEY_KATAKANA, 0, true, false), std::nullopt);
    EXPECT_EQ(key_event(keymap.get(), 0, 0, true, false), std::nullopt);
    EXPECT_EQ(key_event(keymap.get(), 0xFFFFFFFFu, 0, true, false), std::nullopt);
    // Without a keymap the key is still known, with no character.
    EXPECT_EQ(key_event(nullptr, KEY_A, 0, true, false),
              (KeyInput{Key::KeyA, true, false, std::nullopt}));
    EXPECT_EQ(Keymap::from_names("no-such-layout"), nullptr);
    EXPECT_EQ(layout("us,ru")->layout_count(), 2u);
}

TEST(KeysymCharacter, DeadKeysAreTheirCombiningAccents) {
    // The same accents that the dead keys of the "de" and "fr" layouts give through key_event
    // above.
    EXPECT_EQ(keysym_character(0xFE52), U'\u0302');     // dead_circumflex
    EXPECT_EQ(keysym_character(0xFE51), U'\u0301');     // dead_acute
    EXPECT_EQ(keysym_character(0xFE6F), std::nullopt);  // dead_currency: no accent
    // An older keysym whose number differs from its code point, 0x6C1 against U+0430, so it needs
    // translating; EuroSign below has the same number in both.
    EXPECT_EQ(keysym_character(0x6C1), U'\u0430');      // Cyrillic_a
    EXPECT_EQ(keysym_character(0x20AC), U'\u20AC');     // EuroSign
    // Return corresponds to the control character 0x0D, which usable_character refuses as well.
    EXPECT_EQ(keysym_character(0xFF0D), std::nullopt);  // Return
    EXPECT_EQ(keysym_character(0xFE03), std::nullopt);  // ISO_Level3_Shift
}

}  // namespace
}  // namespace keyboard::linux_keys
