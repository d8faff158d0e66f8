/*
 * Checks the RTP header parser, the HEVC and H.264 payload parsers, the avcC reader, and the RTCP
 * builders and sender-report walk against literal packets. Packets are written as hex so that the
 * bit fields under test stay visible. Failing inputs are mostly cut one byte short or carry one
 * wrong field, and the expected error names the stage that must notice it. The payload parsers
 * leave bodies as they are: aggregations stay unsplit and the sample entry of a configuration
 * packet is read by a separate call.
 */
#include <gtest/gtest.h>

#include "apple_media/rtcp.hpp"
#include "apple_media/rtp.hpp"
#include "support.hpp"

using namespace apple_media;
using namespace apple_media::rtp;
using namespace apple_media::rtcp;
using media_test::Bytes;
using media_test::hex;

TEST(RtpHeader, HostilePackets) {
    // Exactly one of the two optionals is set: the header length for a packet that parses, the
    // error for one that does not.
    struct Case {
        const char* name;
        const char* bytes;
        std::optional<std::size_t> header_length;
        std::optional<MediaError> error;
    };
    // The low four bits of the first byte count CSRCs of four bytes each: 8f gives 12 + 15 * 4 =
    // 72, while 82 needs eight bytes and finds four. Bit 0x10 announces an extension, whose length
    // field counts words after its own four bytes. With one CSRC and a one-word extension the
    // header is 12 + 4 + 4 + 4 = 24, the CSRC coming first.
    const Case cases[] = {
        {"plain", "80e4 0102 00000010 0000abcd", 12, {}},
        {"11 bytes", "80e4 0102 00000010 0000ab", {}, MediaError::truncated("rtp header")},
        {"version 1", "40e4 0102 00000010 0000abcd", {}, MediaError::malformed("rtp version")},
        {"csrc count past the end",
         "82e4 0102 00000010 0000abcd 00000001",
         {},
         MediaError::truncated("rtp csrc list")},
        {"fifteen csrcs",
         "8fe4 0102 00000010 0000abcd"
         "00000000000000000000000000000000"
         "00000000000000000000000000000000"
         "00000000000000000000000000000000"
         "000000000000000000000000",
         72,
         {}},
        {"extension, no words", "90e4 0102 00000010 0000abcd bede0000", 16, {}},
        {"extension header cut",
         "90e4 0102 00000010 0000abcd bede",
         {},
         MediaError::truncated("rtp extension header")},
        {"extension body cut",
         "90e4 0102 00000010 0000abcd bede0002 00000000",
         {},
         MediaError::truncated("rtp extension body")},
        {"extension with csrc", "91e4 0102 00000010 0000abcd 00000009 bede0001 01020304", 24, {}},
    };
    for (const auto& c : cases) {
        auto h = RtpHeader::parse(hex(c.bytes));
        if (c.error) {
            ASSERT_FALSE(h) << c.name;
            EXPECT_EQ(h.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(h) << c.name << ": " << h.error().text();
            EXPECT_EQ(h->header_length, *c.header_length) << c.name;
        }
    }
    // a0 is version 2 with the padding bit 0x20, and e4 is the marker bit plus payload type 100.
    auto h = *RtpHeader::parse(hex("a0e4 0102 00000010 0000abcd"));
    EXPECT_EQ(h, (RtpHeader{12, 0x10, 0xABCD, 0x0102, 100, true, true}));
}

TEST(RtpHeader, Padding) {
    RtpHeader padded;
    padded.padding = true;
    const Bytes three = {1, 2, 3};
    // The flag decides, not the data: without it the last byte, 3, is ordinary payload.
    EXPECT_EQ(strip_padding(RtpHeader{}, three)->size(), 3u);
    EXPECT_EQ(strip_padding(padded, Bytes{}).error(), MediaError::truncated("rtp padding"));
    // The last byte gives the number of padding bytes and counts itself. So 1 removes one byte, 3
    // of 3 leaves an empty payload, 4 of 3 is too many and 0 cannot be right.
    EXPECT_EQ(strip_padding(padded, Bytes{1, 2, 1})->size(), 2u);
    EXPECT_TRUE(strip_padding(padded, Bytes{9, 9, 3})->empty());
    EXPECT_EQ(strip_padding(padded, Bytes{9, 9, 4}).error(),
              MediaError::malformed("rtp padding length"));
    EXPECT_EQ(strip_padding(padded, Bytes{9, 9, 0}).error(),
              MediaError::malformed("rtp padding length"));
}

TEST(VideoPayloads, Hevc) {
    // Two header bytes and two of DONL are the minimum; this input has three.
    EXPECT_EQ(parse_hevc_payload(hex("2601 00")).error(),
              MediaError::truncated("hevc payload header"));
    // Held in a variable so that the bytes outlive the parsed value, whose body is read after the
    // call.
    const Bytes single_bytes = hex("2601 0007 aabb");
    auto single = parse_hevc_payload(single_bytes);
    ASSERT_TRUE(std::holds_alternative<hevc::Single>(*single));
    const auto& s = std::get<hevc::Single>(*single);
    EXPECT_EQ(s.nal_header[0], 0x26);
    EXPECT_EQ(s.donl, 7);
    EXPECT_EQ(Bytes(s.body.begin(), s.body.end()), hex("aabb"));
    const Bytes ap_bytes = hex("6001 0102 0003 414243");
    auto ap = parse_hevc_payload(ap_bytes);
    EXPECT_EQ(std::get<hevc::Aggregation>(*ap).donl, 0x0102);
    // The first byte 0x60 is type 48, an aggregation. Its body still includes the two-byte unit
    // length, so 2 + 3 = 5.
    EXPECT_EQ(std::get<hevc::Aggregation>(*ap).body.size(), 5u);
    // A fragment needs five bytes, as its own header comes between the payload header and the
    // DONL. The five-byte packet below is accepted with an empty body.
    EXPECT_EQ(parse_hevc_payload(hex("6201 93 00")).error(),
              MediaError::truncated("hevc fragmentation unit"));
    const Bytes empty_fu_bytes = hex("6201 93 0005");
    auto empty_fu = parse_hevc_payload(empty_fu_bytes);
    EXPECT_TRUE(std::get<hevc::Fragment>(*empty_fu).body.empty());
    const Bytes fu_bytes = hex("6201 93 0005 cafe");
    auto fu = parse_hevc_payload(fu_bytes);
    const auto& f = std::get<hevc::Fragment>(*fu);
    // 0x93 is the start bit plus type 19, so the rebuilt first byte is 19 << 1 = 0x26. The second
    // byte is taken over from the payload header.
    EXPECT_EQ(f.nal_header[0], 0x26);
    EXPECT_EQ(f.nal_header[1], 0x01);
    EXPECT_TRUE(f.start);
    EXPECT_FALSE(f.end);
    EXPECT_EQ(f.donl, 5);
    // Type 50 and reserved types are single units.
    EXPECT_TRUE(std::holds_alternative<hevc::Single>(*parse_hevc_payload(hex("6401 0000"))));
}

TEST(VideoPayloads, H264) {
    EXPECT_EQ(parse_h264_payload(Bytes{}).error(), MediaError::truncated("h264 payload header"));
    // The type is the low five bits, so these are types 24, 28, 0 and 31.
    for (const char* rejected : {"18 00 00", "1c 85 00 00", "00 00", "1f 00"})
        EXPECT_EQ(parse_h264_payload(hex(rejected)).error(),
                  MediaError::malformed("h264 payload type"))
            << rejected;
    EXPECT_EQ(parse_h264_payload(hex("65 00")).error(), MediaError::truncated("h264 single nal"));
    const Bytes single_nal = hex("65 0102");
    // Taken by value because the parse result is a temporary; a reference into it would dangle
    // after this statement.
    auto s = std::get<h264::Single>(*parse_h264_payload(single_nal));
    EXPECT_EQ(s.nal_header, 0x65);
    EXPECT_EQ(s.don, 0x0102);
    EXPECT_TRUE(s.body.empty());
    EXPECT_EQ(parse_h264_payload(hex("7d 85 00")).error(),
              MediaError::truncated("h264 fragmentation unit"));
    // 7d is type 29 with reference bits 0x60, and 85 is the start bit plus type 5. The rebuilt NAL
    // header joins them: 0x60 | 5 = 0x65.
    const Bytes fu_b = hex("7d 85 0009 ff");
    auto f = std::get<h264::Fragment>(*parse_h264_payload(fu_b));
    EXPECT_EQ(f.nal_header, 0x65);
    EXPECT_TRUE(f.start);
    EXPECT_EQ(f.don, 9);
    // Twelve bytes is the minimum: four of packet header and eight for a box header. Zeros are
    // accepted because the box itself is not checked at this stage.
    EXPECT_EQ(parse_h264_payload(hex("12 000000 0000000000000000"))->index(), 0u);
    EXPECT_EQ(parse_h264_payload(hex("12 000000 00000000000000")).error(),
              MediaError::truncated("h264 config packet"));
}

namespace {

// An avc1 entry of 86 bytes plus the given child boxes.
Bytes avc1(const std::vector<Bytes>& children) {
    std::size_t size = 86;
    for (const auto& c : children) size += c.size();
    Bytes out = {static_cast<std::uint8_t>(size >> 24),
                 static_cast<std::uint8_t>(size >> 16),
                 static_cast<std::uint8_t>(size >> 8),
                 static_cast<std::uint8_t>(size),
                 'a',
                 'v',
                 'c',
                 '1'};
    // Zero-fills the fixed fields. This must happen before the children are added, since they
    // belong after byte 86 and the size already counts them.
    out.resize(86, 0);
    for (const auto& c : children) out.insert(out.end(), c.begin(), c.end());
    return out;
}
// Writes a 16-bit size with two zero bytes above it, so the body may be at most 65,527 bytes. The
// type needs at least four characters.
Bytes box(const char* type, const Bytes& body) {
    const std::size_t n = 8 + body.size();
    Bytes out = {0,
                 0,
                 static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n),
                 static_cast<std::uint8_t>(type[0]),
                 static_cast<std::uint8_t>(type[1]),
                 static_cast<std::uint8_t>(type[2]),
                 static_cast<std::uint8_t>(type[3])};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

TEST(VideoPayloads, AvcConfig) {
    const Bytes good = box("avcC", hex("01 64001f ff e1 0003 674d40 01 0002 68ee"));
    // The unrelated pasp box comes first, so the reader has to step over it to reach avcC. In the
    // record, the low five bits of e1 give one SPS, and the 01 after it gives one PPS.
    auto config = parse_avc_config(avc1({box("pasp", hex("0000000100000001")), good}));
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->sps, (std::vector<Bytes>{hex("674d40")}));
    EXPECT_EQ(config->pps, (std::vector<Bytes>{hex("68ee")}));

    // Sizes fail in both directions: 4 is smaller than a box header, 16 is more than the 8 bytes
    // present. A size of 8 is valid for a box but too short for a sample entry. The avcC records
    // then break one step later each time: version, set length, set body, a PPS (68) in the place
    // of an SPS, a missing PPS count, and finally a PPS count of zero.
    const std::pair<Bytes, MediaError> bad[] = {
        {hex("00000008 61766331"), MediaError::truncated("avc1 sample entry")},
        {hex("0000"), MediaError::truncated("iso box header")},
        {hex("00000004 61766331"), MediaError::malformed("iso box size")},
        {hex("00000010 61766331"), MediaError::malformed("iso box size")},
        {[] {
             auto b = avc1({});
             b[4] = 'x';
             return b;
         }(),
         MediaError::malformed("avc1 sample entry")},
        {avc1({}), MediaError::malformed("missing avcC box")},
        {avc1({box("pasp", hex("00"))}), MediaError::malformed("missing avcC box")},
        {avc1({hex("00000004 61766343")}), MediaError::malformed("iso box size")},
        {avc1({box("avcC", hex("01 640000 ff"))}), MediaError::malformed("avcC record")},
        {avc1({box("avcC", hex("02 64001f ff e1 0003 674d40 01 0002 68ee"))}),
         MediaError::malformed("avcC record")},
        {avc1({box("avcC", hex("01 64001f ff e1 00"))}), MediaError::truncated("avcC set length")},
        {avc1({box("avcC", hex("01 64001f ff e1 0009 6700"))}),
         MediaError::truncated("avcC set body")},
        {avc1({box("avcC", hex("01 64001f ff e1 0001 68"))}),
         MediaError::malformed("avcC set type")},
        {avc1({box("avcC", hex("01 64001f ff e1 0001 67"))}), MediaError::truncated("avcC count")},
        {avc1({box("avcC", hex("01 64001f ff e1 0001 67 00"))}),
         MediaError::malformed("avcC without parameter sets")},
    };
    for (const auto& [bytes, error] : bad) {
        auto r = parse_avc_config(bytes);
        ASSERT_FALSE(r) << media_test::to_hex(bytes);
        EXPECT_EQ(r.error(), error) << media_test::to_hex(bytes) << ": " << r.error().text();
    }
}

TEST(VideoPayloads, NalHelpers) {
    // HEVC types below 32 carry picture data: 0x26 is type 19 and 0x40 is type 32. In H.264, 0x65
    // is type 5, a slice, and 0x67 is type 7, an SPS.
    EXPECT_TRUE(is_vcl(0x26));
    EXPECT_FALSE(is_vcl(0x40));
    EXPECT_TRUE(h264_is_vcl(0x65));
    EXPECT_FALSE(h264_is_vcl(0x67));
    const Bytes a(3, 1), b(5, 2), big(65'536, 0);
    const View units[] = {a, b};
    // Two four-byte prefixes plus 3 + 5 bytes of units make 16. A prefix size of 0 simply joins
    // the units.
    EXPECT_EQ(length_prefixed_nalus(units, 4)->size(), 16u);
    EXPECT_EQ(*length_prefixed_nalus(units, 4), hex("00000003 010101 00000005 0202020202"));
    EXPECT_EQ(*length_prefixed_nalus(units, 0), hex("010101 0202020202"));
    const View huge[] = {big};
    // 65,536 is one more than two bytes can hold, so the call must fail instead of writing a
    // shortened length.
    EXPECT_FALSE(length_prefixed_nalus(huge, 2));
    EXPECT_TRUE(length_prefixed_nalus(huge, 3));
    // Eight times 2^29 is 2^32, which wraps to zero in 32 bits, so an oversized prefix has to be
    // refused before such arithmetic.
    EXPECT_FALSE(length_prefixed_nalus(units, std::size_t{1} << 29));
}

TEST(Rtcp, BuildersByteExact) {
    // The RTCP length field is the number of 32-bit words minus one: eight bytes give 1.
    EXPECT_EQ(build_rr(0x01020304, {}), hex("80c90001 01020304"));
    const ReportBlock block{0xA, 0x10005, 0x11223344, 0x00010000};
    // 8 + 24 = 32 bytes, so the length is 7. The two zero words in the block are loss and jitter,
    // which ReportBlock is not given here.
    EXPECT_EQ(build_rr(7, std::vector<ReportBlock>{block}),
              hex("81c90007 00000007 0000000a 00000000 00010005 00000000 11223344 00010000"));
    const std::vector<ReportBlock> forty(40, block);
    const Bytes many = build_rr(7, forty);
    // The report count has five bits, so 40 blocks are cut to 31 and the first byte is 0x80 | 31 =
    // 0x9F. 752 bytes are 188 words, giving a length of 187.
    EXPECT_EQ(many.size(), 8u + 24 * 31);
    EXPECT_EQ(many[0], 0x9F);
    EXPECT_EQ((many[2] << 8) | many[3], 187);
    EXPECT_EQ(build_empty_sr(7, 0xE0000000, 0x80000000, 48000),
              hex("80c80006 00000007 e0000000 80000000 0000bb80 00000000 00000000"));
    EXPECT_EQ(build_pli(7, 9), hex("81ce0002 00000007 00000009"));
    // The media SSRC in the common header stays zero; the target SSRC and the sequence number, in
    // the top byte of its word, go in the entry after it.
    EXPECT_EQ(build_fir_avpf(7, 9, 3), hex("84ce0004 00000007 00000000 00000009 03000000"));
    EXPECT_EQ(build_fir_legacy(9), hex("80c00001 00000009"));
    const Bytes compound = build_keyframe_compound(7, 9, 3);
    // Matches the sizes of an empty receiver report, a PLI and both FIR forms: 8 + 12 + 20 + 8.
    EXPECT_EQ(compound.size(), 48u);
    EXPECT_EQ(Bytes(compound.end() - 8, compound.end()), hex("80c00001 00000009"));
    const auto tile = build_tile_keyframe_request(0xFFFFFFFF, 1);
    EXPECT_EQ(Bytes(tile.begin(), tile.end()), hex("80c00002 00000000 0f000220"));
    EXPECT_EQ(build_ltr_ack(7, 0xBEEF), hex("80d00003 00000007 00000005 0000beef"));
    RctlParams p{0x1234, 0x0102, 0x0304, 0x0506, 0x0708, 60000, 0};
    // Of the first parameter, 0x1234, just the low 12 bits reach the packet, as 0234; the upper
    // four bits of that field belong to the flags.
    EXPECT_EQ(build_rctl(7, p),
              hex("80cc0007 00000007 5243544c 85000004 0102 00000000 0304 0506 0708 0234 ea60"));
    p.flags = 0x1F;
    // Flags 0x1F are cut to four bits, and the byte joins F with the 2 from 0x234. They must not
    // spill into the neighbouring field.
    EXPECT_EQ(build_rctl(7, p)[28], 0xF2);
}

TEST(Rtcp, SenderReportsOfACompound) {
    const Bytes sr = build_empty_sr(0x55, 1, 2, 3);
    // The receiver report in front has to be stepped over by its length field to reach the sender
    // report.
    Bytes compound = build_empty_rr(9);
    compound.insert(compound.end(), sr.begin(), sr.end());
    EXPECT_EQ(parse_sender_reports(compound), (std::vector<SenderReport>{{0x55, 1, 2, 3}}));
    // An SR whose length field is 1 gives nothing.
    EXPECT_TRUE(parse_sender_reports(hex("80c80001 00000055")).empty());
    // A second packet claiming more words than remain ends the walk.
    Bytes cut = sr;
    // Length 9 claims 40 bytes where 12 are present. The report read before it is kept.
    const Bytes liar = hex("80c80009 00000001 00000000");
    cut.insert(cut.end(), liar.begin(), liar.end());
    EXPECT_EQ(parse_sender_reports(cut).size(), 1u);
    // Version 1 and, below, a packet shorter than its four-byte header both give an empty result
    // rather than an error.
    EXPECT_TRUE(parse_sender_reports(hex("40c80006")).empty());
    EXPECT_TRUE(parse_sender_reports(hex("80c8")).empty());
}
