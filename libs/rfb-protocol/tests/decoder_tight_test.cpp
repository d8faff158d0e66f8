// Tight rectangles through the decoder: pictures of every filter, stream and
// format, JPEG within a tolerance, the step rules and the refusals.

#include <gtest/gtest.h>

#include <cstdlib>

#include "rfb_protocol/tight.hpp"
#include "rfb_protocol_testing/decoder_harness.hpp"
#include "rfb_protocol_testing/rect_fixtures.hpp"

#if __has_include(<turbojpeg.h>)
#include <turbojpeg.h>
#endif

using namespace rfb_test;

namespace {

// JPEG cases need both halves: the test helper that encodes pictures and a decoder built with JPEG
// support. With either one absent the JPEG parts are left out and the rest still runs.
bool jpeg_ready() {
    return can_make_jpeg() && tight::jpeg_available();
}

// Runs the fixture to its end and demands a whole decode: no error, no stall, no byte left over
// and UpdateDone as the last message. Only the pixels listed in the case are compared, each with
// its own tolerance, so exact filters and lossy JPEG share this check.
void expect_picture(const RectCase& c) {
    SCOPED_TRACE(c.fixture.name);
    const Outcome o = run(c.fixture);
    // The streamed text is evaluated only when the assertion fails, that is when an error is
    // present, so reading through o.error here is fine.
    ASSERT_FALSE(o.error) << o.error->text();
    ASSERT_FALSE(o.stalled);
    EXPECT_EQ(o.unread, 0u);
    ASSERT_FALSE(o.messages.empty());
    EXPECT_TRUE(std::holds_alternative<UpdateDone>(o.messages.back()));
    for (const ExpectedPixel& e : c.expected) {
        // The framebuffer is row-major with o.width pixels to a row.
        const BgraWord got = o.fb[e.y * o.width + e.x];
        // Channels are compared one byte at a time; a difference of whole words would let a small
        // error in a high byte look huge.
        for (int k = 0; k < 4; ++k) {
            const int a = static_cast<int>((got >> (8 * k)) & 0xFF);
            const int b = static_cast<int>((e.bgra >> (8 * k)) & 0xFF);
            ASSERT_LE(std::abs(a - b), e.tolerance)
                << "pixel " << e.x << "," << e.y << " channel " << k << ": " << std::hex << got
                << " vs " << e.bgra;
        }
    }
}

// Wraps a body into an update with one Tight rectangle at 0,0. The body is everything after the
// 12-byte rectangle header, beginning with the control byte, and may stop short on purpose.
// Rectangles larger than 64x64 must pass their own framebuffer size.
Fixture tight_stream(Buf body, std::uint16_t w, std::uint16_t h, WirePixelFormat f = rgb888(),
                     std::uint32_t fb_w = 64, std::uint32_t fb_h = 64) {
    StreamBuilder b;
    b.update(1).rect(0, 0, w, h, encoding::kTight).raw(body);
    return Fixture{"tight error", f, fb_w, fb_h, ProtocolLimits{}, b.bytes};
}

// Builds a basic or JPEG body in wire order: control byte, filter bytes if any, the compact length
// of z, then z. The length counts only z, not the head, so a palette stays outside the compressed
// part.
Buf with_length(std::uint8_t control, Buf head, const Buf& z) {
    StreamBuilder b;
    b.u8(control).raw(head).raw(compact_length(static_cast<std::uint32_t>(z.size()))).raw(z);
    return b.bytes;
}

}  // namespace

TEST(DecoderTight, PicturesOfEveryFilterStreamAndFormat) {
    expect_picture(tight_case());
    expect_picture(tight565_case());
}

TEST(DecoderTight, JpegRectanglesWithinTolerance) {
    if (!jpeg_ready()) GTEST_SKIP() << "built without TurboJPEG";
    expect_picture(tight_jpeg_case());
}

TEST(DecoderTight, FillReadsExactlyItsHeaderAndWritesRuns) {
    // 0x8F resets every stream; the header step takes 1 + 3 bytes.
    auto dec = ServerDecoder::create(rgb888(), 64, 64, ProtocolLimits{}).value();
    RecordingSink sink(64, 64);
    DecodeScratch scratch(64);
    StreamBuilder b;
    // The rectangle is 3x2 with colour 1,2,3. The closing 0xEE belongs to no message and lets the
    // step below prove that it takes 4 bytes and not all it is offered.
    b.update(1).rect(0, 0, 3, 2, encoding::kTight).u8(0x8F).u8(1).u8(2).u8(3).u8(0xEE);
    Bytes in(b.bytes);
    DecodeBudget budget;
    ASSERT_EQ(dec.step(in, sink, scratch, budget)->input, 1u);  // message type
    in = in.subspan(1);
    // Three bytes remain of the update header after the message type: one of padding and the
    // 16-bit rectangle count. The rectangle header that follows is four 16-bit numbers and a
    // 32-bit encoding, 12 bytes.
    ASSERT_EQ(dec.step(in, sink, scratch, budget)->input, 3u);
    in = in.subspan(3);
    ASSERT_EQ(dec.step(in, sink, scratch, budget)->input, 12u);
    in = in.subspan(12);
    // With 2 of the 4 bytes offered, the step reports the 2 still lacking and consumes nothing,
    // which is why the next call passes the same span again from its start.
    auto r = dec.step(in.first(2), sink, scratch, budget);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, DecodeStep::Kind::NeedBytes);
    EXPECT_EQ(r->needed, 2u);
    r = dec.step(in, sink, scratch, budget);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, DecodeStep::Kind::Consumed);
    EXPECT_EQ(r->input, 4u);
    // Fill runs need no input: one row per step, the last ends the update.
    EXPECT_TRUE(dec.can_progress_without_input());
    // One row is 3 pixels of 4 bytes, hence 12 bytes of output.
    r = dec.step({}, sink, scratch, budget);
    EXPECT_EQ(r->kind, DecodeStep::Kind::Consumed);
    EXPECT_EQ(r->output, 12u);
    // A step that cannot afford one whole pixel must stop without painting; the following step
    // then still yields the full 12 bytes of the second row.
    DecodeBudget small{UINT64_MAX, 3, 1};  // less than one pixel
    EXPECT_EQ(dec.step({}, sink, scratch, small)->kind, DecodeStep::Kind::BudgetSpent);
    r = dec.step({}, sink, scratch, budget);
    EXPECT_EQ(r->kind, DecodeStep::Kind::Message);
    EXPECT_EQ(r->output, 12u);
    EXPECT_FALSE(dec.can_progress_without_input());
    // The wire bytes are red 1, green 2, blue 3 and bgra_word takes blue first. Pixel 2,1 is the
    // far corner, so both rows were reached.
    EXPECT_EQ(sink.pixel(2, 1), bgra_word(3, 2, 1, 255));
    EXPECT_EQ(sink.fill_calls, 2u);
}

TEST(DecoderTight, CompressedDataThatEndsEarlyOrRunsLong) {
    // 4x4 copy = 48 decoded bytes.
    Buf pixels(48);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 3);
    {
        Deflater z;
        // Only 47 bytes come out of the stream where 48 are due, so the compressed input is used
        // up while the rectangle still waits for a byte.
        const Buf short_data(pixels.begin(), pixels.end() - 1);
        const Outcome o = run(tight_stream(with_length(0x00, {}, z.chunk(short_data)), 4, 4));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, ProtocolError::malformed("stalled Tight zlib stream"));
    }
    {
        Deflater z;
        // The opposite case: 49 bytes come out, one more than the rectangle holds. The surplus
        // must be refused, not dropped.
        Buf long_data = pixels;
        long_data.push_back(1);
        const Outcome o = run(tight_stream(with_length(0x00, {}, z.chunk(long_data)), 4, 4));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, ProtocolError::malformed("Tight expanded length"));
    }
    {
        // Buffered output released after the last compressed byte, under a
        // small output budget: the state goes on without input.
        Deflater z;
        const Fixture f = tight_stream(with_length(0x00, {}, z.chunk(pixels)), 4, 4);
        Feed feed;
        feed.budget = DecodeBudget{UINT64_MAX, 5, 1};
        const Outcome o = run(f, feed);
        ASSERT_FALSE(o.error) << o.error->text();
        EXPECT_FALSE(o.stalled);
        // Index 3 * 64 + 3 is pixel 3,3, the last of the rectangle, made from decoded bytes 45, 46
        // and 47 as red, green and blue. It is right only if decoding went on to the very end.
        EXPECT_EQ(o.fb[3 * 64 + 3], bgra_word(pixels[47], pixels[46], pixels[45], 255));
    }
}

// Feeds one faulty body per case to a run of its own and compares the exact error, kind and label
// together, so a refusal for another reason does not pass. JPEG cases are added only where JPEG
// works.
TEST(DecoderTight, Refusals) {
    WirePixelFormat depth32 = rgb888();
    depth32.depth = 32;  // maxima 255, depth 32: whole-pixel TPIXELs
    Deflater zi;
    // A 3x4 rectangle with a palette of more than two colours has one index byte per pixel, 12 in
    // all, the least that Tight sends compressed.
    Buf index(12, 1);
    index[7] = 5;
    // Filter 1 is the palette, and the next byte is the colour count less one: 3 means four
    // colours of 3 bytes. Valid indices are 0 to 3, so the 5 planted above is out of range.
    const Buf palette_head{1, 3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    ProtocolLimits small;
    small.max_compressed_bytes = 10;
    struct Case {
        const char* name;
        Fixture f;
        ProtocolError want;
    };
    // In the control byte 0x40 announces a filter byte, 0x80 is a fill and 0x90 a JPEG; 0xA0 is
    // none of these. Bodies that stop right after the offending byte show that the refusal does
    // not wait for more data. The width 2049 is one above the 2048 that Tight allows for basic
    // rectangles.
    std::vector<Case> cases = {
        {"control byte", tight_stream({0xA0}, 2, 2),
         ProtocolError::malformed("Tight control byte")},
        {"filter", tight_stream({0x40, 3}, 2, 2), ProtocolError::malformed("Tight filter")},
        {"gradient needs 3-byte pixels", tight_stream({0x40, 2}, 2, 2, depth32),
         ProtocolError::malformed("Tight gradient pixel format")},
        {"palette index", tight_stream(with_length(0x40, palette_head, zi.chunk(index)), 3, 4),
         ProtocolError::malformed("Tight palette index")},
        {"zero compressed length", tight_stream({0x00, 0x00}, 4, 4),
         ProtocolError::limit("Tight compressed payload")},
        {"zero JPEG length", tight_stream({0x90, 0x00}, 4, 4),
         ProtocolError::limit("Tight JPEG payload")},
        {"corrupt zlib", tight_stream({0x00, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 4, 4),
         ProtocolError::malformed("Tight zlib stream")},
        {"wide basic rectangle", tight_stream({0x00, 4, 1, 2, 3, 4}, 2049, 1, rgb888(), 2100, 1),
         ProtocolError::limit("Tight rectangle width")},
    };
    // Only the length 11 is sent, with no payload behind it, so the limit of 10 has to act on the
    // declared number alone.
    Fixture limited = tight_stream({0x00, 11}, 4, 4);
    limited.limits = small;
    cases.push_back(
        {"compressed length limit", limited, ProtocolError::limit("Tight compressed payload")});
    if (jpeg_ready()) {
        const Buf rgb(64 * 32 * 3, 90);
        // The picture is 64x32 but is sent for a 64x64 rectangle; a decoder that trusted either
        // size alone would leave rows unpainted or misplaced.
        const Buf j = make_jpeg(rgb, 64, 32, false);
        cases.push_back({"JPEG dimensions", tight_stream(with_length(0x90, {}, j), 64, 64),
                         ProtocolError::malformed("Tight JPEG dimensions")});
#if __has_include(<turbojpeg.h>)
        const Buf cmyk_px(8 * 8 * 4, 40);
        tjhandle tj = tjInitCompress();
        // With a null buffer and size 0, TurboJPEG allocates the output itself. It must be
        // released with tjFree, so the bytes are copied into cmyk first.
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(
            tjCompress2(tj, cmyk_px.data(), 8, 0, 8, TJPF_CMYK, &buf, &size, TJSAMP_444, 90, 0), 0);
        const Buf cmyk(buf, buf + size);
        tjFree(buf);
        tjDestroy(tj);
        cases.push_back({"CMYK JPEG", tight_stream(with_length(0x90, {}, cmyk), 8, 8),
                         ProtocolError::malformed("Tight JPEG pixel format")});
#endif
        cases.push_back({"not a JPEG", tight_stream({0x90, 3, 1, 2, 3}, 8, 8),
                         ProtocolError::malformed("Tight JPEG metadata")});
    }
    // A fill wider than basic data may be is painted.
    const Outcome wide_fill = run(tight_stream({0x80, 9, 8, 7}, 2100, 1, rgb888(), 2100, 1));
    EXPECT_FALSE(wide_fill.error) << wide_fill.error->text();
    EXPECT_EQ(wide_fill.fb.at(2099), wide_fill.fb.at(0));
    // Equal ends alone would also hold for an untouched framebuffer. This asks for some bit
    // outside the alpha byte, which colour 9,8,7 provides.
    EXPECT_NE(wide_fill.fb.at(0), wide_fill.fb.at(0) & 0xFF000000u) << "not painted";
    // A case without any error ends the whole test at the ASSERT, while a wrong error only marks
    // its case and the loop goes on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.f);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, c.want) << o.error->text();
    }
}

TEST(DecoderTight, ResetBitsRenewTheStreamsOfEveryKind) {
    // Stream 1 is used, then a fill, a JPEG and a basic rectangle each reset
    // it; every following rectangle starts a fresh zlib stream on it.
    Buf data(30);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    StreamBuilder b;
    // The count must match the rectangles written below: basic, fill, basic and the final basic
    // are 4, and the JPEG with the basic after it make 6.
    const int rects = jpeg_ready() ? 6 : 4;
    b.update(static_cast<std::uint16_t>(rects));
    // The high bits of the control byte pick the zlib stream, 0x10 being stream 1, and the low
    // four bits reset streams 0 to 3. A new Deflater writes a new zlib header, which is only
    // readable if stream 1 was reset before.
    auto basic = [&](std::uint8_t control) {
        Deflater z;  // fresh stream each time
        b.rect(0, 0, 5, 2, encoding::kTight).raw(with_length(control, {}, z.chunk(data)));
    };
    basic(0x10);
    // 0x82 is a fill with the reset bit of stream 1; a fill has no zlib data itself, yet the bit
    // must take effect.
    b.rect(0, 0, 1, 1, encoding::kTight).u8(0x82).u8(1).u8(2).u8(3);
    basic(0x10);
    if (jpeg_ready()) {
        const Buf j = make_jpeg(Buf(8 * 8 * 3, 100), 8, 8, false);
        b.rect(0, 0, 8, 8, encoding::kTight).raw(with_length(0x92, {}, j));
        basic(0x10);
    }
    // The reset has to happen before this rectangle's own data is inflated.
    basic(0x12);  // its own reset bit
    const Outcome o = run(Fixture{"resets", rgb888(), 64, 64, ProtocolLimits{}, b.bytes});
    ASSERT_FALSE(o.error) << o.error->text();
    EXPECT_EQ(o.unread, 0u);
    // Without the resets the second stream header would be refused.
    StreamBuilder bad;
    bad.update(2);
    for (int i = 0; i < 2; ++i) {
        Deflater z;
        bad.rect(0, 0, 5, 2, encoding::kTight).raw(with_length(0x10, {}, z.chunk(data)));
    }
    const Outcome o2 = run(Fixture{"no reset", rgb888(), 64, 64, ProtocolLimits{}, bad.bytes});
    ASSERT_TRUE(o2.error);
    EXPECT_EQ(*o2.error, ProtocolError::malformed("Tight zlib stream"));
}
