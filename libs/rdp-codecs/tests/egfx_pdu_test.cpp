// The Graphics Pipeline PDUs: every PDU byte for byte in both directions
// against fixtures laid out by hand from the wire format, every truncation
// of them refused, and a table of malformed PDUs with their errors.

#include <gtest/gtest.h>

#include <sstream>

#include "rdp_codecs/egfx/pdu.hpp"

namespace {

using namespace rdp_codec::egfx;

// Splits on any run of white space, so the fixtures can set the 8-byte header apart with two
// spaces. Each token becomes one byte, cut to its low 8 bits; std::stoul throws on a token that
// does not start as a hexadecimal number.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

const Bytes kBitmap = {0xDE, 0xAD, 0xBE, 0xEF};
const Bytes kProgressive = {0x0D, 0x0E, 0x0F};

// A capability set carries its data as raw bytes, so the flags are spelled out here in
// little-endian order: 0x12 becomes 12 00 00 00, and the wire gives a data length of 4.
CapabilitySet caps(std::uint32_t version, std::uint32_t flags) {
    return CapabilitySet{
        version,
        {static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8),
         static_cast<std::uint8_t>(flags >> 16), static_cast<std::uint8_t>(flags >> 24)}};
}

// The length 0x0154 is 340, but only 40 bytes carry content: 8 of header, 12 of fields and 20 for
// the one monitor. The rest is zero padding, which the encoder must reproduce.
Bytes reset_graphics_fixture() {
    Bytes b =
        hex("0e 00 00 00 54 01 00 00  00 04 00 00 00 03 00 00 01 00 00 00"
            " 00 00 00 00 00 00 00 00 ff 03 00 00 ff 02 00 00 01 00 00 00");
    b.resize(340, 0);
    return b;
}

// One PDU in both forms. The name must be exactly what pdu_name() returns for its type, since the
// first test compares them.
struct Fixture {
    const char* name;
    Bytes wire;
    Pdu pdu;
};

// Each wire form starts with a 16-bit type, two zero bytes and a 32-bit length that includes this
// header: EndFrame is 8 + 4 = 12, or 0c. Numbers are little-endian, so the cache key
// 0x0102030405060708 reads 08 07 up to 01. Neighbouring fields mostly hold different values, which
// makes swapped fields visible. The list is built anew on every call, in the same order.
std::vector<Fixture> fixtures() {
    return {
        {"WireToSurface1",
         hex("01 00 00 00 1d 00 00 00  01 00 0a 00 20 0a 00 14 00 0c 00 16 00 04 00 00 00 de ad be "
             "ef"),
         pdu::WireToSurface1{1, codec::Planar, 0x20, Rect16{10, 20, 12, 22}, kBitmap}},
        {"WireToSurface2",
         hex("02 00 00 00 18 00 00 00  03 00 09 00 07 00 00 00 20 03 00 00 00 0d 0e 0f"),
         pdu::WireToSurface2{3, codec::CaProgressive, 7, 0x20, kProgressive}},
        {"DeleteEncodingContext", hex("03 00 00 00 0e 00 00 00  03 00 07 00 00 00"),
         pdu::DeleteEncodingContext{3, 7}},
        {"SolidFill",
         hex("04 00 00 00 20 00 00 00  02 00 11 22 33 ff 02 00 00 00 00 00 10 00 10 00 05 00 06 00 "
             "07 00 08 00"),
         pdu::SolidFill{
             2, Color32{0x11, 0x22, 0x33, 0xFF}, {Rect16{0, 0, 16, 16}, Rect16{5, 6, 7, 8}}}},
        {"SurfaceToSurface",
         hex("05 00 00 00 1e 00 00 00  01 00 02 00 00 00 00 00 04 00 04 00 02 00 05 00 06 00 07 00 "
             "08 00"),
         pdu::SurfaceToSurface{1, 2, Rect16{0, 0, 4, 4}, {Point16{5, 6}, Point16{7, 8}}}},
        {"SurfaceToCache",
         hex("06 00 00 00 1c 00 00 00  01 00 08 07 06 05 04 03 02 01 09 00 01 00 02 00 03 00 04 "
             "00"),
         pdu::SurfaceToCache{1, 0x0102030405060708ull, 9, Rect16{1, 2, 3, 4}}},
        {"CacheToSurface", hex("07 00 00 00 12 00 00 00  09 00 01 00 01 00 0a 00 0b 00"),
         pdu::CacheToSurface{9, 1, {Point16{10, 11}}}},
        {"EvictCacheEntry", hex("08 00 00 00 0a 00 00 00  09 00"), pdu::EvictCacheEntry{9}},
        {"CreateSurface", hex("09 00 00 00 0f 00 00 00  01 00 00 04 00 03 20"),
         pdu::CreateSurface{1, 1024, 768, 0x20}},
        {"DeleteSurface", hex("0a 00 00 00 0a 00 00 00  01 00"), pdu::DeleteSurface{1}},
        {"StartFrame", hex("0b 00 00 00 10 00 00 00  44 33 22 11 05 00 00 00"),
         pdu::StartFrame{0x11223344, 5}},
        {"EndFrame", hex("0c 00 00 00 0c 00 00 00  05 00 00 00"), pdu::EndFrame{5}},
        {"FrameAcknowledge", hex("0d 00 00 00 14 00 00 00  00 00 00 00 05 00 00 00 07 00 00 00"),
         pdu::FrameAcknowledge{0, 5, 7}},
        {"ResetGraphics", reset_graphics_fixture(),
         pdu::ResetGraphics{1024, 768, {MonitorDef{0, 0, 1023, 767, 1}}}},
        {"MapSurfaceToOutput", hex("0f 00 00 00 14 00 00 00  01 00 00 00 64 00 00 00 c8 00 00 00"),
         pdu::MapSurfaceToOutput{1, 0, 100, 200}},
        {"CacheImportOffer",
         hex("10 00 00 00 16 00 00 00  01 00 0a 00 00 00 00 00 00 00 00 01 00 00"),
         pdu::CacheImportOffer{{CacheEntryMetadata{0x0A, 0x100}}}},
        {"CacheImportReply", hex("11 00 00 00 0e 00 00 00  02 00 01 00 02 00"),
         pdu::CacheImportReply{{1, 2}}},
        {"CapabilitiesAdvertise",
         hex("12 00 00 00 2e 00 00 00  03 00 04 00 08 00 04 00 00 00 02 00 00 00 05 01 08 00 04 00 "
             "00 00"
             " 12 00 00 00 02 00 0a 00 04 00 00 00 00 00 00 00"),
         pdu::CapabilitiesAdvertise{
             {caps(capversion::V8, 0x02), caps(capversion::V81, 0x12), caps(capversion::V10, 0)}}},
        {"CapabilitiesConfirm", hex("13 00 00 00 14 00 00 00  02 00 0a 00 04 00 00 00 00 00 00 00"),
         pdu::CapabilitiesConfirm{caps(capversion::V10, 0)}},
        {"MapSurfaceToWindow",
         hex("15 00 00 00 1a 00 00 00  01 00 22 11 00 00 00 00 00 00 80 02 00 00 e0 01 00 00"),
         pdu::MapSurfaceToWindow{1, 0x1122, 640, 480}},
        {"QoeFrameAcknowledge", hex("16 00 00 00 14 00 00 00  05 00 00 00 06 00 00 00 07 00 08 00"),
         pdu::QoeFrameAcknowledge{5, 6, 7, 8}},
        {"MapSurfaceToScaledOutput",
         hex("17 00 00 00 1c 00 00 00  01 00 00 00 0a 00 00 00 14 00 00 00 20 03 00 00 58 02 00 "
             "00"),
         pdu::MapSurfaceToScaledOutput{1, 0, 10, 20, 800, 600}},
        {"MapSurfaceToScaledWindow",
         hex("18 00 00 00 22 00 00 00  01 00 03 00 00 00 00 00 00 00 80 02 00 00 e0 01 00 00 20 03 "
             "00 00 58 02 00 00"),
         pdu::MapSurfaceToScaledWindow{1, 3, 640, 480, 800, 600}},
    };
}

TEST(EgfxPdu, EveryPduByteForByteBothWays) {
    const auto all = fixtures();
    // Ties the table to the variant: a new PDU type fails here until it has a fixture. Only the
    // number is compared, so a duplicate could hide a missing type.
    ASSERT_EQ(all.size(), std::variant_size_v<Pdu>);
    for (const auto& f : all) {
        SCOPED_TRACE(f.name);
        EXPECT_STREQ(pdu_name(cmd_id(f.pdu)), f.name);
        // decode_pdu() moves this view past what it has read, so an empty rest afterwards shows
        // that the PDU was consumed to its exact length.
        std::span<const std::uint8_t> rest(f.wire);
        auto decoded = decode_pdu(rest);
        ASSERT_TRUE(decoded.is_ok()) << decoded.error().text();
        EXPECT_TRUE(rest.empty());
        EXPECT_TRUE(*decoded == f.pdu);
        EXPECT_EQ(encode_pdu(f.pdu), f.wire);
    }
}

// Joins all fixtures into one buffer and decodes until nothing is left. Each PDU must advance the
// view by its own length, ResetGraphics with its padding included, or the next header is read from
// the wrong place.
TEST(EgfxPdu, PdusFollowEachOtherInOneMessage) {
    Bytes message;
    for (const auto& f : fixtures()) message.insert(message.end(), f.wire.begin(), f.wire.end());
    std::span<const std::uint8_t> rest(message);
    std::size_t n = 0;
    while (!rest.empty()) {
        auto decoded = decode_pdu(rest);
        // Has to end the test, not just record a failure: a refused PDU leaves rest as it was, so
        // the loop would never finish.
        ASSERT_TRUE(decoded.is_ok()) << decoded.error().text();
        EXPECT_TRUE(*decoded == fixtures()[n].pdu) << fixtures()[n].name;
        ++n;
    }
    EXPECT_EQ(n, fixtures().size());
}

// A PDU cut anywhere inside its body, with its length cut to match, is
// refused; only ResetGraphics may lose the padding after its monitors.
TEST(EgfxPdu, EveryTruncationIsRefused) {
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        // For ResetGraphics, 8 + 12 + 20 = 40 bytes reach the end of its monitor; longer cuts lose
        // only padding and are left out of the loop.
        const std::size_t keep =
            std::holds_alternative<pdu::ResetGraphics>(f.pdu) ? 8 + 12 + 20 : f.wire.size();
        // Starts at 8, a header with an empty body, since anything less fails as an incomplete
        // header.
        for (std::size_t cut = 8; cut < keep; ++cut) {
            Bytes wire(f.wire.begin(), f.wire.begin() + static_cast<std::ptrdiff_t>(cut));
            // The length has to follow the cut, or decoding would stop at the check against the
            // bytes left and never reach the fields. Both low bytes are needed: ResetGraphics cut
            // to 39 must turn 54 01 into 27 00. The upper two are zero in every fixture.
            wire[4] = static_cast<std::uint8_t>(cut);
            wire[5] = static_cast<std::uint8_t>(cut >> 8);
            std::span<const std::uint8_t> rest(wire);
            auto decoded = decode_pdu(rest);
            EXPECT_TRUE(decoded.is_err()) << "cut at " << cut;
            EXPECT_EQ(rest.size(), cut) << "a refused PDU is not consumed";
        }
    }
}

TEST(EgfxPdu, MalformedPdusEachGiveAClearError) {
    // Each wire form is paired with its full error text, so rewording a message means changing it
    // here too. The first CacheToSurface case claims 14 bytes although 18 are present: its points
    // lie beyond its own length and must not be borrowed, hence 0 remain. The 17 monitors have no
    // data either, yet the limit of 16 is what gets reported, so the count is checked before the
    // size.
    const std::pair<std::string, std::string> cases[] = {
        {"0c 00 00 00 0c 00 00", "egfx: a PDU header needs 8 bytes, 7 remain"},
        {"0c 00 00 00 04 00 00 00", "egfx: PDU length 4 is shorter than its header"},
        {"0c 00 00 00 10 00 00 00 05 00 00 00", "egfx: PDU length 16 exceeds the 12 bytes left"},
        {"0c 00 00 00 ff ff ff ff 05 00 00 00",
         "egfx: PDU length 4294967295 exceeds the 12 bytes left"},
        {"14 00 00 00 08 00 00 00", "egfx: unknown PDU type 0x0014"},
        {"00 00 00 00 08 00 00 00", "egfx: unknown PDU type 0x0000"},
        {"19 00 00 00 08 00 00 00", "egfx: unknown PDU type 0x0019"},
        {"09 00 00 00 0e 00 00 00 01 00 00 04 00 03",
         "CreateSurface: 6 bytes are too few for its fields (7 needed)"},
        {"04 00 00 00 18 00 00 00 02 00 11 22 33 ff 03 00 00 00 00 00 10 00 10 00",
         "SolidFill: 3 rectangles need 24 bytes, 8 remain"},
        {"05 00 00 00 16 00 00 00 01 00 02 00 00 00 00 00 04 00 04 00 ff ff",
         "SurfaceToSurface: 65535 points need 262140 bytes, 0 remain"},
        {"07 00 00 00 0e 00 00 00 09 00 01 00 02 00 0a 00 0b 00",
         "CacheToSurface: 2 points need 8 bytes, 0 remain"},
        {"07 00 00 00 0d 00 00 00 09 00 01 00 02",
         "CacheToSurface: 5 bytes are too few for its fields (6 needed)"},
        {"07 00 00 00 12 00 00 00 09 00 01 00 02 00 0a 00 0b 00",
         "CacheToSurface: 2 points need 8 bytes, 4 remain"},
        {"01 00 00 00 19 00 00 00 01 00 0a 00 20 0a 00 14 00 0c 00 16 00 ff ff ff ff",
         "WireToSurface1: bitmap data of 4294967295 bytes exceeds the 0 bytes left"},
        {"02 00 00 00 16 00 00 00 03 00 09 00 07 00 00 00 20 02 00 00 00 0d",
         "WireToSurface2: bitmap data of 2 bytes exceeds the 1 bytes left"},
        {"0e 00 00 00 14 00 00 00 00 04 00 00 00 03 00 00 11 00 00 00",
         "ResetGraphics: 17 monitors are more than 16"},
        {"0e 00 00 00 28 00 00 00 00 04 00 00 00 03 00 00 02 00 00 00 00 00 00 00 00 00 00 00 ff "
         "03 00 00 ff 02 00 00 01 00 00 00",
         "ResetGraphics: 2 monitors need 40 bytes, 20 remain"},
        {"10 00 00 00 0a 00 00 00 ff 00",
         "CacheImportOffer: 255 cache entries need 3060 bytes, 0 remain"},
        {"11 00 00 00 0c 00 00 00 03 00 01 00",
         "CacheImportReply: 3 cache slots need 6 bytes, 2 remain"},
        {"12 00 00 00 16 00 00 00 02 00 04 00 08 00 04 00 00 00 02 00 00 00",
         "CapabilitiesAdvertise: 2 capability sets need 16 bytes, 12 remain"},
        {"12 00 00 00 1a 00 00 00 02 00 04 00 08 00 10 00 00 00 02 00 00 00 00 00 00 00",
         "CapabilitiesAdvertise: capability data of 16 bytes exceeds the 8 bytes left"},
        {"13 00 00 00 10 00 00 00 02 00 0a 00 04 00 00 00",
         "CapabilitiesConfirm: capability data of 4 bytes exceeds the 0 bytes left"},
    };
    for (const auto& [wire, text] : cases) {
        SCOPED_TRACE(text);
        // Kept in a named variable because the span only points at the bytes; a temporary would be
        // gone before decoding.
        const Bytes bytes = hex(wire);
        std::span<const std::uint8_t> rest(bytes);
        auto decoded = decode_pdu(rest);
        ASSERT_TRUE(decoded.is_err());
        EXPECT_EQ(decoded.error().text(), text);
    }
}

// Covers the stream formats carried inside bitmap data: first one AVC420 stream, then AVC444 with
// each accepted LC, then malformed input for both parsers.
TEST(EgfxPdu, AvcStreamsBothWays) {
    const Bytes h264 = {0, 0, 0, 1, 0x67, 0x42};
    Avc420Stream stream{{Rect16{0, 0, 64, 64}, Rect16{64, 0, 128, 32}}, h264};
    Bytes wire;
    encode_avc420(stream, wire);
    // A 32-bit count comes first, then all rectangles at 8 bytes each, then a pair 16 64 for each
    // rectangle, then the bitstream unchanged. Two regions make 4 + 16 + 4 + 6 = 30 bytes.
    EXPECT_EQ(wire, hex("02 00 00 00 00 00 00 00 40 00 40 00 40 00 00 00 80 00 20 00 16 64 16 64"
                        " 00 00 00 01 67 42"));
    auto parsed = parse_avc420(wire);
    ASSERT_TRUE(parsed.is_ok()) << parsed.error();
    EXPECT_EQ(parsed->regions, stream.regions);
    EXPECT_TRUE(std::ranges::equal(parsed->bitstream, h264));

    // Only LC 0 carries a second stream. For 1 and 2 the parser must leave it empty, and the value
    // 3 is refused in the table below.
    for (std::uint8_t lc : {0, 1, 2}) {
        SCOPED_TRACE(int{lc});
        Avc444Stream s{lc, stream, std::nullopt};
        if (lc == 0) s.second = Avc420Stream{{Rect16{1, 2, 3, 4}}, h264};
        Bytes w;
        encode_avc444(s, w);
        auto p = parse_avc444(w);
        ASSERT_TRUE(p.is_ok()) << p.error();
        EXPECT_EQ(p->lc, lc);
        EXPECT_EQ(p->first.regions, stream.regions);
        EXPECT_EQ(p->second.has_value(), lc == 0);
        // The second stream may be dereferenced only here, as it is an empty optional for the
        // other values.
        if (lc == 0) {
            EXPECT_EQ(p->second->regions, s.second->regions);
        }
    }

    // A region needs ten bytes, 8 for the rectangle and 2 for its pair. The count 4294967295 needs
    // 42949672950 bytes, more than 32 bits can hold, so the product must be computed wider or it
    // would wrap. The last case lacks just the final byte of its pair.
    const std::pair<std::string, std::string> malformed420[] = {
        {"01 00 00", "the metablock is cut short"},
        {"ff ff ff ff 00", "4294967295 region rectangles need 42949672950 bytes, 1 remain"},
        {"01 00 00 00 00 00 00 00 08 00 08 00 16", "1 region rectangles need 10 bytes, 9 remain"},
    };
    for (const auto& [wire, text] : malformed420) {
        auto p = parse_avc420(hex(wire));
        ASSERT_TRUE(p.is_err());
        EXPECT_EQ(p.error(), text);
    }
    // The first four bytes are one little-endian number with the LC in its top two bits and the
    // first stream's size below them: 09 00 00 40 is 0x40000009, so LC 1 and 9 bytes. In the last
    // case the first stream is complete, 4 bytes holding a count of zero, and the error comes from
    // the two bytes left for the second.
    const std::pair<std::string, std::string> malformed444[] = {
        {"00 00", "the stream header is cut short"},
        {"04 00 00 c0 00 00 00 00", "the stream gives the reserved LC 3"},
        {"09 00 00 40 00 00 00 00", "the first stream of 9 bytes exceeds the 4 bytes left"},
        {"04 00 00 00 00 00 00 00 01 00", "the metablock is cut short"},
    };
    for (const auto& [wire, text] : malformed444) {
        auto p = parse_avc444(hex(wire));
        ASSERT_TRUE(p.is_err());
        EXPECT_EQ(p.error(), text);
    }
}

// Unknown values give a null pointer rather than a placeholder text, so callers must check before
// printing. 0x0014 is a gap between known types and 0x0019 lies just past the last one.
TEST(EgfxPdu, NamesAndVersions) {
    EXPECT_STREQ(pdu_name(0x0001), "WireToSurface1");
    EXPECT_STREQ(pdu_name(0x0013), "CapabilitiesConfirm");
    EXPECT_EQ(pdu_name(0x0014), nullptr);
    EXPECT_STREQ(pdu_name(0x0015), "MapSurfaceToWindow");
    EXPECT_STREQ(pdu_name(0x0018), "MapSurfaceToScaledWindow");
    EXPECT_EQ(pdu_name(0x0019), nullptr);
    EXPECT_STREQ(capability_version_name(capversion::V106Old), "10.6");
    EXPECT_EQ(capability_version_name(0x000B0000), nullptr);
}

}  // namespace
