// Typing in the user's own layout: the key events the Linux keyboard layer
// makes from an XKB keymap and the X state of each key (keyboard::
// linux_keys), through the engine's key mapping, give the keysyms the host
// is sent.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

#include "keyboard/linux_keys.hpp"
#include "session/input.hpp"

namespace {

using namespace vnc_engine::session::input;
using keyboard::linux_keys::Keymap;
using keyboard::linux_keys::x_state;
using viewer_core::input::KeyInput;
using viewer_core::key::Key;

constexpr std::uint32_t kShift = keyboard::linux_keys::kShiftMask;
constexpr std::uint32_t kLock = keyboard::linux_keys::kLockMask;
constexpr std::uint32_t kControl = keyboard::linux_keys::kControlMask;
constexpr std::uint32_t kAlt = keyboard::linux_keys::kMod1Mask;
constexpr std::uint32_t kNumLock = keyboard::linux_keys::kMod2Mask;
constexpr std::uint32_t kAltGr = keyboard::linux_keys::kMod5Mask;

struct Sent {
    std::uint32_t keysym;
    bool down;
    bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << std::hex << "0x" << s.keysym << (s.down ? " down" : " up");
}

// One layout's keyboard in front of one connection's input state.
class Typist {
  public:
    explicit Typist(const std::string& layout, const std::string& options = {})
        : keymap_(Keymap::from_names(layout, {}, options)) {}
    bool ready() const { return keymap_ != nullptr; }

    // A key goes down or up under the X state of the event (the state the
    // key found).
    void key(std::uint32_t code, bool down, std::uint32_t mods = 0, std::uint32_t group = 0) {
        const auto event =
            keyboard::linux_keys::key_event(keymap_.get(), code, x_state(mods, group), down, false);
        if (!event) {
            // Only a Caps Lock release tells nothing.
            EXPECT_TRUE(code == KEY_CAPSLOCK && !down) << code;
            return;
        }
        ASSERT_TRUE(state_.serialize(*event, out_, false)) << code;
    }
    void tap(std::uint32_t code, std::uint32_t mods = 0, std::uint32_t group = 0) {
        key(code, true, mods, group);
        key(code, false, mods, group);
    }
    std::vector<Sent> sent() {
        std::vector<Sent> all;
        auto bytes = out_.readable();
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            EXPECT_EQ(bytes[i], 4) << "a key event";
            all.push_back({(std::uint32_t{bytes[i + 4]} << 24) | (bytes[i + 5] << 16) |
                               (bytes[i + 6] << 8) | bytes[i + 7],
                           bytes[i + 1] != 0});
        }
        EXPECT_TRUE(out_.consume(out_.len()).is_ok());
        return all;
    }
    InputState& state() { return state_; }

  private:
    std::shared_ptr<const Keymap> keymap_;
    InputState state_{std::nullopt, InputSettings{}};
    FixedIoBuffer out_{4096};
};

// The keysym of one key, pressed after an optional held key: by layout,
// keycode, modifiers and group.
TEST(Typing, KeysymsFollowTheLayoutTheLevelAndTheGroup) {
    struct Case {
        const char* layout;
        std::uint32_t held;  // a key held before (0: none), pressed with no state
        std::uint32_t code;
        std::uint32_t mods;
        std::uint32_t group;
        std::uint32_t keysym;
    };
    const Case cases[] = {
        {"us", 0, KEY_A, 0, 0, 0x61},
        {"us", KEY_LEFTSHIFT, KEY_A, kShift, 0, 0x41},  // Shift changes the character
        {"us", KEY_LEFTSHIFT, KEY_1, kShift, 0, 0x21},
        {"us", KEY_RIGHTSHIFT, KEY_LEFTBRACE, kShift, 0, 0x7B},
        {"us", 0, KEY_A, kLock, 0, 0x41},
        {"us", 0, KEY_KP1, kNumLock, 0, 0xFFB1},  // KP_1
        {"us", 0, KEY_KP1, 0, 0, 0xFF9C},         // KP_End
        {"us", 0, KEY_KP5, 0, 0, 0xFF9D},         // KP_Begin
        {"us", 0, KEY_KPDOT, 0, 0, 0xFF9F},       // KP_Delete
        {"us", 0, KEY_KPDOT, kNumLock, 0, 0xFFAE},
        {"us", 0, KEY_KPPLUS, 0, 0, 0xFFAB},
        {"us", 0, KEY_ENTER, 0, 0, 0xFF0D},
        {"us", 0, KEY_BACKSPACE, 0, 0, 0xFF08},
        {"us", 0, KEY_LEFT, 0, 0, 0xFF51},
        {"us", 0, KEY_RIGHTALT, 0, 0, 0xFFE9},  // Alt stays Alt
        {"us", KEY_LEFTCTRL, KEY_C, kControl, 0, 0x63},
        {"de", 0, KEY_Y, 0, 0, 0x7A},
        {"de", 0, KEY_RIGHTALT, 0, 0, 0xFE03},  // ISO_Level3_Shift
        {"de", KEY_RIGHTALT, KEY_Q, kAltGr, 0, 0x40},
        {"de", KEY_RIGHTALT, KEY_E, kAltGr, 0, 0x20AC},  // EuroSign
        {"de", KEY_LEFTALT, KEY_Q, kAlt, 0, 0x71},       // Alt asks for the US letter
        {"de", 0, KEY_SEMICOLON, 0, 0, 0xF6},
        {"de", 0, KEY_GRAVE, 0, 0, 0xFE52},         // dead_circumflex
        {"de", 0, KEY_KPDOT, kNumLock, 0, 0xFFAC},  // KP_Separator
        {"fr", 0, KEY_1, 0, 0, 0x26},
        {"fr", KEY_LEFTSHIFT, KEY_1, kShift, 0, 0x31},
        {"fr", 0, KEY_2, 0, 0, 0xE9},
        {"fr", 0, KEY_Q, 0, 0, 0x61},
        {"fr", 0, KEY_LEFTBRACE, 0, 0, 0xFE52},
        {"fr", KEY_RIGHTALT, KEY_0, kAltGr, 0, 0x40},
        {"ru", 0, KEY_F, 0, 0, 0x6C1},                           // Cyrillic_a
        {"ru", KEY_LEFTSHIFT, KEY_F, kShift, 0, 0x6E1},          // Cyrillic_A
        {"ru", 0, KEY_A, kLock, 0, 0x6E6},                       // Cyrillic_EF
        {"ru", KEY_LEFTSHIFT, KEY_A, kLock | kShift, 0, 0x6C6},  // Shift undoes the lock
        {"ru", 0, KEY_GRAVE, kLock, 0, 0x6B3},                   // Cyrillic_IO
        {"ru", KEY_LEFTCTRL, KEY_C, kControl, 0, 0x63},
        {"ru", KEY_LEFTALT, KEY_Q, kAlt, 0, 0x71},
        // The right Alt key is no AltGr here: the letter the layout falls
        // back to with it held.
        {"ru", 0, KEY_RIGHTALT, 0, 0, 0xFFE9},
        {"ru", KEY_RIGHTALT, KEY_Q, kAlt, 0, 0x6CA},  // Cyrillic_shorti
        {"us,ru", 0, KEY_F, 0, 0, 0x66},
        {"us,ru", 0, KEY_F, 0, 1, 0x6C1},
        {"us,ru", KEY_LEFTSHIFT, KEY_3, kShift, 1, 0x6B0},  // numerosign
    };
    for (const auto& c : cases) {
        Typist t(c.layout);
        ASSERT_TRUE(t.ready()) << c.layout << ": the system's XKB data did not compile";
        if (c.held != 0) t.key(c.held, true, 0, c.group);
        t.key(c.code, true, c.mods, c.group);
        const auto sent = t.sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), (Sent{c.keysym, true}))
            << c.layout << " code " << c.code << " mods " << c.mods << " group " << c.group;
    }
}

// Caps Lock goes to the host when it is pressed, as the lock it sets; a
// capital letter typed with it, or with Shift, is the letter alone.
TEST(Typing, CapsLockIsSentOnlyWhenPressed) {
    Typist t("us");
    ASSERT_TRUE(t.ready());
    t.key(KEY_CAPSLOCK, true, 0);       // turns the lock on
    t.key(KEY_CAPSLOCK, false, kLock);  // the release leaves it on
    t.tap(KEY_H, kLock);
    t.key(KEY_LEFTSHIFT, true, kLock);
    t.tap(KEY_H, kLock | kShift);
    t.key(KEY_LEFTSHIFT, false, kLock | kShift);
    t.key(KEY_CAPSLOCK, true, kLock);  // and off again, as the key comes up
    t.key(KEY_CAPSLOCK, false, kLock);
    t.tap(KEY_H, 0);
    const std::vector<Sent> expected = {
        {0xFFE5, true},  {0xFFE5, false},  // the lock toggled on the host
        {0x48, true},    {0x48, false},   {0xFFE1, true},  {0x68, true}, {0x68, false},
        {0xFFE1, false}, {0xFFE5, true},  {0xFFE5, false}, {0x68, true}, {0x68, false},
    };
    EXPECT_EQ(t.sent(), expected);
}

// A release carries the keysym its press carried, whatever changed while
// the key was held: the group, Shift, or the meaning of the right Alt key.
TEST(Typing, ReleasesKeepThePressKeysymAcrossChanges) {
    Typist t("us,de");
    ASSERT_TRUE(t.ready());
    // A letter held while the layout switches (us 'y', de 'z').
    t.key(KEY_Y, true, 0, 0);
    t.key(KEY_Y, false, 0, 1);
    // Shift let go before the letter.
    t.key(KEY_LEFTSHIFT, true, 0, 0);
    t.key(KEY_A, true, kShift, 0);
    t.key(KEY_LEFTSHIFT, false, kShift, 0);
    t.key(KEY_A, false, 0, 0);
    // AltGr pressed in German, released in US (where the key is Alt): it
    // goes up as what went down, and leaves no Alt behind that would turn
    // the next letter into a US one.
    t.key(KEY_RIGHTALT, true, 0, 1);
    t.key(KEY_RIGHTALT, false, kAltGr, 0);
    t.tap(KEY_SEMICOLON, 0, 1);
    const std::vector<Sent> expected = {
        {0x79, true},  {0x79, false},  {0xFFE1, true},  {0x41, true}, {0xFFE1, false},
        {0x41, false}, {0xFE03, true}, {0xFE03, false}, {0xF6, true}, {0xF6, false},
    };
    EXPECT_EQ(t.sent(), expected);
    EXPECT_EQ(t.state().pressed_count(), 0u);
}

// The group switch of the Alt+Shift toggle reaches the host as the switch
// the layout makes of the second key, with the first as it was pressed;
// and a Caps Lock key that switches the group sets no lock.
TEST(Typing, TheGroupSwitchIsSentAsTheLayoutMakesIt) {
    constexpr std::uint32_t kNextGroup = 0xFE08;  // ISO_Next_Group
    Typist t("us,ru", "grp:alt_shift_toggle");
    ASSERT_TRUE(t.ready());
    t.key(KEY_LEFTALT, true, 0, 0);
    t.key(KEY_LEFTSHIFT, true, kAlt, 0);
    t.key(KEY_LEFTSHIFT, false, kAlt | kShift, 1);
    t.key(KEY_LEFTALT, false, kAlt, 1);
    t.tap(KEY_F, 0, 1);
    // Shift first, then Alt: the Alt key is the switch.
    t.key(KEY_LEFTSHIFT, true, 0, 1);
    t.key(KEY_LEFTALT, true, kShift, 1);
    t.key(KEY_LEFTALT, false, kShift | kAlt, 0);
    t.key(KEY_LEFTSHIFT, false, kShift, 0);
    t.tap(KEY_F, 0, 0);
    const std::vector<Sent> expected = {
        {0xFFE9, true},      {kNextGroup, true}, {kNextGroup, false}, {0xFFE9, false},
        {0x6C1, true},       {0x6C1, false},     {0xFFE1, true},      {kNextGroup, true},
        {kNextGroup, false}, {0xFFE1, false},    {0x66, true},        {0x66, false},
    };
    EXPECT_EQ(t.sent(), expected);
    EXPECT_EQ(t.state().pressed_count(), 0u);

    Typist caps("us,ru", "grp:caps_toggle");
    ASSERT_TRUE(caps.ready());
    caps.tap(KEY_CAPSLOCK, 0, 0);
    caps.tap(KEY_F, 0, 1);
    const std::vector<Sent> switched = {
        {kNextGroup, true}, {kNextGroup, false}, {0x6C1, true}, {0x6C1, false}};
    EXPECT_EQ(caps.sent(), switched);
}

// A dead key and the letter after it reach the host as the dead keysym and
// the letter, for the host to compose.
TEST(Typing, DeadKeyThenLetter) {
    Typist t("fr");
    ASSERT_TRUE(t.ready());
    t.tap(KEY_LEFTBRACE);
    t.tap(KEY_E);
    const std::vector<Sent> expected = {
        {0xFE52, true}, {0xFE52, false}, {0x65, true}, {0x65, false}};
    EXPECT_EQ(t.sent(), expected);
}

}  // namespace
