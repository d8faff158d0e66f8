// Server messages outside framebuffer updates.

#include <gtest/gtest.h>

#include "rfb_protocol_testing/decoder_harness.hpp"

using namespace rfb_test;

namespace {

Outcome decode(const Buf& stream, ProtocolLimits limits = {}, Feed feed = {}) {
    Fixture f{"messages", rgb888(), 16, 16, limits, stream};
    return run(f, feed);
}

// A decode error or a wrong number of messages comes back as text too, so a single EXPECT_EQ
// covers both and its failure says what happened.
std::string only_message(const Outcome& o) {
    if (o.error) return "error: " + o.error->text();
    if (o.messages.size() != 1) return "messages: " + std::to_string(o.messages.size());
    return describe(o.messages[0]);
}

Buf cut_text(const Buf& bytes) {
    StreamBuilder b;
    b.u8(3).u8(0).u16(0).u32(static_cast<std::uint32_t>(bytes.size())).raw(bytes);
    return b.bytes;
}

}  // namespace

TEST(DecoderMessages, CutTextUtf8AndLatin1) {
    // Valid UTF-8 is taken as it is.
    EXPECT_EQ(only_message(decode(cut_text({'h', 0xC3, 0xA9}))), "CutText h\xC3\xA9");
    // Classic cut text is Latin-1: 0xE9 is "é" and does not end the session.
    EXPECT_EQ(only_message(decode(cut_text({'c', 'a', 'f', 0xE9}))), "CutText caf\xC3\xA9");
    // These bytes are not valid UTF-8, so each becomes the code point of its own value: 0xFF turns
    // into C3 BF and 0x80 into C2 80.
    EXPECT_EQ(only_message(decode(cut_text({0xFF, 0x80}))), "CutText \xC3\xBF\xC2\x80");
    EXPECT_EQ(only_message(decode(cut_text({}))), "CutText ");
}

TEST(DecoderMessages, CutTextLimit) {
    ProtocolLimits l;
    l.max_clipboard_bytes = 4;
    EXPECT_EQ(only_message(decode(cut_text({'a', 'b', 'c', 'd'}), l)), "CutText abcd");
    // One byte more is refused from the header alone.
    StreamBuilder b;
    b.u8(3).u8(0).u16(0).u32(5);
    auto o = decode(b.bytes, l);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::limit("clipboard bytes"));
}

TEST(DecoderMessages, ExtendedClipboard) {
    // A negative length marks the extended form; its magnitude counts the 4 flag bytes and the
    // payload. So -4 carries flags only, -7 has 3 payload bytes, and -3 cannot even hold the
    // flags.
    auto ext = [](std::int32_t len, std::uint32_t flags, const Buf& payload) {
        StreamBuilder b;
        b.u8(3).u8(0).u16(0).s32(len).u32(flags).raw(payload);
        return b.bytes;
    };
    auto o = decode(ext(-3, 0, {}));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::malformed("extended clipboard length"));
    EXPECT_EQ(only_message(decode(ext(-4, 0x10000001, {}))), "ExtendedClipboard 268435457 0");
    EXPECT_EQ(only_message(decode(ext(-7, 2, {1, 2, 3}))), "ExtendedClipboard 2 3");
    ProtocolLimits l;
    l.max_clipboard_bytes = 2;
    // A payload above the limit is not an error here as it is for classic cut text: the message
    // still comes, without its data.
    EXPECT_EQ(only_message(decode(ext(-7, 2, {1, 2, 3}), l)), "ExtendedClipboard 2 none");
}

TEST(DecoderMessages, ColourMapIsSkipped) {
    StreamBuilder b;
    b.u8(1).u8(0).u16(0).u16(256);
    for (int i = 0; i < 256 * 6; ++i) b.u8(static_cast<std::uint8_t>(i));
    // This second, empty map is read correctly only if exactly 256 * 6 = 1536 bytes of the first
    // were skipped; otherwise colour data would be taken for a message type.
    b.u8(1).u8(0).u16(0).u16(0);
    auto o = decode(b.bytes);
    ASSERT_FALSE(o.error);
    ASSERT_EQ(o.messages.size(), 2u);
    EXPECT_EQ(describe(o.messages[0]), "ColourMap");
    EXPECT_TRUE(o.events.empty());
}

TEST(DecoderMessages, MiscStatus) {
    ProtocolLimits l;
    ServerDecoder dec = *ServerDecoder::create(rgb888(), 16, 16, l);
    RecordingSink sink(16, 16);
    DecodeScratch scratch(16);
    DecodeBudget b;
    ASSERT_EQ(dec.step(Buf{20}, sink, scratch, b)->input, 1u);
    ASSERT_EQ(dec.step(Buf{0, 0, 6}, sink, scratch, b)->input, 3u);
    const Buf body{0, 7, 0, 9, 1, 2};
    // The body is taken in one piece: NeedBytes counts down as bytes arrive.
    for (std::size_t have = 0; have < body.size(); ++have) {
        // Each call passes the body from its start, since NeedBytes consumes nothing: with 0 bytes
        // there, 6 are needed, with 5 there, 1.
        auto r = dec.step(Buf(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(have)), sink,
                          scratch, b);
        ASSERT_EQ(r->kind, DecodeStep::Kind::NeedBytes);
        EXPECT_EQ(r->needed, body.size() - have);
    }
    // The whole body is there but the budget covers 5 of its 6 bytes. BudgetSpent leaves the body
    // untouched, so the next step can take it from the start.
    DecodeBudget small{5, UINT64_MAX, 1};
    EXPECT_EQ(dec.step(body, sink, scratch, small)->kind, DecodeStep::Kind::BudgetSpent);
    auto r = dec.step(body, sink, scratch, b);
    ASSERT_EQ(r->kind, DecodeStep::Kind::Message);
    EXPECT_EQ(r->input, 6u);
    EXPECT_EQ(describe(*r->message), "MiscStatus 7 9");

    // Length 3 cannot hold the two 16-bit values, and 1025 is over the limit. Both are refused on
    // the length, as no body follows.
    for (auto [len, err] : {std::pair{3, ProtocolError::malformed("AppleMiscStatus")},
                            std::pair{1025, ProtocolError::limit("Apple status message")}}) {
        StreamBuilder s;
        s.u8(20).u8(0).u16(static_cast<std::uint16_t>(len));
        auto o = decode(s.bytes);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, err);
    }
}

TEST(DecoderMessages, Pasteboard) {
    // raw is the size announced for the inflated data; the compressed size follows it.
    auto pb = [](std::uint8_t type, std::uint32_t value, std::uint32_t raw, const Buf& z) {
        StreamBuilder b;
        b.u8(type)
            .u8(0)
            .u16(0)
            .u32(value)
            .u32(raw)
            .u32(static_cast<std::uint32_t>(z.size()))
            .raw(z);
        return b.bytes;
    };
    const Buf scrap{'s', 'c', 'r', 'a', 'p', 's'};
    Deflater d;
    EXPECT_EQ(only_message(decode(pb(31, 9, 6, d.chunk(scrap)))), "Pasteboard 9 6");
    EXPECT_EQ(only_message(decode(pb(32, 4, 6, deflate_whole(scrap)))), "DropPasteboard 4 6");
    // With nothing compressed, raw decides: 5 announced bytes that are not there give none, while
    // 0 gives empty data.
    EXPECT_EQ(only_message(decode(pb(31, 1, 5, {}))), "Pasteboard 1 none");
    EXPECT_EQ(only_message(decode(pb(31, 1, 0, {}))), "Pasteboard 1 0");
    ProtocolLimits l;
    l.max_clipboard_bytes = 5;
    EXPECT_EQ(only_message(decode(pb(31, 2, 6, deflate_whole(scrap)), l)), "Pasteboard 2 none");
    // Inflating to fewer bytes than announced.
    auto o = decode(pb(31, 3, 7, deflate_whole(scrap)));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::malformed("clipboard zlib"));
}

TEST(DecoderMessages, FileRequest) {
    auto fr = [](std::uint32_t id, const Buf& path) {
        StreamBuilder b;
        b.u8(30).u8(0).u16(0).u32(id).u32(static_cast<std::uint32_t>(path.size())).raw(path);
        return b.bytes;
    };
    EXPECT_EQ(only_message(decode(fr(5, {'/', 'a', 0}))), "FileRequest 5 /a");
    EXPECT_EQ(only_message(decode(fr(6, {}))), "FileRequest 6 ");
    // A path has no Latin-1 fallback as cut text has, so the lone 0xE9 is an error.
    auto o = decode(fr(7, {'/', 0xE9}));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, ProtocolErrorKind::InvalidUtf8);
    StreamBuilder big;
    big.u8(30).u8(0).u16(0).u32(1).u32(65537);
    o = decode(big.bytes);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::limit("file-request path"));
}

TEST(DecoderMessages, FileCopy) {
    // len counts the 8 bytes from u16(1) to id plus the payload: 8 means no payload, 11 means 3
    // bytes, and 7 is too short for the header.
    auto fc = [](std::uint32_t len, std::uint16_t cmd, std::uint32_t id, const Buf& payload) {
        StreamBuilder b;
        b.u8(34).u8(0).u32(len).u16(1).u16(cmd).u32(id).raw(payload);
        return b.bytes;
    };
    EXPECT_EQ(only_message(decode(fc(8, 3, 77, {}))), "FileCopy 3 77 0");
    EXPECT_EQ(only_message(decode(fc(11, 4, 78, {1, 2, 3}))), "FileCopy 4 78 3");
    auto o = decode(fc(7, 3, 1, {}));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::malformed("file-copy header"));
    // 16 MiB + 9 less the 8 header bytes leaves a payload of 16 MiB + 1.
    o = decode(fc(16u * 1024 * 1024 + 9, 3, 1, {}));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::limit("file-copy payload"));
}
