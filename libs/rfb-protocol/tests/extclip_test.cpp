/*
 * Checks extended clipboard messages in both directions. Encoded messages are compared byte by
 * byte, or inflated first where the compressed bytes themselves do not matter. For the parser,
 * payloads are laid out by records() and compressed either with a proper end or with only a sync
 * flush. The parser takes the flags word apart from the payload, so a test that feeds it an
 * encoded message skips 12 bytes: type and padding, length, flags.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "rfb_protocol/extclip.hpp"

namespace {

using namespace rfb_protocol;
using namespace rfb_protocol::extclip;

Bytes zlib_finished(const Bytes& raw) {
    // n is the capacity going in and the real compressed size coming out, hence the resize
    // afterwards.
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
    out.resize(n);
    return out;
}

// A sync flush puts out all pending data but no final block and no checksum, as a sender does that
// keeps its stream open.
Bytes zlib_sync_flushed(const Bytes& raw) {
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, 6), Z_OK);
    // The room is ample for any input, so a single deflate call takes everything.
    Bytes out(raw.size() * 2 + 64);
    zs.next_in = const_cast<Bytef*>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

// Inflates in one call into 1 MiB, which the expected data must fit. ended is true only if zlib
// saw the end of the stream and its checksum matched.
Bytes inflate_finished(ByteSpan z, bool& ended) {
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    Bytes out(1 << 20);
    zs.next_in = const_cast<Bytef*>(z.data());
    zs.avail_in = static_cast<uInt>(z.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    ended = inflate(&zs, Z_FINISH) == Z_STREAM_END;
    out.resize(out.size() - zs.avail_out);
    inflateEnd(&zs);
    return out;
}

// Records: for each format, a u32 length and the bytes.
Bytes records(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) {
        // The length is written big-endian, high byte first.
        const auto n = static_cast<std::uint32_t>(p.size());
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes b(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(ExtendedClipboard, FixedMessages) {
    // The length field is negative, which marks the extended form: 0xFFFFFFF8 is -8, for 4 bytes
    // of flags and 4 of size. In 0x1B are the bits for caps 0x01, request 0x02, notify 0x08 and
    // provide 0x10; the last four bytes are 1 << 20.
    EXPECT_EQ(encode_extended_clipboard_caps(1 << 20),
              (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8, 0x1B, 0, 0, 1, 0, 0x10, 0, 0}));
    EXPECT_EQ(encode_extended_clipboard_request(kText),
              (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 0x02, 0, 0, 1}));
    // Only format bits are kept from the caller's formats.
    EXPECT_EQ(encode_extended_clipboard_request(0xFFFFFFFF),
              (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 0x02, 0, 0, 0x1F}));
    const Bytes framed = encode_extended_clipboard(0x08000001, Bytes{1, 2, 3});
    // Flags and three payload bytes make 7, written as -7 or 0xFFFFFFF9.
    EXPECT_EQ(framed, (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF9, 0x08, 0, 0, 1, 1, 2, 3}));
}

// Line ends go out as CR LF and the text gets a closing 0 that the record length counts: "a\nb"
// becomes 5 bytes. An existing CR LF is not doubled, a lone CR stays, and an empty text still has
// length 1.
TEST(ExtendedClipboard, ProvideTextWriter) {
    struct Case {
        std::string text;
        Bytes expected;
    };
    const Case cases[] = {
        {"a\nb", {0, 0, 0, 5, 'a', '\r', '\n', 'b', 0}},
        {"a\r\nb", {0, 0, 0, 5, 'a', '\r', '\n', 'b', 0}},
        {"\n\n", {0, 0, 0, 5, '\r', '\n', '\r', '\n', 0}},
        {"x\r", {0, 0, 0, 3, 'x', '\r', 0}},
        {"", {0, 0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        auto msg = encode_extended_clipboard_provide_text(c.text);
        ASSERT_TRUE(msg);
        // The fixed indices below need at least the 12 header bytes.
        ASSERT_GT(msg->size(), 12u);
        EXPECT_EQ((Bytes(msg->begin(), msg->begin() + 4)), (Bytes{6, 0, 0, 0}));
        const std::uint32_t len =
            ((*msg)[4] << 24) | ((*msg)[5] << 16) | ((*msg)[6] << 8) | (*msg)[7];
        // Subtracting from 0 in unsigned arithmetic undoes the negative length; it covers all that
        // follows the first 8 bytes.
        EXPECT_EQ(0u - len, msg->size() - 8);
        EXPECT_EQ((Bytes(msg->begin() + 8, msg->begin() + 12)), (Bytes{0x10, 0, 0, 1}));
        bool ended = false;
        EXPECT_EQ(inflate_finished(ByteSpan(*msg).subspan(12), ended), c.expected);
        EXPECT_TRUE(ended) << "the stream must be finished";
    }
}

TEST(ExtendedClipboard, RoundTripLargeText) {
    std::string text;
    // A line is at most 16 bytes once LF has become CR LF, so 20000 lines stay under 320000 bytes,
    // well inside the 1 << 20 limit of the parse. The three-byte euro sign takes the UTF-8 path.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " \xE2\x82\xAC\n";
    auto msg = encode_extended_clipboard_provide_text(text);
    ASSERT_TRUE(msg);
    const std::uint32_t flags = 0x10000001;
    auto parsed = parse_extended_clipboard(flags, ByteSpan(*msg).subspan(12), 1 << 20);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_TRUE(std::holds_alternative<Provide>(*parsed));
    EXPECT_EQ(std::get<Provide>(*parsed).text, text);
}

TEST(ExtendedClipboard, ReaderActions) {
    using M = ExtendedClipboardMessage;
    // Two format bits call for two 4-byte sizes, 8 bytes in all; the next check offers 4 and is
    // refused.
    EXPECT_EQ(parse_extended_clipboard(0x01000003, Bytes(8), 100).value(), M{Capabilities{3}});
    EXPECT_EQ(parse_extended_clipboard(0x01000003, Bytes(4), 100).error(),
              ProtocolError::malformed("extended clipboard capabilities"));
    // Caps wins over every other action bit.
    EXPECT_EQ(parse_extended_clipboard(0x1B000001, Bytes(4), 100).value(), M{Capabilities{1}});
    EXPECT_EQ(parse_extended_clipboard(0x02000005, {}, 100).value(), M{Request{5}});
    // 0x0A holds both request and notify, and request wins.
    EXPECT_EQ(parse_extended_clipboard(0x0A000001, {}, 100).value(), M{Request{1}});
    EXPECT_EQ(parse_extended_clipboard(0x08000001, {}, 100).value(), M{Notify{1}});
    // Flags without an action known here are no error: they come back whole as Other.
    EXPECT_EQ(parse_extended_clipboard(0x04000000, {}, 100).value(), M{Other{0x04000000}});
    EXPECT_EQ(parse_extended_clipboard(0, {}, 100).value(), M{Other{0}});
}

TEST(ExtendedClipboard, ReaderProvide) {
    using M = ExtendedClipboardMessage;
    const auto provide = [](std::uint32_t formats, const Bytes& raw, std::uint64_t limit) {
        return parse_extended_clipboard(kProvide | formats, zlib_finished(raw), limit);
    };
    // The explicit length 5 keeps the 0 inside the view; from the bare literal it would end before
    // it.
    EXPECT_EQ(provide(kText, records({b(std::string_view("a\r\nb\0", 5))}), 100).value(),
              M{Provide{"a\nb"}});
    EXPECT_EQ(provide(kText, records({b("a\r\nb")}), 100).value(), M{Provide{"a\nb"}});
    // A lone CR stays; only one trailing 0 is dropped.
    EXPECT_EQ(provide(kText, records({b(std::string_view("x\ry\0\0", 5))}), 100).value(),
              M{Provide{std::string("x\ry\0", 4)}});
    // Rich text only: no text.
    EXPECT_EQ(provide(kRichText, records({b("{\\rtf}")}), 100).value(), M{Provide{}});
    // Records come in bit order: text first, then the HTML record, skipped.
    EXPECT_EQ(provide(kText | kHtml, records({b("t"), b("<b>")}), 100).value(), M{Provide{"t"}});
    // A sync-flushed stream without an end is read until the input is used up.
    EXPECT_EQ(parse_extended_clipboard(kProvide | kText, zlib_sync_flushed(records({b("s")})), 100)
                  .value(),
              M{Provide{"s"}});

    // Two formats are announced but one record is sent. The next two checks cut a record in its
    // text and in its length field.
    EXPECT_EQ(provide(kText | kRichText, records({b("t")}), 100).error(),
              ProtocolError::malformed("extended clipboard provide"));
    EXPECT_EQ(provide(kText, Bytes{0, 0, 0, 9, 'a'}, 100).error(),
              ProtocolError::malformed("extended clipboard provide"));
    EXPECT_EQ(provide(kText, Bytes{0, 0}, 100).error(),
              ProtocolError::malformed("extended clipboard provide"));
    // The record is well formed, but 0xFF can occur nowhere in UTF-8.
    EXPECT_EQ(provide(kText, records({Bytes{0xFF, 0xFE}}), 100).error(),
              ProtocolError::of(ProtocolErrorKind::InvalidUtf8));
    // 0x78 0x9C is a valid zlib header, so the failure comes from the block after it.
    EXPECT_EQ(parse_extended_clipboard(kProvide | kText, Bytes{0x78, 0x9C, 0xFF, 0xFF, 0xFF}, 100)
                  .error(),
              ProtocolError::malformed("extended clipboard zlib"));
}

TEST(ExtendedClipboard, ReaderLimit) {
    // The inflated data (4-byte length + text) exactly at the limit passes,
    // one byte more fails, and a bomb stops at the limit.
    const Bytes raw = records({Bytes(96, 'x')});
    ASSERT_EQ(raw.size(), 100u);
    EXPECT_TRUE(parse_extended_clipboard(kProvide | kText, zlib_finished(raw), 100));
    EXPECT_EQ(parse_extended_clipboard(kProvide | kText, zlib_finished(raw), 99).error(),
              ProtocolError::limit("clipboard bytes"));
    // 8 MiB of zeros compress to a small message. Its first record even declares length 0, yet the
    // limit counts what is inflated, not what records claim.
    const Bytes bomb = zlib_finished(Bytes(8 << 20, 0));
    EXPECT_EQ(parse_extended_clipboard(kProvide | kText, bomb, 1 << 20).error(),
              ProtocolError::limit("clipboard bytes"));
    // At a limit of exactly 8 MiB the same stream passes: the rich text record is empty, and the
    // bytes after it are no reason to refuse.
    EXPECT_TRUE(parse_extended_clipboard(kProvide | kRichText, bomb, 8 << 20));
}

}  // namespace
