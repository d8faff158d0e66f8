// Input encoding: keys through the modifier map and the keyboard modes,
// typed characters, pointer, buttons and wheels, and the releases.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/input.hpp"
#include "keys.hpp"
#include "outbound/records.hpp"

namespace {

using rdp_engine::KeyboardMode;
using rdp_engine::input::InputState;
using session_core::buffer::FixedIoBuffer;
using viewer_core::key::Key;
namespace vi = viewer_core::input;
namespace rec = rdp_engine::outbound::record;
using rdp_engine::outbound::Record;

// The input flags of a host that accepts everything tested here. Tests that pass 0x0001 alone get
// a host without Unicode input, X buttons and horizontal wheel.
constexpr std::uint16_t kAll = 0x0001 | 0x0004 | 0x0008 | 0x0010 | 0x0100;

// A readable form of what was encoded, one entry per record.
std::vector<std::string> drain(FixedIoBuffer& out) {
    // Empties the buffer as it reads, so the next call sees only what was encoded since. Each
    // record must be consumed by its own size, or the loop would read the same one forever.
    std::vector<std::string> seen;
    while (auto r = rdp_engine::outbound::read_record(out.readable())) {
        char text[64];
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, rec::Key>) {
                    // An extended key gets the prefix "E" and one with the other prefix "E1", so
                    // the right Control key reads "E 1D down".
                    std::snprintf(text, sizeof text, "%s%s%02X %s", v.extended ? "E " : "",
                                  v.extended1 ? "E1 " : "", v.code, v.release ? "up" : "down");
                } else if constexpr (std::is_same_v<T, rec::Unicode>) {
                    std::snprintf(text, sizeof text, "U+%04X %s", v.unit,
                                  v.release ? "up" : "down");
                } else if constexpr (std::is_same_v<T, rec::Pointer>) {
                    // Flags are in hexadecimal and coordinates in decimal: "ptr 0800 5,6" is a
                    // move to 5, 6.
                    std::snprintf(text, sizeof text, "ptr %04X %u,%u", v.flags, v.x, v.y);
                } else if constexpr (std::is_same_v<T, rec::ExtendedPointer>) {
                    std::snprintf(text, sizeof text, "xptr %04X %u,%u", v.flags, v.x, v.y);
                } else {
                    // A record of another kind still leaves a line, so an unexpected one makes the
                    // comparison fail instead of passing unseen.
                    std::snprintf(text, sizeof text, "other");
                }
            },
            r->record);
        seen.emplace_back(text);
        (void)out.consume(r->size);
    }
    return seen;
}

using Lines = std::vector<std::string>;

// The character is what the local keyboard layout produced, if anything. Repeat marks a press that
// the held key generated by itself.
vi::InputEvent down(Key key, std::optional<char32_t> c = std::nullopt, bool repeat = false) {
    return vi::KeyInput{key, true, repeat, c};
}
// A release carries no character. InputState has to remember what the press sent in order to
// release the same thing.
vi::InputEvent up(Key key) {
    return vi::KeyInput{key, false, false, std::nullopt};
}

// One InputState with its output buffer. The state lives across calls of run, so held keys,
// pressed buttons, the pointer position and wheel remainders carry over from one call to the next.
// In the modifier map entry 0 is for Meta and entry 1 for Alt, and the values use the same
// numbering with 2 for Control: {2, 1, 2} sends Meta as Control, and {0, 1, 2} changes nothing.
struct Harness {
    explicit Harness(std::uint16_t flags = kAll, KeyboardMode mode = KeyboardMode::Remote,
                     std::array<std::uint8_t, 3> map = {0, 1, 2})
        : input(flags, mode, map) {}
    Lines run(std::initializer_list<vi::InputEvent> events) {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The last argument is the view-only switch, off here.
        for (const auto& e : events) EXPECT_TRUE(input.serialize(e, out, false));
        return drain(out);
    }
    InputState input;
    FixedIoBuffer out{4096};
};

TEST(KeyScanCodes, TheTableBySample) {
    struct Case {
        Key key;
        std::optional<rdp_engine::keys::ScanCode> code;
    };
    // The flag beside each code tells whether the key is extended. Help and Insert share one code.
    // Fn and Pause have none: Fn is never sent, and Pause goes out as a sequence of its own, as
    // the next test shows.
    const Case cases[] = {
        {Key::Backquote, {{0x29, false}}},  {Key::Digit0, {{0x0B, false}}},
        {Key::Digit1, {{0x02, false}}},     {Key::KeyA, {{0x1E, false}}},
        {Key::KeyZ, {{0x2C, false}}},       {Key::AltRight, {{0x38, true}}},
        {Key::MetaLeft, {{0x5B, true}}},    {Key::Help, {{0x52, true}}},
        {Key::Insert, {{0x52, true}}},      {Key::NumpadClear, {{0x45, false}}},
        {Key::NumpadEnter, {{0x1C, true}}}, {Key::Lang1, {{0xF2, false}}},
        {Key::F12, {{0x58, false}}},        {Key::F24, {{0x76, false}}},
        {Key::PrintScreen, {{0x37, true}}}, {Key::MediaTrackPrevious, {{0x10, true}}},
        {Key::WakeUp, {{0x63, true}}},      {Key::Fn, std::nullopt},
        {Key::Pause, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rdp_engine::keys::key_scancode(c.key), c.code) << viewer_core::key::name(c.key);
}

TEST(InputKeys, RepeatsLostReleasesAndModifierMap) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 3> map;
        std::vector<vi::InputEvent> events;
        Lines sent;
    };
    // A second press that is not marked as a repeat means the release in between was lost, so it
    // is made up first; a marked repeat adds only another press. With the map {0, 0, 2} the Alt
    // key goes out as Meta, "E 5B". The three Caps Lock events give two complete presses, so the
    // key never stays down on the host.
    const Case cases[] = {
        {"auto-repeat presses again and releases once",
         {0, 1, 2},
         {down(Key::KeyA, U'a'), down(Key::KeyA, U'a', true), down(Key::KeyA, U'a', true),
          up(Key::KeyA)},
         {"1E down", "1E down", "1E down", "1E up"}},
        {"a lost release is sent before the second press",
         {0, 1, 2},
         {down(Key::KeyA), down(Key::KeyA)},
         {"1E down", "1E up", "1E down"}},
        {"a release of a key never pressed sends nothing", {0, 1, 2}, {up(Key::KeyB)}, {}},
        {"Command as Control",
         {2, 1, 2},
         {down(Key::MetaLeft), up(Key::MetaLeft), down(Key::MetaRight), up(Key::MetaRight)},
         {"1D down", "1D up", "E 1D down", "E 1D up"}},
        {"Option as Meta",
         {0, 0, 2},
         {down(Key::AltLeft), up(Key::AltLeft)},
         {"E 5B down", "E 5B up"}},
        {"Pause has its own sequence and holds nothing",
         {0, 1, 2},
         {down(Key::Pause), up(Key::Pause)},
         {"E1 1D down", "45 down", "E1 1D up", "45 up"}},
        {"Fn sends nothing", {0, 1, 2}, {down(Key::Fn), up(Key::Fn)}, {}},
        {"Caps Lock follows the lock's state",
         {0, 1, 2},
         {down(Key::CapsLock), up(Key::CapsLock), up(Key::CapsLock)},
         {"3A down", "3A up", "3A down", "3A up"}},
    };
    for (const auto& c : cases) {
        // A new state for each case, so that a key left down by one cannot affect the next.
        Harness h(kAll, KeyboardMode::Remote, c.map);
        for (const auto& e : c.events) ASSERT_TRUE(h.input.serialize(e, h.out, false)) << c.name;
        // The output is read once after the last event, so the expected lines cover the whole case
        // and also fix the order across events.
        EXPECT_EQ(drain(h.out), c.sent) << c.name;
    }
}

TEST(InputKeys, LocalModeSendsCharactersAsUnicodeUnlessACommandKeyIsHeld) {
    // Option-E then E on a Mac: a dead key, then the composed character.
    Harness h(kAll, KeyboardMode::Local);
    // While Option is held the letter goes out as a scan code, even in Local mode and without a
    // character.
    EXPECT_EQ(h.run({down(Key::AltLeft), down(Key::KeyE), up(Key::KeyE), up(Key::AltLeft)}),
              (Lines{"38 down", "12 down", "12 up", "38 up"}));
    // The first press has neither a character nor a modifier and sends nothing, and neither does
    // its release. The second sends its character, and the release repeats that character although
    // the event no longer carries it.
    EXPECT_EQ(h.run({down(Key::KeyE), up(Key::KeyE), down(Key::KeyE, U'\u00E9'), up(Key::KeyE)}),
              (Lines{"U+00E9 down", "U+00E9 up"}));
    // With Control held letters are scan codes.
    EXPECT_EQ(
        h.run({down(Key::ControlLeft), down(Key::KeyC, U'c'), up(Key::KeyC), up(Key::ControlLeft)}),
        (Lines{"1D down", "2E down", "2E up", "1D up"}));
    // Characters outside the plane take two code units; non-printable ones
    // (Enter's carriage return, the function-key range) are scan codes.
    EXPECT_EQ(h.run({down(Key::KeyQ, U'\U0001F600'), up(Key::KeyQ)}),
              (Lines{"U+D83D down", "U+DE00 down", "U+D83D up", "U+DE00 up"}));
    // The pair above comes from 0x1F600 - 0x10000 = 0xF600: the upper ten bits, 0x3D, give 0xD83D
    // and the lower ten, 0x200, give 0xDE00. Here both keys do carry a character, but it is not a
    // printable one, so the key's position is sent.
    EXPECT_EQ(
        h.run({down(Key::Enter, U'\r'), up(Key::Enter), down(Key::F1, U'\uF704'), up(Key::F1)}),
        (Lines{"1C down", "1C up", "3B down", "3B up"}));

    // A host without Unicode input gets scan codes.
    Harness plain(0x0001, KeyboardMode::Local);
    // The accented letter is lost on such a host: the position of KeyE is all that is sent.
    EXPECT_EQ(plain.run({down(Key::KeyE, U'\u00E9'), up(Key::KeyE)}), (Lines{"12 down", "12 up"}));
}

TEST(InputText, TypedCharacters) {
    struct Case {
        const char* name;
        KeyboardMode mode;
        std::uint16_t flags;
        std::vector<vi::InputEvent> events;
        Lines sent;
    };
    // Text has no key events of its own, so each character becomes a complete press and release on
    // the US layout. Shift (2A) is wrapped around a character that needs it, such as '~' or '?',
    // unless a Shift key is already held; a held one is left down. In Remote mode the euro sign
    // has no key there: nothing is sent, yet serialize still succeeds.
    const Case cases[] = {
        {"capital without Shift held",
         KeyboardMode::Remote,
         kAll,
         {vi::Text{U'A'}},
         {"2A down", "1E down", "1E up", "2A up"}},
        {"capital with Shift held",
         KeyboardMode::Remote,
         kAll,
         {down(Key::ShiftRight), vi::Text{U'A'}},
         {"36 down", "1E down", "1E up"}},
        {"small letter, digit, space, symbols",
         KeyboardMode::Remote,
         kAll,
         {vi::Text{U'a'}, vi::Text{U'0'}, vi::Text{U' '}, vi::Text{U'\\'}, vi::Text{U'~'}},
         {"1E down", "1E up", "0B down", "0B up", "39 down", "39 up", "2B down", "2B up", "2A down",
          "29 down", "29 up", "2A up"}},
        {"outside the US layout", KeyboardMode::Remote, kAll, {vi::Text{U'\u20AC'}}, {}},
        {"Unicode in Local mode",
         KeyboardMode::Local,
         kAll,
         {vi::Text{U'\u20AC'}},
         {"U+20AC down", "U+20AC up"}},
        {"Local mode, host without Unicode",
         KeyboardMode::Local,
         0x0001,
         {vi::Text{U'?'}},
         {"2A down", "35 down", "35 up", "2A up"}},
    };
    for (const auto& c : cases) {
        Harness h(c.flags, c.mode);
        for (const auto& e : c.events) ASSERT_TRUE(h.input.serialize(e, h.out, false)) << c.name;
        EXPECT_EQ(drain(h.out), c.sent) << c.name;
    }
}

TEST(InputPointer, PositionsButtonsAndWheels) {
    // One state serves all the steps. The first motion, -5 and 70000.4, is clamped to 0, 65535;
    // the second rounds to the same point and is dropped. 10.5 rounds up to 11, and a coordinate
    // that is not a number becomes 0.
    Harness h;
    // Coordinates are rounded and kept on the wire's range; an unchanged
    // position is not sent again.
    EXPECT_EQ(h.run({vi::Motion{-5.0, 70000.4, 0}, vi::Motion{-4.9, 65535.2, 0},
                     vi::Motion{10.5, 2.49, 0}, vi::Motion{std::nan(""), 1, 0}}),
              (Lines{"ptr 0800 0,65535", "ptr 0800 11,2", "ptr 0800 0,1"}));
    // Buttons in the event's mask order (left, middle, right) map to the
    // wire's; X buttons go as extended pointer events.
    EXPECT_EQ(
        h.run({vi::Button{5, 6, 0, 0, 0x01, true}, vi::Button{5, 6, 1, 1, 0x05, true},
               vi::Button{5, 6, 2, 2, 0x07, true}, vi::Button{5, 6, 3, 3, 0x0F, true},
               vi::Button{7, 8, 0, 0, 0x00, false}}),
        (Lines{"ptr 0800 5,6", "ptr 9000 5,6", "ptr A000 5,6", "ptr C000 5,6", "xptr 8001 5,6",
               "ptr 0800 7,8", "ptr 1000 7,8", "ptr 2000 7,8", "ptr 4000 7,8", "xptr 0001 7,8"}));

    // Without the host's X-button flag those buttons send nothing.
    Harness no_x(0x0001);
    // Presses and releases follow from the change in the button mask, not from the event's button
    // number: above, a single event with mask 0x00 releases four buttons. The move goes out before
    // the buttons, which is why the position is still sent here although the button is not.
    EXPECT_EQ(no_x.run({vi::Button{1, 1, 3, 3, 0x08, true}}), (Lines{"ptr 0800 1,1"}));
}

// Only the deltas are set; whether the device is precise stays at its default, which makes the
// deltas count as notches.
vi::Scroll wheel(double x, double y) {
    vi::Scroll s;
    s.delta_x = x;
    s.delta_y = y;
    return s;
}

TEST(InputPointer, WheelNotchesAreWholeClicks) {
    Harness h;
    // Wheel records carry the last pointer position, so it is set first and its own record is
    // thrown away.
    ASSERT_TRUE(h.input.motion(3, 4, h.out));
    (void)drain(h.out);
    // A fraction waits until it makes a whole click.
    EXPECT_EQ(h.run({wheel(0, 0.3)}), Lines{});
    // 0.3 + 0.8 = 1.1 makes one click. Its rotation is the low part of the flags, 0x78 = 120;
    // downwards it is -120, which in nine bits is 0x188.
    EXPECT_EQ(h.run({wheel(0, 0.8)}), (Lines{"ptr 0278 3,4"}));
    // Down: a negative rotation.
    EXPECT_EQ(h.run({wheel(0, -1.1)}), (Lines{"ptr 0388 3,4"}));
    // Twenty notches at once: sixteen clicks, a click's worth kept.
    EXPECT_EQ(h.run({wheel(0, 20)}).size(), 16u);
    // A delta of zero still sends the click that was kept. Twenty notches less sixteen leave four,
    // of which one is kept and three are dropped, so the next call finds nothing.
    EXPECT_EQ(h.run({wheel(0, 0)}), (Lines{"ptr 0278 3,4"}));
    EXPECT_EQ(h.run({wheel(0, 0)}), Lines{});
    // Horizontal: a positive delta scrolls left, a negative rotation.
    EXPECT_EQ(h.run({wheel(1, 0), wheel(-1, 0)}), (Lines{"ptr 0588 3,4", "ptr 0478 3,4"}));
    // Infinite deltas are ignored.
    EXPECT_EQ(h.run({wheel(0, std::numeric_limits<double>::infinity())}), Lines{});

    // A precise device's points are not notches: its line deltas are.
    vi::Scroll precise = wheel(0, 40);
    // Counted as notches, the 40 points would give a burst of clicks; the one line gives exactly
    // one.
    precise.precise = true;
    precise.line_y = 1;
    EXPECT_EQ(h.run({precise}), (Lines{"ptr 0278 3,4"}));

    Harness no_hwheel(0x0001);
    // Without the host's flag for it, horizontal scrolling is dropped and not turned into vertical
    // clicks.
    EXPECT_EQ(no_hwheel.run({wheel(3, 0)}), Lines{});
}

TEST(InputRelease, ReleaseAllAndViewOnly) {
    Harness h(kAll, KeyboardMode::Remote);
    EXPECT_EQ(
        h.run({down(Key::ShiftLeft), down(Key::KeyA), vi::Button{9, 9, 0, 0, 0x01, true}}).size(),
        4u);
    // releases_something only asks. The key and the button are still held afterwards, as the
    // release below shows.
    EXPECT_TRUE(h.input.releases_something(vi::ReleaseAll{}));
    EXPECT_TRUE(h.input.releases_something(up(Key::KeyA)));
    EXPECT_FALSE(h.input.releases_something(up(Key::KeyB)));
    // The letter goes up before Shift, so the host does not see it held without its modifier. The
    // button is released at the last known position.
    EXPECT_EQ(h.run({vi::ReleaseAll{}}), (Lines{"1E up", "2A up", "ptr 1000 9,9"}));
    EXPECT_FALSE(h.input.releases_something(vi::ReleaseAll{}));
    // The first release cleared everything held, so a second one has nothing to send.
    EXPECT_EQ(h.run({vi::ReleaseAll{}}), Lines{});

    // View only, or a reactivation under way: nothing is sent.
    ASSERT_TRUE(h.input.serialize(down(Key::KeyA), h.out, true));
    // The press above was stopped by the view-only argument; from here the state itself blocks the
    // input. In both cases serialize reports success, so a caller cannot take a blocked event for
    // an error.
    h.input.set_reactivating(true);
    ASSERT_TRUE(h.input.serialize(down(Key::KeyA), h.out, false));
    EXPECT_EQ(drain(h.out), Lines{});
}

TEST(InputBuffer, AFullBufferIsTheBuffersError) {
    InputState input(kAll, KeyboardMode::Remote, {0, 1, 2});
    // Four bytes hold the first key record but not a second one, and nothing is drained in
    // between.
    FixedIoBuffer out(4);
    ASSERT_TRUE(input.serialize(down(Key::KeyA), out, false));
    auto failed = input.serialize(down(Key::KeyB), out, false);
    ASSERT_FALSE(failed);
    // A full buffer has an error kind of its own, so a caller can tell it from other failures.
    EXPECT_EQ(failed.error().kind, session_core::error::SessionErrorKind::InputBackpressure);
}

}  // namespace
