// The decoder's frame: message types, update and rectangle headers, budget
// rules, pseudo-rectangles and the encoding tally.

#include <gtest/gtest.h>

#include "rfb_protocol_testing/decoder_harness.hpp"

using namespace rfb_test;

namespace {

// Bundles a decoder with the sink and scratch it works on, so that a test can drive single steps
// and look at the state between them. The result of create is unwrapped at once, so pass only
// arguments that it accepts.
struct Direct {
    explicit Direct(std::uint32_t w = 64, std::uint32_t h = 64, ProtocolLimits l = {},
                    WirePixelFormat f = rgb888())
        : dec(*ServerDecoder::create(f, w, h, l)), sink(w, h), scratch(w) {}
    // The budget comes in by value, so what a step spends is lost to the caller. Consumed bytes
    // stay in the caller's buffer, which must drop r->input of them before the next call.
    StepResult step(const Buf& in, DecodeBudget b = DecodeBudget::unlimited()) {
        return dec.step(in, sink, scratch, b);
    }
    ServerDecoder dec;
    RecordingSink sink;
    DecodeScratch scratch;
};

// ASSERT_TRUE leaves only this helper when r is an error: it keeps r-> from being used on it,
// while the calling test goes on.
void expect_need(const StepResult& r, std::uint64_t n) {
    ASSERT_TRUE(r.is_ok()) << r.error().text();
    EXPECT_EQ(r->kind, DecodeStep::Kind::NeedBytes);
    EXPECT_EQ(r->needed, n);
}

std::vector<std::string> names(const Outcome& o) {
    std::vector<std::string> v;
    for (const auto& m : o.messages) v.push_back(describe(m));
    return v;
}

}  // namespace

TEST(DecoderCreate, ChecksFormatAndSize) {
    ProtocolLimits l;
    WirePixelFormat bad = rgb888();
    bad.bits_per_pixel = 12;
    EXPECT_EQ(ServerDecoder::create(bad, 10, 10, l).error().kind,
              ProtocolErrorKind::InvalidPixelFormat);
    EXPECT_EQ(ServerDecoder::create(rgb888(), 0, 10, l).error(),
              ProtocolError::limit("framebuffer dimensions"));
    // 20000x100 is only 2,000,000 pixels, far fewer than the 8192x16384 accepted below, so it is
    // the long side that is refused and not the area.
    EXPECT_EQ(ServerDecoder::create(rgb888(), 20000, 100, l).error(),
              ProtocolError::limit("framebuffer dimensions"));
    // 20x20 at 4 bytes a pixel takes 1600 bytes, one more than this limit of 1599.
    l.max_framebuffer_bytes = 400 * 4 - 1;
    EXPECT_EQ(ServerDecoder::create(rgb888(), 20, 20, l).error(),
              ProtocolError::limit("framebuffer bytes"));
    EXPECT_TRUE(ServerDecoder::create(rgb888(), 8192, 16384, ProtocolLimits{}).is_ok());
}

TEST(DecoderFrame, EmptyInputAndBell) {
    Direct d;
    expect_need(d.step({}), 1);
    auto r = d.step({2, 2});
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->kind, DecodeStep::Kind::Message);
    EXPECT_EQ(r->input, 1u);
    EXPECT_EQ(describe(*r->message), "Bell");
    EXPECT_TRUE(std::holds_alternative<state::MessageType>(d.dec.state()));
}

TEST(DecoderFrame, UnknownMessageType) {
    Direct d;
    auto r = d.step({7});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().text(), "unsupported server message type 7");
}

TEST(DecoderFrame, BudgetRules) {
    Direct d;
    DecodeBudget none{UINT64_MAX, UINT64_MAX, 0};
    EXPECT_EQ(d.step({2}, none)->kind, DecodeStep::Kind::BudgetSpent);
    // A rectangle header with 11 input bytes of budget consumes nothing.
    StreamBuilder b;
    b.update(1);
    ASSERT_EQ(d.step(b.bytes)->input, 1u);
    Buf rest(b.bytes.begin() + 1, b.bytes.end());
    ASSERT_EQ(d.step(rest)->input, 3u);
    StreamBuilder rect;
    rect.rect(0, 0, 0, 0, 0);
    // The header takes 12 bytes: four 16-bit fields and a 32-bit encoding. All 12 are there, so
    // the answer is BudgetSpent and not NeedBytes, and the state stays put for another try.
    auto r = d.step(rect.bytes, DecodeBudget{11, UINT64_MAX, 5});
    EXPECT_EQ(r->kind, DecodeStep::Kind::BudgetSpent);
    EXPECT_TRUE(std::holds_alternative<state::RectangleHeader>(d.dec.state()));
    // Budget counters are spent in place.
    DecodeBudget budget{100, 100, 5};
    // Calls the decoder directly, because Direct::step would spend a copy of the budget. The one
    // rectangle is empty and ends the update, so a single step gives the message: 100 - 12 = 88
    // bytes and 5 - 1 = 4 steps are left.
    r = d.dec.step(rect.bytes, d.sink, d.scratch, budget);
    ASSERT_EQ(r->kind, DecodeStep::Kind::Message);
    EXPECT_EQ(budget.input_bytes, 88u);
    EXPECT_EQ(budget.steps, 4u);
}

TEST(DecoderFrame, UpdateCounts) {
    Fixture f{"updates", rgb888(), 64, 64, {}, {}};
    StreamBuilder b;
    b.update(0);
    b.update(3);
    for (int i = 0; i < 3; ++i) b.rect(0, 0, 0, 0, 0);
    // A count of 65535 leaves the update open until LastRect. LastRect itself is not counted, so
    // this gives UpdateDone 3.
    b.update(65535);
    for (int i = 0; i < 3; ++i) b.rect(1, 1, 0, 0, 5);
    b.rect(0, 0, 0, 0, encoding::kLastRect);
    // LastRect also ends an update with an explicit count.
    b.update(10);
    b.rect(0, 0, 0, 0, 0).rect(0, 0, 0, 0, encoding::kLastRect);
    f.stream = b.bytes;
    auto o = run(f);
    ASSERT_FALSE(o.error) << o.error->text();
    EXPECT_EQ(names(o), (std::vector<std::string>{"UpdateDone 0", "UpdateDone 3", "UpdateDone 3",
                                                  "UpdateDone 1"}));
}

TEST(DecoderFrame, RectangleLimits) {
    Direct d;
    StreamBuilder too_many;
    too_many.update(4097);
    EXPECT_EQ(d.step(too_many.bytes)->input, 1u);
    Buf rest(too_many.bytes.begin() + 1, too_many.bytes.end());
    EXPECT_EQ(d.step(rest).error(), ProtocolError::limit("rectangles per update"));

    Fixture f{"until last rect", rgb888(), 64, 64, {}, {}};
    StreamBuilder b;
    // 65535 is not held against the limit as a count; the headers are counted as they come
    // instead. 4096 of them pass, and LastRect after them is not one too many.
    b.update(65535);
    for (int i = 0; i < 4096; ++i) b.rect(0, 0, 0, 0, 0);
    b.rect(0, 0, 0, 0, encoding::kLastRect);
    f.stream = b.bytes;
    auto ok = run(f);
    ASSERT_FALSE(ok.error);
    EXPECT_EQ(names(ok), std::vector<std::string>{"UpdateDone 4096"});
    // The 4097th header before LastRect is refused.
    StreamBuilder c;
    c.update(65535);
    for (int i = 0; i < 4097; ++i) c.rect(0, 0, 0, 0, 0);
    f.stream = c.bytes;
    auto bad = run(f);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(*bad.error, ProtocolError::limit("rectangles per update"));
}

TEST(DecoderFrame, RectanglesOutsideAndUnknownEncodings) {
    Fixture f{"outside", rgb888(), 1024, 768, {}, {}};
    StreamBuilder b;
    b.update(1).rect(1000, 0, 100, 10, 0);
    f.stream = b.bytes;
    auto o = run(f);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->text(),
              "framebuffer rectangle 1/1 uses encoding 0 at 1000,0 100x10, outside framebuffer "
              "1024x768");
    // Checked before the empty test, also for an empty rectangle.
    StreamBuilder e;
    // The first rectangle has an unknown encoding but is empty and inside, so it is passed over.
    // The second is empty too, yet x = 2000 lies outside the width of 1024 and fails as rectangle
    // 2.
    e.update(2).rect(0, 0, 0, 0, 4242).rect(2000, 0, 0, 0, 4242);
    f.stream = e.bytes;
    o = run(f);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, ProtocolErrorKind::FramebufferRectOutside);
    EXPECT_EQ(o.error->rect_index, 2);
    StreamBuilder u;
    u.update(1).rect(0, 0, 1, 1, 4242);
    f.stream = u.bytes;
    o = run(f);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->text(), "unsupported framebuffer encoding 4242");
}

TEST(DecoderFrame, DesktopSizeAndPointer) {
    Fixture f{"desktop size", rgb888(), 64, 64, {}, {}};
    StreamBuilder b;
    // The DesktopSize rectangle at 9,9 would not fit the old 64x64, so the bounds check must not
    // apply to it. The raw rectangle ends exactly at 100,50 and passes only if the resize has
    // already taken effect.
    b.update(3)
        .rect(5, 6, 0, 0, encoding::kPointerPos)
        .rect(9, 9, 100, 50, encoding::kDesktopSize)
        .rect(90, 40, 10, 10, 0);  // inside the new size
    for (int i = 0; i < 100; ++i) b.px32(1, 2, 3);
    f.stream = b.bytes;
    auto o = run(f);
    ASSERT_FALSE(o.error) << o.error->text();
    EXPECT_EQ(o.width, 100u);
    EXPECT_EQ(o.height, 50u);
    EXPECT_EQ(o.events.front(), "resize 100x50");

    for (auto [w, h] : {std::pair{0, 768}, std::pair{20000, 100}}) {
        StreamBuilder s;
        s.update(1).rect(0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                         encoding::kDesktopSize);
        f.stream = s.bytes;
        o = run(f);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, ProtocolError::limit("framebuffer dimensions"));
    }
    ProtocolLimits small;
    // Exactly the 16384 bytes of the starting 64x64 size, so the decoder can still be created;
    // 65x64 needs 16640 and is refused.
    small.max_framebuffer_bytes = 64 * 64 * 4;
    f.limits = small;
    StreamBuilder s;
    s.update(1).rect(0, 0, 65, 64, encoding::kDesktopSize);
    f.stream = s.bytes;
    o = run(f);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::limit("framebuffer bytes"));
}

TEST(DecoderFrame, PointerPositionReachesSink) {
    Direct d;
    StreamBuilder b;
    // The position travels in x and y of an empty rectangle, so no payload follows the 12-byte
    // header.
    b.update(1).rect(17, 23, 0, 0, encoding::kApplePointerPos);
    auto r = d.step(b.bytes);
    Buf rest(b.bytes.begin() + 1, b.bytes.end());
    ASSERT_EQ(d.step(rest)->input, 3u);
    rest.erase(rest.begin(), rest.begin() + 3);
    r = d.step(rest);
    ASSERT_EQ(r->kind, DecodeStep::Kind::Message);
    ASSERT_TRUE(d.sink.pointer_position());
    EXPECT_EQ((*d.sink.pointer_position())[0], 17);
    EXPECT_EQ((*d.sink.pointer_position())[1], 23);
}

TEST(DecoderFrame, EncryptionInfoAsLastRectangle) {
    Direct d;
    StreamBuilder b;
    b.update(1).rect(0, 0, 0, 0, encoding::kAppleEncryptionInfo);
    for (int i = 0; i < 36; ++i) b.u8(static_cast<std::uint8_t>(i));
    Buf in = b.bytes;
    std::vector<std::string> seen;
    // Feeds what is left until the decoder asks for more. The input runs empty before the last
    // message, so stopping on empty input would miss UpdateDone.
    while (true) {
        auto r = d.step(in);
        ASSERT_TRUE(r.is_ok());
        if (r->kind == DecodeStep::Kind::NeedBytes) break;
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->input));
        if (r->kind == DecodeStep::Kind::Message) {
            seen.push_back(describe(*r->message));
            if (auto* e = std::get_if<EncryptionInfo>(&*r->message)) {
                EXPECT_EQ(e->bytes[35], 35);
            }
            // The payload ended the input, but the end of the update is still to be reported. A
            // caller has to step again with no bytes instead of waiting for the peer.
            if (seen.size() == 1) {
                EXPECT_TRUE(in.empty());
                EXPECT_TRUE(d.dec.can_progress_without_input());
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"EncryptionInfo", "UpdateDone 1"}));
    EXPECT_FALSE(d.dec.can_progress_without_input());
}

TEST(DecoderFrame, MediaInfo) {
    Fixture f{"media", rgb888(), 64, 64, {}, {}};
    StreamBuilder b;
    // Each media payload starts with a 16-bit length, and length 0 is still reported. These
    // messages come in the middle of the update, before its UpdateDone.
    b.update(3)
        .rect(0, 0, 0, 0, encoding::kMediaInfo)
        .u16(3)
        .u8(1)
        .u8(2)
        .u8(3)
        .rect(0, 0, 0, 0, encoding::kOtherMediaInfo2)
        .u16(0)
        .rect(0, 0, 0, 0, 0);
    f.stream = b.bytes;
    auto o = run(f);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(names(o),
              (std::vector<std::string>{"MediaInfo 3", "OtherMediaInfo 1109 0", "UpdateDone 3"}));
    f.limits.max_media_info_bytes = 2;
    o = run(f);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::limit("media info payload"));
}

TEST(DecoderFrame, EncodingTally) {
    Fixture f{"tally", rgb888(), 64, 64, {}, {}};
    StreamBuilder b;
    b.update(27);
    for (int i = 0; i < 25; ++i) b.rect(0, 0, 0, 0, 5000 + i);  // empty: skipped
    b.rect(0, 0, 2, 3, 0);
    for (int i = 0; i < 6; ++i) b.px32(0, 0, 0);
    b.rect(0, 0, 0, 0, 5000);
    f.stream = b.bytes;
    auto o = run(f);
    ASSERT_FALSE(o.error) << o.error->text();
    // The tally stops at 24 encodings, 5000 to 5023 in order of first sight. 5024 and 0 find it
    // full, while the repeated 5000 still raises its entry to 2.
    ASSERT_EQ(o.tally.size(), 24u);
    EXPECT_EQ(o.tally[0], (EncodingCount{2, 5000}));
    EXPECT_EQ(o.tally[23], (EncodingCount{1, 5023}));
    for (const auto& e : o.tally) EXPECT_NE(e.encoding, 0);  // the 25th and later: not tallied
}

TEST(DecoderFrame, SinkCounters) {
    RecordingSink sink(1, 1);
    sink.note_rectangle(0, 10, 20);
    sink.note_rectangle(0, 1, 1);
    EXPECT_EQ(sink.rectangles_seen(), 2u);
    EXPECT_EQ(sink.pixels_seen(), 201u);
    EXPECT_TRUE(sink.tally_changed());
    sink.clear_tally_changed();
    // An encoding already in the tally only raises its count, here to 3, and does not set the flag
    // again.
    sink.note_rectangle(0, 1, 1);
    EXPECT_FALSE(sink.tally_changed());
    EXPECT_EQ(sink.encoding_tally()[0].count, 3u);
}

TEST(DecoderFrame, SinkFailureIsReturned) {
    Direct d;
    d.sink.fail_with = ProtocolError::sink_rejected("framebuffer write");
    StreamBuilder b;
    b.update(1).rect(0, 0, 1, 1, 0).px32(1, 1, 1);
    Buf in = b.bytes;
    StepResult r = d.step(in);
    // The steps before the pixel write succeed; the loop drops what each one consumed and ends on
    // the first error.
    while (r.is_ok()) {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->input));
        r = d.step(in);
    }
    EXPECT_EQ(r.error(), ProtocolError::sink_rejected("framebuffer write"));
}

TEST(DecoderScratch, Width) {
    DecodeScratch s(100);
    // Width 100 needs just 400 bytes, but the row starts at 16 KiB. 5000 * 4 = 20000 is above that
    // and is used as it is.
    EXPECT_EQ(s.row.size(), 16u * 1024);
    EXPECT_EQ(DecodeScratch(5000).row.size(), 20000u);
    ProtocolLimits l;
    EXPECT_EQ(s.ensure_width(16385, l).error(), ProtocolError::limit("decode scratch width"));
    ASSERT_TRUE(s.ensure_width(8000, l).is_ok());
    EXPECT_EQ(s.row.size(), 32000u);
    // A narrower width keeps the larger row instead of shrinking it.
    ASSERT_TRUE(s.ensure_width(10, l).is_ok());
    EXPECT_EQ(s.row.size(), 32000u);
}
