// Input serialisation: key mapping, wheel and precise scrolling, buttons,
// geometry, encrypted events.

#include <gtest/gtest.h>

#include <cmath>

#include "session/input.hpp"
#include "session/keys.hpp"

namespace {

using namespace vnc_engine::session::input;
using namespace viewer_core::input;
using viewer_core::key::Key;
using Clock = std::chrono::steady_clock;

// One decoded client message. A key message (type 4) fills down and keysym, a pointer message
// (type 5) fills mask, x and y; the fields of the other kind keep their zeros.
struct Msg {
    std::uint8_t type = 0;
    bool down = false;
    std::uint32_t keysym = 0;
    std::uint8_t mask = 0;
    std::uint16_t x = 0, y = 0;
};

// Walks the buffer from front to back by the fixed length of each message, 8 bytes for type 4 and
// 6 for type 5. It reads without consuming, so a test can parse the same buffer again or compare
// its length afterwards.
std::vector<Msg> parse(const FixedIoBuffer& buffer) {
    std::vector<Msg> out;
    auto b = buffer.readable();
    std::size_t i = 0;
    while (i < b.size()) {
        Msg m;
        m.type = b[i];
        if (m.type == 4) {
            m.down = b[i + 1] != 0;
            // Bytes 2 and 3 are padding. The top byte is widened to unsigned before the shift
            // because an int would overflow from 0x80 on. Bytes 01 00 20 AC give 0x010020AC.
            m.keysym =
                (std::uint32_t{b[i + 4]} << 24) | (b[i + 5] << 16) | (b[i + 6] << 8) | b[i + 7];
            i += 8;
        } else if (m.type == 5) {
            m.mask = b[i + 1];
            // Coordinates are big-endian: 0x0B 0x3F gives 11 * 256 + 63 = 2879.
            m.x = static_cast<std::uint16_t>((b[i + 2] << 8) | b[i + 3]);
            m.y = static_cast<std::uint16_t>((b[i + 4] << 8) | b[i + 5]);
            i += 6;
        } else {
            // The length of an unknown type is unknown too, so the next message cannot be found.
            // The walk stops and answers what it has read so far.
            ADD_FAILURE() << "unexpected message type " << int(m.type);
            break;
        }
        out.push_back(m);
    }
    return out;
}

// State without a cipher, so the messages come out in the clear and parse() can read them. The
// roles {0, 1, 2} leave each modifier as it is; a test that remaps them passes another order.
InputState plain(bool apple = false) {
    return InputState(std::nullopt, InputSettings{apple, false, {0, 1, 2}});
}

KeyInput key(Key k, bool down, std::optional<char32_t> ch = std::nullopt) {
    return KeyInput{k, down, false, ch};
}

// Holds one modifier, then presses C with ç as the character its layout typed. 0x63 is the c of
// the US layout, 0xE7 the typed ç, so the expected value tells which of the two the modifier
// selects.
TEST(InputKeys, RemappedModifierSelectsUsLayoutShiftDoesNot) {
    struct Case {
        Key modifier;
        bool apple;
        std::uint32_t expected;
    };
    // The right Alt key leaves an X host the typed character: on a layout
    // where it is no AltGr, that is what the layout gives with it held.
    for (auto c : {Case{Key::MetaLeft, false, 0x63}, Case{Key::AltLeft, false, 0x63},
                   Case{Key::AltRight, false, 0xE7}, Case{Key::AltRight, true, 0x63},
                   Case{Key::ControlLeft, false, 0x63}, Case{Key::ShiftLeft, false, 0xE7}}) {
        // The modifier is never released, so each case needs a state of its own or it would
        // inherit the modifiers held before it.
        auto s = plain(c.apple);
        FixedIoBuffer out(1024);
        ASSERT_TRUE(s.serialize(key(c.modifier, true), out, false));
        ASSERT_TRUE(s.serialize(key(Key::KeyC, true, U'\u00E7'), out, false));
        auto msgs = parse(out);
        // msgs[0] is the press of the modifier, msgs[1] the press of C.
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[1].keysym, c.expected)
            << viewer_core::key::name(c.modifier) << (c.apple ? " apple" : "");
    }
}

// A character becomes the keysym the X11 keysyms have for it, for any host
// but an Apple one; a character without one, and every character beyond
// Latin-1 for an Apple host, is a Unicode keysym. Text and keys alike.
TEST(InputKeys, CharactersAsKeysymsByHostKind) {
    struct Case {
        char32_t character;
        bool apple;
        std::uint32_t keysym;
    };
    // A Unicode keysym is 0x01000000 plus the code point: U+20BD gives 0x010020BD and U+1F600
    // gives 0x0101F600. EuroSign is an X11 keysym that happens to equal its code point, so only
    // the Apple row for it has the added high byte.
    const Case cases[] = {
        {U'a', false, 0x61},
        {U'\u00E9', false, 0xE9},
        {U'\u00E9', true, 0xE9},
        {U'\u0439', false, 0x6CA},       // Cyrillic_shorti
        {U'\u0419', false, 0x6EA},       // Cyrillic_SHORTI
        {U'\u20AC', false, 0x20AC},      // EuroSign
        {U'\u0142', false, 0x1B3},       // lstroke
        {U'\u2116', false, 0x6B0},       // numerosign
        {U'\u20BD', false, 0x010020BD},  // the rouble sign has no keysym of its own
        {U'\U0001F600', false, 0x0101F600},
        {U'\u0439', true, 0x01000439},
        {U'\u20AC', true, 0x010020AC},
    };
    for (const auto& c : cases) {
        auto s = plain(c.apple);
        FixedIoBuffer out(1024);
        ASSERT_TRUE(s.serialize(Text{c.character}, out, false));
        ASSERT_TRUE(s.serialize(key(Key::KeyQ, true, c.character), out, false));
        auto msgs = parse(out);
        // Text is a press and a release, the key event a press alone: three messages, all with the
        // same keysym.
        ASSERT_EQ(msgs.size(), 3u);
        for (const auto& m : msgs)
            EXPECT_EQ(m.keysym, c.keysym)
                << std::hex << "U+" << std::uint32_t{c.character} << (c.apple ? " apple" : "");
    }
}

// The release of Q arrives with another character than its press, as when Shift changes in
// between. It must send the keysym that was pressed, or the host would keep q held down.
TEST(InputKeys, ReleaseUsesRecordedKeysymAndRoleRemaps) {
    InputState s(std::nullopt, InputSettings{false, false, {2, 1, 0}});  // Command acts as Control
    FixedIoBuffer out(1024);
    ASSERT_TRUE(s.serialize(key(Key::KeyQ, true, U'q'), out, false));
    ASSERT_TRUE(s.serialize(key(Key::KeyQ, false, U'Q'), out, false));
    ASSERT_TRUE(s.serialize(key(Key::MetaLeft, true), out, false));
    ASSERT_TRUE(s.serialize(key(Key::MetaLeft, false), out, false));
    auto msgs = parse(out);
    ASSERT_EQ(msgs.size(), 4u);
    // 0x71 is q; the Q given with the release would be 0x51.
    EXPECT_EQ(msgs[1].keysym, 0x71u);
    EXPECT_FALSE(msgs[1].down);
    EXPECT_EQ(msgs[2].keysym, 0xFFE3u);  // Control_L
    EXPECT_EQ(msgs[3].keysym, 0xFFE3u);
    // Each release removed the entry its press had made, the remapped modifier's too.
    EXPECT_EQ(s.pressed_count(), 0u);
}

// The same four events, down twice and up twice, give an Apple host one down and one up, so the
// key follows the lock state. Other hosts get two complete press and release pairs, one toggle for
// each change.
TEST(InputKeys, CapsLockToggleAndAppleState) {
    for (bool apple : {false, true}) {
        auto s = plain(apple);
        FixedIoBuffer out(1024);
        for (bool d : {true, true, false, false})
            ASSERT_TRUE(s.serialize(key(Key::CapsLock, d), out, false));
        auto msgs = parse(out);
        if (apple) {
            ASSERT_EQ(msgs.size(), 2u);
            EXPECT_TRUE(msgs[0].down);
            EXPECT_FALSE(msgs[1].down);
        } else {
            ASSERT_EQ(msgs.size(), 4u);
            for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(msgs[i].down, i % 2 == 0);
        }
        for (auto& m : msgs) EXPECT_EQ(m.keysym, 0xFFE5u);
    }
}

// Text leaves nothing pressed, so 64 characters of it take no room in the table. The 64 presses
// after it use one physical key with different characters, and each counts as an entry of its own.
TEST(InputKeys, SixtyFifthKeyFailsAndNothingIsSent) {
    auto s = plain();
    FixedIoBuffer out(4096);
    for (char32_t c = 0x100; c < 0x100 + 64; ++c) ASSERT_TRUE(s.serialize(Text{c}, out, false));
    for (char32_t c = 0; c < 64; ++c)
        ASSERT_TRUE(s.serialize(key(Key::KeyA, true, 0x200 + c), out, false));
    EXPECT_EQ(s.pressed_count(), 64u);
    // A refused press must leave the buffer as it was: a press the host saw but the table does not
    // hold could not be released later.
    const auto before = out.len();
    auto r = s.serialize(key(Key::KeyB, true, U'b'), out, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "too many simultaneously pressed keys");
    EXPECT_EQ(out.len(), before);
}

// In the pointer mask 0x04 is the right button and 0x02 the middle one. The coordinates are not
// touched by the swap.
TEST(InputPointer, AppleSwapsRightAndMiddle) {
    for (bool apple : {false, true}) {
        auto s = plain(apple);
        FixedIoBuffer out(64);
        ASSERT_TRUE(s.serialize(Button{10, 20, 1, 1, 0x04, true}, out, false));
        auto msgs = parse(out);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].mask, apple ? 0x02 : 0x04);
        EXPECT_EQ(msgs[0].x, 10);
    }
}

// Maps a 1440x900 view onto a 2880x1800 framebuffer so that the last point lands on the last
// pixel. The values fit a scale of 2879 / 1439: 720 becomes 1440.5003 and rounds to 1441, where
// plain doubling would give 1440. Negative and NaN positions become 0; converting NaN to an
// integer directly would be undefined.
TEST(InputPointer, GeometryMapping) {
    auto s = plain();
    s.set_geometry(DisplayGeometry{2880, 1800, 1440, 900});
    struct Case {
        double x, y;
        std::uint16_t ex, ey;
    };
    for (auto c : {Case{1439, 899, 2879, 1799}, Case{720, 450, 1441, 901}, Case{0, 0, 0, 0},
                   Case{-5, NAN, 0, 0}}) {
        FixedIoBuffer out(64);
        ASSERT_TRUE(s.serialize(Motion{c.x, c.y, 0}, out, false));
        auto msgs = parse(out);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].x, c.ex);
        EXPECT_EQ(msgs[0].y, c.ey);
    }
    // Halves round up, and a value beyond 16 bits stops at 65535 instead of wrapping round.
    EXPECT_EQ(wire_coordinate(2.5), 3);
    EXPECT_EQ(wire_coordinate(1e9), 65535);
}

// A wheel click is a button press and its release, so two messages make one click. It holds only
// for a buffer with nothing but scroll output in it.
std::size_t clicks(const FixedIoBuffer& out) {
    return parse(out).size() / 2;
}

TEST(InputScroll, WheelCarriesAtMostSixteenClicksPerEvent) {
    auto s = plain();
    // One state serves all four events because the carry lives in it: 40 lines go out as 16, 16
    // and 8 clicks, the later ones on events that add nothing themselves, and then none are left.
    for (auto [lines, expected] : {std::pair{40.0, 16u}, {0.0, 16u}, {0.0, 8u}, {0.0, 0u}}) {
        FixedIoBuffer out(4096);
        Scroll sc;
        sc.delta_y = lines;
        ASSERT_TRUE(s.serialize(sc, out, false));
        EXPECT_EQ(clicks(out), expected);
    }
    std::size_t total = 0;
    // Fractions add up across events: 0.4, 0.8, then 1.2, which gives the one click on the third
    // event.
    for (int i = 0; i < 3; ++i) {
        FixedIoBuffer out(4096);
        Scroll sc;
        sc.delta_y = 0.4;
        ASSERT_TRUE(s.serialize(sc, out, false));
        total += clicks(out);
        EXPECT_EQ(clicks(out), i == 2 ? 1u : 0u);
    }
    EXPECT_EQ(total, 1u);
}

// With a precise device the clicks come from line_y, not from the points in delta_y: 2.7 lines
// give two clicks and leave 0.7.
TEST(InputScroll, PreciseDeviceUsesLinesBoundsRemainderAndResetsOnReversal) {
    auto s = plain();
    FixedIoBuffer out(4096);
    Scroll swipe;
    swipe.precise = true;
    swipe.delta_y = 480;  // points
    swipe.line_y = 2.7;
    ASSERT_TRUE(s.serialize(swipe, out, false));
    auto msgs = parse(out);
    ASSERT_EQ(msgs.size(), 4u);  // two clicks of button 4
    EXPECT_EQ(msgs[0].mask, 0x08);
    EXPECT_NEAR(s.scroll_remainder().second, 0.7, 1e-9);

    // A huge burst never leaves whole clicks behind.
    swipe.line_y = 100;
    FixedIoBuffer burst(8192);
    ASSERT_TRUE(s.serialize(swipe, burst, false));
    // The clicks above sixteen are dropped here, not carried to later events as the wheel's are;
    // only a fraction below one line stays.
    EXPECT_EQ(clicks(burst), 16u);
    EXPECT_LT(std::abs(s.scroll_remainder().second), 1.0);

    // Reversing throws the old direction's remainder away.
    Scroll back;
    back.precise = true;
    back.delta_y = -30;
    back.line_y = -0.5;
    FixedIoBuffer rev(64);
    ASSERT_TRUE(s.serialize(back, rev, false));
    EXPECT_EQ(clicks(rev), 0u);
    // Exactly the new movement is left. A kept fraction of 0.7 would have made it 0.2.
    EXPECT_NEAR(s.scroll_remainder().second, -0.5, 1e-9);
}

// View-only is no error: the call succeeds and the buffer stays empty, for keys and pointer alike.
TEST(InputState, ViewOnlyWritesNothing) {
    auto s = plain();
    FixedIoBuffer out(64);
    ASSERT_TRUE(s.serialize(key(Key::KeyA, true, U'a'), out, true));
    ASSERT_TRUE(s.serialize(Motion{1, 2, 1}, out, true));
    EXPECT_TRUE(out.empty());
}

// Keys are released in the order they were pressed, followed by one pointer message with an empty
// mask. The releases go to a buffer of their own, so the presses are not counted among them.
TEST(InputState, ReleaseAllSendsEveryKeyAndOneButtonUp) {
    auto s = plain();
    FixedIoBuffer out(1024);
    ASSERT_TRUE(s.serialize(key(Key::KeyA, true, U'a'), out, false));
    ASSERT_TRUE(s.serialize(key(Key::KeyB, true, U'b'), out, false));
    ASSERT_TRUE(s.serialize(key(Key::Enter, true), out, false));
    ASSERT_TRUE(s.serialize(Button{3, 4, 0, 0, 0x01, true}, out, false));
    FixedIoBuffer rel(1024);
    ASSERT_TRUE(s.serialize(ReleaseAll{}, rel, false));
    auto msgs = parse(rel);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].keysym, 0x61u);
    EXPECT_EQ(msgs[1].keysym, 0x62u);
    EXPECT_EQ(msgs[2].keysym, 0xFF0Du);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(msgs[i].down);
    EXPECT_EQ(msgs[3].type, 5);
    EXPECT_EQ(msgs[3].mask, 0);
}

// Each encrypted event carries the microseconds since the one before it. The clock reads `now` by
// reference, so moving that variable sets the deltas exactly.
TEST(InputEncrypted, MicrosecondDeltas) {
    std::array<std::uint8_t, 16> k{};
    for (std::size_t i = 0; i < 16; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    vnc_engine::auth::AppleInputCipher cipher(k);
    auto now = Clock::time_point{} + std::chrono::hours(1);
    InputState s(cipher, InputSettings{true, false, {0, 1, 2}}, [&] { return now; });
    FixedIoBuffer out(1024);
    ASSERT_TRUE(s.serialize(key(Key::KeyA, true, U'a'), out, false));
    now += std::chrono::seconds(2);
    ASSERT_TRUE(s.serialize(Motion{5, 6, 0}, out, false));
    now += std::chrono::minutes(72);
    ASSERT_TRUE(s.serialize(key(Key::KeyA, false, U'a'), out, false));
    auto b = out.readable();
    // Three records of 18 bytes: a length byte of 16, a flag byte and one encrypted block of 16
    // bytes.
    ASSERT_EQ(b.size(), 54u);
    std::vector<std::uint32_t> deltas;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(b[i * 18], 16);
        std::array<std::uint8_t, 16> block;
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(i * 18 + 2), 16, block.begin());
        cipher.decrypt_block(block);
        // The delta sits big-endian in bytes 6 to 9 of the decrypted block.
        deltas.push_back((std::uint32_t{block[6]} << 24) | (block[7] << 16) | (block[8] << 8) |
                         block[9]);
        if (i != 1) {
            EXPECT_EQ(b[i * 18 + 1], 1);  // carries the Apple key code
            EXPECT_EQ(block[0], 0xFF);
            EXPECT_EQ(block[15], 0);  // kVK_ANSI_A
            EXPECT_EQ(block[13], 0x2C);
        } else {
            EXPECT_EQ(block[10], 0xFF);
            EXPECT_EQ(block[13], 5);
        }
    }
    // The first event has none before it and sends 0. The 72 minutes are 4,320,000,000
    // microseconds, more than the 4,294,967,295 that 32 bits hold, so the delta stays at the
    // maximum instead of wrapping.
    EXPECT_EQ(deltas, (std::vector<std::uint32_t>{0, 2'000'000, 0xFFFFFFFF}));
}

TEST(InputKeysTables, AppleCodesAndUsCharacters) {
    using namespace vnc_engine::session::keys;
    EXPECT_EQ(key_apple_code(Key::Insert), 114);
    EXPECT_EQ(key_apple_code(Key::NumLock), 71);
    EXPECT_EQ(key_apple_code(Key::ScrollLock), 107);
    EXPECT_EQ(key_apple_code(Key::Convert), 104);
    EXPECT_EQ(key_apple_code(Key::ArrowUp), 126);
    // A key without an Apple code answers an empty optional, not 0, since 0 is the real code of
    // the A key.
    EXPECT_FALSE(key_apple_code(Key::F21));
    EXPECT_FALSE(key_apple_code(Key::Pause));
    EXPECT_EQ(key_apple_code(Key::KeyA), 0);
    EXPECT_EQ(key_apple_code(Key::IntlBackslash), 10);
    EXPECT_EQ(key_apple_code(Key::F20), 90);
    EXPECT_EQ(key_us_character(Key::Quote), U'\'');
    EXPECT_FALSE(key_us_character(Key::Enter));
}

}  // namespace
