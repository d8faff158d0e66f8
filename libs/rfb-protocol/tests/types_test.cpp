// Handshake records: banner, pixel format, Apple ServerInit prefix, session
// info, session selection, and the error texts they produce.

#include <gtest/gtest.h>

#include <cstring>

#include "rfb_protocol/types.hpp"

using namespace rfb_protocol;
using namespace rfb_protocol::types;
using Buf = std::vector<std::uint8_t>;

namespace {
// The length comes from strlen, so the terminating NUL is left out and "RFB 003.00" yields exactly
// 10 bytes.
Buf bytes(const char* s) {
    return Buf(s, s + std::strlen(s));
}

// Builds the 16-byte wire record. Only the red maximum, sent high byte first, and the red shift
// vary. Green and blue keep maximum 255 at shifts 8 and 0, so a test that needs other values
// patches the bytes afterwards.
Buf pixel_format(std::uint8_t bpp, std::uint8_t depth, std::uint8_t true_colour, std::uint16_t rmax,
                 std::uint8_t rshift) {
    return {bpp,
            depth,
            0,
            true_colour,
            static_cast<std::uint8_t>(rmax >> 8),
            static_cast<std::uint8_t>(rmax),
            0,
            255,
            0,
            255,
            rshift,
            8,
            0,
            0,
            0,
            0};
}
}  // namespace

TEST(RfbVersion, ParseBanner) {
    // A banner is 12 bytes including the newline, and need_more carries the shortfall: 12 - 10 =
    // 2.
    EXPECT_EQ(RfbVersion::parse_banner(bytes("RFB 003.00")).error(), ProtocolError::need_more(2));
    EXPECT_EQ(RfbVersion::parse_banner(bytes("RFB 003.008")).error(), ProtocolError::need_more(1));
    EXPECT_EQ(*RfbVersion::parse_banner(bytes("RFB 003.008\n")), (RfbVersion{3, 8}));
    EXPECT_EQ(*RfbVersion::parse_banner(bytes("RFB 003.889\nextra")), (RfbVersion{3, 889}));
    // Each string has the full 12 bytes, so the refusal comes from the content and not from the
    // length check.
    for (const char* bad :
         {"RFB 3.8\n    ", "RFB 003.008 ", "RFB 003.0a8\n", "RFB-003.008\n", "RFB 003,008\n"})
        EXPECT_EQ(RfbVersion::parse_banner(bytes(bad)).error().kind,
                  ProtocolErrorKind::InvalidBanner)
            << bad;
}

TEST(RfbVersion, BannerAndDisplay) {
    auto b = RfbVersion::banner(3, 8);
    EXPECT_EQ(std::string(b.begin(), b.end()), "RFB 003.008\n");
    // The field holds three digits, so a major of 1000 is clamped to 999 to keep the banner at its
    // fixed length.
    b = RfbVersion::banner(1000, 1);
    EXPECT_EQ(std::string(b.begin(), b.end()), "RFB 999.001\n");
    // The display form pads the minor to three digits but leaves the major unpadded.
    EXPECT_EQ((RfbVersion{3, 8}).to_string(), "3.008");
    ProtocolError e = ProtocolError::of(ProtocolErrorKind::UnsupportedVersion);
    e.version = {3, 889};
    EXPECT_EQ(e.text(), "unsupported RFB version 3.889");
}

TEST(WirePixelFormat, AcceptanceRules) {
    EXPECT_TRUE(WirePixelFormat::parse(pixel_format(32, 24, 1, 255, 16)).is_ok());
    EXPECT_TRUE(WirePixelFormat::parse(pixel_format(24, 24, 1, 255, 16)).is_ok());
    EXPECT_EQ(WirePixelFormat::parse(Buf(15, 0)).error(), ProtocolError::need_more(1));
    const std::vector<Buf> refused = {
        pixel_format(32, 0, 1, 255, 16),   // depth 0
        pixel_format(16, 24, 1, 255, 0),   // depth above bpp
        pixel_format(32, 24, 0, 255, 16),  // not true colour
        pixel_format(32, 24, 1, 0, 16),    // zero maximum
        pixel_format(12, 12, 1, 15, 0),    // bpp 12
        pixel_format(32, 24, 1, 255, 25),  // 25 + 8 > 32
    };
    for (const auto& f : refused)
        EXPECT_EQ(WirePixelFormat::parse(f).error().kind, ProtocolErrorKind::InvalidPixelFormat);
    // 0x8000 has 16 significant bits.
    Buf wide = pixel_format(16, 16, 1, 0x8000, 0);
    // Green and blue shrink to maximum 1 at shift 0. Red then fills all 16 bits (0 + 16 = 16) and
    // overlaps them, which the parser accepts.
    wide[6] = 0, wide[7] = 1, wide[8] = 0, wide[9] = 1, wide[11] = 0;
    EXPECT_TRUE(WirePixelFormat::parse(wide).is_ok());
    // Red now ends at 1 + 16 = 17, one bit past the 16-bit pixel.
    wide[10] = 1;
    EXPECT_FALSE(WirePixelFormat::parse(wide).is_ok());
    // Flags: nonzero is true; the wire form writes 0/1 and ignores padding.
    Buf f = pixel_format(32, 24, 7, 255, 16);
    f[2] = 9;
    f[15] = 0xAA;
    const auto pf = *WirePixelFormat::parse(f);
    EXPECT_TRUE(pf.big_endian);
    EXPECT_EQ(pf.to_wire()[2], 1);
    EXPECT_EQ(pf.to_wire()[15], 0);
}

TEST(WirePixelFormat, DecodeBgra) {
    // The default format is 32-bit little-endian with blue in the lowest byte. The fourth byte,
    // 0x44, is dropped and alpha comes out as 255.
    const WirePixelFormat le{};
    EXPECT_EQ(*le.decode_bgra(Buf{0x11, 0x22, 0x33, 0x44}), (Bgra{0x11, 0x22, 0x33, 255}));
    EXPECT_EQ(le.decode_bgra(Buf{1, 2}).error(), ProtocolError::need_more(2));
    WirePixelFormat be = le;
    be.big_endian = true;
    EXPECT_EQ(*be.decode_bgra(Buf{0x44, 0x33, 0x22, 0x11}), (Bgra{0x11, 0x22, 0x33, 255}));
    // 5-bit components: 1 -> 8, 30 -> 246, 31 -> 255 (truncating division).
    WirePixelFormat f555;
    f555.bits_per_pixel = 16;
    f555.depth = 15;
    f555.red_max = f555.green_max = f555.blue_max = 31;
    f555.red_shift = 10;
    f555.green_shift = 5;
    f555.blue_shift = 0;
    // v is 1024 + 960 + 31 = 0x07DF, passed low byte first. Scaling is value * 255 / 31, so green
    // 30 gives 7650 / 31 = 246.
    const std::uint16_t v = (1 << 10) | (30 << 5) | 31;
    EXPECT_EQ(
        *f555.decode_bgra(Buf{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}),
        (Bgra{255, 246, 8, 255}));
    // At 24 bits a pixel takes three bytes, and the byte order flag still decides which end holds
    // blue.
    WirePixelFormat f24 = le;
    f24.bits_per_pixel = 24;
    EXPECT_EQ(*f24.decode_bgra(Buf{0x11, 0x22, 0x33}), (Bgra{0x11, 0x22, 0x33, 255}));
    f24.big_endian = true;
    EXPECT_EQ(*f24.decode_bgra(Buf{0x33, 0x22, 0x11}), (Bgra{0x11, 0x22, 0x33, 255}));
}

TEST(AppleServerInit, Prefix) {
    // The prefix is 22 bytes: b[5] is the low byte of the big-endian flags, and the 16 capability
    // bytes run from b[6] to b[21]. Whatever follows, here 'M', is handed back as the second
    // member of the result.
    Buf b(22, 0);
    b[5] = 4;
    b[6] = 0xAB;
    b[21] = 0xCD;
    b.push_back('M');
    auto r = AppleServerInitCapabilities::parse_prefix(b);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->first.flags, 4u);
    EXPECT_EQ(r->first.capabilities[0], 0xAB);
    EXPECT_EQ(r->first.capabilities[15], 0xCD);
    ASSERT_EQ(r->second.size(), 1u);
    EXPECT_EQ(r->second[0], 'M');
    EXPECT_EQ(AppleServerInitCapabilities::parse_prefix(Buf(21, 0)).error(),
              ProtocolError::need_more(1));
    // A nonzero value in the leading two bytes is malformed, even though the length is sufficient.
    b[1] = 1;
    EXPECT_EQ(AppleServerInitCapabilities::parse_prefix(b).error(),
              ProtocolError::malformed("Apple Extra ServerInit prefix"));
}

namespace {
// Builds a 76-byte record whose length field, 0x4A = 74, does not count its own two bytes. Only
// the top and bottom bytes of allowed are written, so the middle two must be zero in the value
// passed. The name field starts at 12 and holds 64 bytes; user must fit, because memcpy has no
// bound here. With fill set, the field has no NUL at all.
Buf session_info(std::uint32_t allowed, const std::string& user, bool fill = false) {
    Buf b(76, 0);
    b[1] = 0x4A;
    b[2] = 0x12;
    b[3] = 0x34;
    b[4] = static_cast<std::uint8_t>(allowed >> 24);
    b[7] = static_cast<std::uint8_t>(allowed);
    std::memcpy(&b[12], user.data(), user.size());
    if (fill) std::fill(b.begin() + 12, b.end(), 'x');
    return b;
}
}  // namespace

TEST(AppleSessionInfo, Parse) {
    auto r = AppleSessionInfo::parse(session_info(1, "anna"));
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->console_user, "anna");
    EXPECT_EQ(r->info_word, 0x1234);
    EXPECT_EQ(r->allowed, 1u);
    // Without a NUL the name ends at the field boundary, giving all 64 characters.
    EXPECT_EQ(AppleSessionInfo::parse(session_info(2, "", true))->console_user,
              std::string(64, 'x'));
    // 0xFF is not valid UTF-8, so it is replaced by U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(AppleSessionInfo::parse(session_info(2, "a\xFF"))->console_user, "a\xEF\xBF\xBD");
    EXPECT_EQ(AppleSessionInfo::parse(session_info(4, "bo")).error(),
              ProtocolError::malformed("Apple session info permits no console command"));
    Buf bad = session_info(1, "x");
    bad[1] = 0x4B;
    EXPECT_EQ(AppleSessionInfo::parse(bad).error(),
              ProtocolError::malformed("Apple session info length"));
    EXPECT_EQ(AppleSessionInfo::parse(Buf(75, 0)).error(), ProtocolError::need_more(1));
}

TEST(AppleSessionSelectAck, Parse) {
    EXPECT_EQ(AppleSessionSelectAck::parse_payload(Buf(3, 0)).error(), ProtocolError::need_more(1));
    // Byte 2 is the status, and zero means accepted. Four bytes are enough for a complete
    // acknowledgement without session info.
    Buf ack{9, 1, 0, 9};
    auto r = AppleSessionSelectAck::parse_payload(ack);
    EXPECT_TRUE(r->silent && r->accepted && !r->session_info);
    ack = Buf(79, 1);
    ack[2] = 3;
    r = AppleSessionSelectAck::parse_payload(ack);
    EXPECT_FALSE(r->accepted);
    EXPECT_EQ(r->status, 3);
    EXPECT_FALSE(r->session_info);  // 79 bytes never carry session info
    // 80 bytes is 4 + 76, long enough for session info, but an all-zero block counts as absent and
    // not as an error.
    ack = Buf(80, 0);
    EXPECT_FALSE(AppleSessionSelectAck::parse_payload(ack)->session_info);
    ack = Buf(4, 0);
    const Buf info = session_info(1, "carl");
    ack.insert(ack.end(), info.begin(), info.end());
    // A byte after the session info does not disturb parsing.
    ack.push_back(0xEE);
    EXPECT_EQ(AppleSessionSelectAck::parse_payload(ack)->session_info->console_user, "carl");
    ack[4 + 7] = 4;  // permits nothing: its error is the answer
    EXPECT_EQ(AppleSessionSelectAck::parse_payload(ack).error(),
              ProtocolError::malformed("Apple session info permits no console command"));
}

TEST(AppleSessionSelect, Encode) {
    auto m = encode_apple_session_select(2, "dan");
    EXPECT_EQ(m.size(), 74u);
    // The length 0x48 = 72 again leaves out its own two bytes. The command is at offset 8 and the
    // name starts at 10, in a 64-byte zero-padded field.
    EXPECT_EQ((Buf{m.begin(), m.begin() + 11}), (Buf{0, 0x48, 0, 1, 0, 0, 0, 0, 2, 0, 'd'}));
    EXPECT_EQ(m[13], 0);
    // 35 two-byte characters (70 bytes) are cut to 62 bytes.
    std::string name;
    // The last field byte stays zero, leaving 63 for the name. A cut at 63 would split the 32nd
    // character, so it falls back to 31 whole ones, 62 bytes.
    for (int i = 0; i < 35; ++i) name += "\xC3\xA9";
    m = encode_apple_session_select(1, name);
    EXPECT_EQ(m[10 + 61], 0xA9);
    EXPECT_EQ(m[10 + 62], 0);
    EXPECT_EQ(m[73], 0);
}
