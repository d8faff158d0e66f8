// Client messages and keysyms, byte for byte.

#include <gtest/gtest.h>

#include "rfb_protocol/client.hpp"
#include "rfb_protocol/keys.hpp"

using namespace rfb_protocol;
using namespace rfb_protocol::client;
using Buf = std::vector<std::uint8_t>;

namespace {
// Turns a fixed-size message into a Buf, so that comparing it with a byte list checks its length
// as well as its contents.
template <std::size_t N>
Buf v(const std::array<std::uint8_t, N>& a) {
    return Buf(a.begin(), a.end());
}
}  // namespace

TEST(ClientMessages, FixedSize) {
    // Position and size are 16-bit big-endian: 1920 is 0x0780 and 1080 is 0x0438.
    EXPECT_EQ(v(encode_framebuffer_update_request({0, 0, 1920, 1080}, false)),
              (Buf{3, 0, 0, 0, 0, 0, 0x07, 0x80, 0x04, 0x38}));
    EXPECT_EQ(v(encode_key_event(0xFF0D, true)), (Buf{4, 1, 0, 0, 0, 0, 0xFF, 0x0D}));
    EXPECT_EQ(v(encode_pointer_event(5, 300, 2)), (Buf{5, 5, 1, 0x2C, 0, 2}));
    EXPECT_EQ(v(encode_client_cut_text_header(0x01020304)), (Buf{6, 0, 0, 0, 1, 2, 3, 4}));
    // The factor travels as a big-endian IEEE double; 1.5 is 0x3FF8 followed by six zero bytes.
    EXPECT_EQ(v(encode_apple_set_server_scaling(1.5)), (Buf{8, 0, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v(encode_apple_auto_framebuffer_update({1, 2, 3, 4}, false)),
              (Buf{9, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 2, 0, 3, 0, 4}));
    // The flag shows in the four bytes before the rectangle: all 0xFF when false, starting with 0
    // when true.
    EXPECT_EQ(v(encode_apple_auto_framebuffer_update({1, 2, 3, 4}, true))[4], 0);
    EXPECT_EQ(v(encode_apple_clipboard_request(true, 7)), (Buf{11, 1, 0, 0, 0, 0, 0, 7}));
    // No display is marked by a 1 in the second byte, not by the number alone, so it stays
    // distinct from display 0.
    EXPECT_EQ(v(encode_apple_set_display(std::nullopt)), (Buf{13, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v(encode_apple_set_display(7)), (Buf{13, 0, 0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(v(encode_apple_drag_event(0x10)), (Buf{14, 0, 0, 0, 0, 0, 0, 0x10}));
    EXPECT_EQ(v(encode_apple_auto_pasteboard(true)), (Buf{21, 0, 0, 1}));
    // Off is sent as 2, not 0.
    EXPECT_EQ(v(encode_apple_auto_pasteboard(false)), (Buf{21, 0, 0, 2}));
}

TEST(ClientMessages, SetPixelFormat) {
    types::WirePixelFormat f;
    // Only the byte order differs from the default format, which sets the seventh byte to 1; the
    // component maxima stay big-endian in the message whatever this flag says.
    f.big_endian = true;
    EXPECT_EQ(v(encode_set_pixel_format(f)),
              (Buf{0, 0, 0, 0, 32, 24, 1, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}));
}

TEST(ClientMessages, SetEncodings) {
    // The size needed is 4 + 4n bytes, so twelve hold exactly two encodings. Negative ones go out
    // in two's complement: -239 is 0xFFFFFF11.
    Buf out(12, 0xEE);
    EXPECT_EQ(*encode_set_encodings({}, out), 4u);
    EXPECT_EQ(Buf(out.begin(), out.begin() + 4), (Buf{2, 0, 0, 0}));
    const std::int32_t list[] = {16, -239};
    EXPECT_EQ(*encode_set_encodings(list, out), 12u);
    EXPECT_EQ(out, (Buf{2, 0, 0, 2, 0, 0, 0, 16, 0xFF, 0xFF, 0xFF, 0x11}));
    Buf small(11, 0xEE);
    EXPECT_EQ(encode_set_encodings(list, small).error(),
              ProtocolError::limit("client encoding list"));
    // A refused list must leave the buffer untouched, which the 0xEE filling shows.
    EXPECT_EQ(small, Buf(11, 0xEE));
    // One more than the 16-bit count can hold. The buffer has room for all of them, so the count
    // alone causes the refusal.
    std::vector<std::int32_t> many(65536, 0);
    Buf big(4 + 4 * many.size());
    EXPECT_EQ(encode_set_encodings(many, big).error(),
              ProtocolError::limit("client encoding list"));
}

TEST(ClientMessages, Gestures) {
    // The gesture messages share an 8-byte start: type 23, a zero, a 16-bit length that leaves out
    // the first four bytes, then 1 and the gesture's kind. Here 12 + 4 makes 16 bytes; kind 1
    // begins a gesture and 2 ends it.
    auto b = v(encode_apple_gesture_boundary(true, 0x0A0B0C0D, 1, 2));
    EXPECT_EQ(b, (Buf{23, 0, 0, 12, 0, 1, 0, 1, 0x0A, 0x0B, 0x0C, 0x0D, 0, 1, 0, 2}));
    EXPECT_EQ(v(encode_apple_gesture_boundary(false, 0, 0, 0))[7], 2);
    auto m = v(encode_apple_gesture_magnify(3, 4, -2.0));
    // The double comes before the position, although the position is passed first; -2.0 is 0xC0
    // followed by seven zeros.
    EXPECT_EQ(m, (Buf{23, 0, 0, 16, 0, 1, 0, 3, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 4}));
    EXPECT_EQ(v(encode_apple_gesture_smart_magnify(5, 6)),
              (Buf{23, 0, 0, 8, 0, 1, 0, 4, 0, 5, 0, 6}));
    EXPECT_EQ(v(encode_apple_gesture_rotation(0, 0, 0.0))[3], 16);
    EXPECT_EQ(v(encode_apple_gesture_rotation(0, 0, 0.0))[7], 5);
    AppleScrollWheel w;
    w.shorts = {1, 2, 3};
    // Every word gets a different first and last byte, 0x01000000 up to 0x0A000009, so swapped
    // words or reversed bytes would show.
    for (std::uint32_t i = 0; i < 10; ++i) w.words[i] = 0x01000000u * (i + 1) + i;
    w.x = 0x1234;
    w.y = 0x5678;
    auto s = v(encode_apple_gesture_scroll_wheel(w));
    // 8 bytes of header, 6 of shorts, 40 of words and 4 of position; the last word therefore
    // starts at offset 50.
    ASSERT_EQ(s.size(), 58u);
    EXPECT_EQ(Buf(s.begin(), s.begin() + 14), (Buf{23, 0, 0, 54, 0, 1, 0, 11, 0, 1, 0, 2, 0, 3}));
    EXPECT_EQ(Buf(s.begin() + 14, s.begin() + 18), (Buf{1, 0, 0, 0}));
    EXPECT_EQ(Buf(s.begin() + 50, s.end()), (Buf{10, 0, 0, 9, 0x12, 0x34, 0x56, 0x78}));
}

TEST(ClientMessages, ViewerInfo) {
    // Types may come in any order, as 31 before 30 does here. Type t sets bit 0x80 >> (t % 8) of
    // byte 34 + t / 8, so type 20 lands in byte 36 as 0x08. The map takes 32 bytes and ends the
    // message at offset 65.
    const std::uint8_t types[] = {0, 1, 2, 3, 20, 31, 30, 32, 34};
    auto m = v(encode_apple_viewer_info(1, 2, {1, 3, 0}, {10, 9, 2}, types));
    ASSERT_EQ(m.size(), 66u);
    EXPECT_EQ(Buf(m.begin(), m.begin() + 10), (Buf{33, 0, 0, 62, 0, 1, 0, 0, 0, 2}));
    EXPECT_EQ(Buf(m.begin() + 10, m.begin() + 34),
              (Buf{0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 9, 0, 0, 0, 2}));
    EXPECT_EQ(m[34], 0xF0);         // types 0-3, most significant bit first
    EXPECT_EQ(m[36], 0x08);         // type 20
    EXPECT_EQ(m[37], 0x02 | 0x01);  // types 30 and 31
    EXPECT_EQ(m[38], 0x80 | 0x20);  // types 32 and 34
    EXPECT_EQ(m[65], 0);
}

TEST(ClientMessages, DisplayConfiguration) {
    AppleDisplayMode mode{60.0, 1920, 1080, 3840, 2160, 1};
    std::vector<AppleDisplayMode> modes{mode};
    auto r = encode_apple_set_display_configuration("Display", 5, 6, 0, 0, modes);
    ASSERT_TRUE(r.is_ok());
    const Buf& m = *r;
    ASSERT_EQ(m.size(), 196u);
    // Two nested lengths: 192 counts what follows the first four bytes, 184 what follows this
    // 14-byte start.
    EXPECT_EQ(Buf(m.begin(), m.begin() + 14), (Buf{29, 0, 0, 192, 0, 1, 0, 1, 0, 0, 0, 0, 0, 184}));
    EXPECT_EQ(m[14], 'D');
    EXPECT_EQ(m[21], 0);
    // The name's field runs from offset 14 to 133, 120 bytes with its terminating zero. The last
    // two bytes compared here match the single mode that follows.
    EXPECT_EQ(Buf(m.begin() + 134, m.begin() + 168),
              (Buf{0, 0, 0, 1, 0, 0, 0, 4, 0x43, 0xB8, 0xBA, 0x2F, 0x43, 0x4F, 0xD1, 0x74, 0,
                   0, 0, 5, 0, 0, 0, 6, 0, 0,    0,    0,    0,    0,    0,    7,    0,    1}));
    // A mode takes 28 bytes, and its rate comes after the four sizes although it is first in the
    // struct: 60.0 is the double starting 0x40, 0x4E.
    EXPECT_EQ(Buf(m.begin() + 168, m.end()),
              (Buf{0,    0,    0x07, 0x80, 0, 0, 0x04, 0x38, 0, 0, 0x0F, 0, 0, 0,
                   0x08, 0x70, 0x40, 0x4E, 0, 0, 0,    0,    0, 0, 0,    0, 0, 1}));
    // Index 1 is already out of range for a list of one mode.
    EXPECT_EQ(encode_apple_set_display_configuration("x", 0, 0, 0, 1, modes).error(),
              ProtocolError::limit("display configuration mode index"));
    std::vector<AppleDisplayMode> seventeen(17, mode);
    EXPECT_EQ(encode_apple_set_display_configuration("x", 0, 0, 0, 0, seventeen).error(),
              ProtocolError::limit("display configuration modes"));
    EXPECT_EQ(encode_apple_set_display_configuration("x", 0, 0, 0, 0, {}).error(),
              ProtocolError::limit("display configuration modes"));
    // The name is cut to 119 bytes at a character boundary.
    std::string name(118, 'a');
    // These two bytes are one UTF-8 character, making 120 in all. A plain cut at 119 would keep
    // half of it, so the whole character goes and 118 letters remain.
    name += "\xC3\xA9";
    const Buf cut = *encode_apple_set_display_configuration(name, 0, 0, 0, 0, modes);
    EXPECT_EQ(cut[14 + 117], 'a');
    EXPECT_EQ(cut[14 + 118], 0);
}

TEST(Keys, Keysyms) {
    using keys::keysym;
    using keys::NamedKey;
    // The number matters for the Function and KeypadDigit rows; the other rows pass 0. The two
    // results are for the last argument of keysym being false and true, and nullopt means the key
    // has no keysym there.
    struct Case {
        NamedKey key;
        std::uint32_t number;
        std::optional<std::uint32_t> plain, apple;
    };
    // Alt and Meta shift between the columns: 0xFFE9 is Alt in the plain one but Meta in the Apple
    // one. Numbered keys count up from a base, so function key 24 is 0xFFBE + 23 = 0xFFD5, and
    // numbers just outside the range give nothing.
    const std::vector<Case> cases = {
        {NamedKey::Shift, 0, 0xFFE1, 0xFFE1},
        {NamedKey::Alt, 0, 0xFFE9, 0xFFE7},
        {NamedKey::Meta, 0, 0xFFEB, 0xFFE9},
        {NamedKey::Fn, 0, std::nullopt, 0xFFED},
        {NamedKey::Home, 0, 0xFF50, 0xFF58},
        {NamedKey::Insert, 0, 0xFF63, 0xFF6A},
        {NamedKey::IntlBackslash, 0, 0xA7, 0xA4},
        {NamedKey::Delete, 0, 0xFFFF, 0xFFFF},
        {NamedKey::Function, 1, 0xFFBE, 0xFFBE},
        {NamedKey::Function, 24, 0xFFD5, 0xFFD5},
        {NamedKey::Function, 0, std::nullopt, std::nullopt},
        {NamedKey::Function, 25, std::nullopt, std::nullopt},
        {NamedKey::KeypadDigit, 0, 0xFFB0, 0xFFB0},
        {NamedKey::KeypadDigit, 9, 0xFFB9, 0xFFB9},
        {NamedKey::KeypadDigit, 10, std::nullopt, std::nullopt},
        {NamedKey::NumpadEqual, 0, 0xFFBD, 0xFFBD},
        {NamedKey::NumpadClear, 0, 0xFF0B, 0xFF0B},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keysym(c.key, c.number, false), c.plain) << int(c.key);
        EXPECT_EQ(keysym(c.key, c.number, true), c.apple) << int(c.key);
    }
    // Walks the keys by numeric value, so renumbering NamedKey changes which ones the skipped
    // values 4, 27 and 28 stand for. The number 1 is passed because it is valid for function keys
    // and keypad digits alike.
    for (std::uint8_t i = 0; i < keys::kNamedKeyCount; ++i) {
        if (i != 4 && i != 27 && i != 28) {
            EXPECT_TRUE(keysym(static_cast<NamedKey>(i), 1, false)) << int(i);
        }
    }
}
