// RemoteFX, progressive RemoteFX and ClearCodec rectangles through the whole
// Graphics Pipeline: ZGFX-compressed messages of the library's streams
// (its encoders where it has them, hand-built ClearCodec bands otherwise)
// decoded into the software compositor, whose composed output must show
// what the library's own decoders make of the same streams.

#include <freerdp/codec/color.h>
#include <freerdp/codec/planar.h>
#include <gtest/gtest.h>

#include <cstring>

#include "egfx/pipeline.hpp"
#include "link/bitmap_codecs.hpp"
#include "logging/capture.hpp"
#include "rdp_codecs_testing/allocations.hpp"
#include "rdp_codecs_testing/clear_writer.hpp"
#include "rdp_codecs_testing/codec_pictures.hpp"
#include "rdp_codecs_testing/library_codecs.hpp"
#include "rdp_codecs_testing/progressive_writer.hpp"
#include "rdp_codecs_testing/zgfx_writer.hpp"

namespace {

using namespace rdp_engine::egfx;
using codec_test::Picture;
using rdp_engine::CompositorHolder;
using rdp_engine::compositor::LentPixels;
using rdp_engine::compositor::SoftwareCompositor;
using rdp_engine::compositor::Status;
using rdp_engine::compositor::SurfaceCompositor;
using rdp_engine::compositor::SurfaceCopy;
using rdp_engine::stats::Codec;

constexpr const char* kTarget = "rdp_engine::egfx";

// A software compositor that lends storage for pieces: rows wider than
// the piece, filled with a marker, and written into the surface only when
// committed.
class LendingCompositor final : public SurfaceCompositor {
  public:
    SoftwareCompositor inner;
    std::size_t lends = 0;
    std::size_t commits = 0;

    LentPixels lend_bgra(std::uint16_t surface, SurfaceRect rect) override {
        lent_.reset();
        if (!inner.surface_pixels(surface) || rect.width() == 0 || rect.height() == 0) return {};
        ++lends;
        stride_ = std::size_t{rect.width()} * 4 + 12;
        storage_.assign(stride_ * rect.height(), 0x5A);
        lent_ = std::pair{surface, rect};
        return {storage_, stride_};
    }
    void commit_bgra() override {
        if (!lent_) return;
        ++commits;
        inner.write_bgra(lent_->first, lent_->second, storage_, stride_);
        lent_.reset();
    }

    Status reset(std::uint32_t w, std::uint32_t h) override { return inner.reset(w, h); }
    Status create_surface(std::uint16_t s, std::uint16_t w, std::uint16_t h) override {
        return inner.create_surface(s, w, h);
    }
    void delete_surface(std::uint16_t s) override { inner.delete_surface(s); }
    void map_to_output(std::uint16_t s, std::uint32_t x, std::uint32_t y) override {
        inner.map_to_output(s, x, y);
    }
    void write_bgra(std::uint16_t s, SurfaceRect r, std::span<const std::uint8_t> p,
                    std::size_t stride) override {
        inner.write_bgra(s, r, p, stride);
    }
    void solid_fill(std::uint16_t s, std::uint32_t c, std::span<const SurfaceRect> r) override {
        inner.solid_fill(s, c, r);
    }
    void surface_to_surface(std::uint16_t a, std::uint16_t b,
                            std::span<const SurfaceCopy> c) override {
        inner.surface_to_surface(a, b, c);
    }
    void surface_to_cache(std::uint16_t s, SurfaceRect r, std::uint16_t slot) override {
        inner.surface_to_cache(s, r, slot);
    }
    void cache_to_surface(std::uint16_t slot, std::uint16_t s,
                          std::span<const SurfaceCopy> c) override {
        inner.cache_to_surface(slot, s, c);
    }
    void evict_cache_entry(std::uint16_t slot) override { inner.evict_cache_entry(slot); }
    runtime::Result<std::optional<std::uint32_t>, rdp_engine::compositor::CompositorError>
    end_frame(std::uint32_t f) override {
        return inner.end_frame(f);
    }
    bool supports_avc() override { return false; }
    Status write_avc(std::uint16_t s, const rdp_engine::compositor::AvcUpdate& u) override {
        return inner.write_avc(s, u);
    }

  private:
    std::vector<std::uint8_t> storage_;
    std::size_t stride_ = 0;
    std::optional<std::pair<std::uint16_t, SurfaceRect>> lent_;
};

// A pipeline with the engine's own codecs (and the library's planar
// decoder) over a software compositor whose output is `width` x `height`,
// with surface 1 of that size mapped at the origin; with `lending`, the
// compositor lends the codecs storage for their pieces.
struct Desktop {
    std::shared_ptr<CompositorHolder> holder = std::make_shared<CompositorHolder>();
    SoftwareCompositor* compositor = nullptr;
    LendingCompositor* lending = nullptr;
    std::unique_ptr<GraphicsPipeline> pipeline;
    zgfx_writer::Encoder zgfx;
    std::uint32_t frame = 0;

    Desktop(std::uint16_t width, std::uint16_t height, bool lend = false) {
        if (lend) {
            auto c = std::make_unique<LendingCompositor>();
            lending = c.get();
            compositor = &c->inner;
            holder->compositor = std::move(c);
        } else {
            auto c = std::make_unique<SoftwareCompositor>();
            compositor = c.get();
            holder->compositor = std::move(c);
        }
        pipeline = std::make_unique<GraphicsPipeline>(holder, nullptr, nullptr, std::nullopt,
                                                      rdp_engine::link::graphics_planar_codec());
        pipeline->start(1);
        send({pdu::ResetGraphics{width, height, {}}, pdu::CreateSurface{1, width, height, 0x20},
              pdu::MapSurfaceToOutput{1, 0, 0, 0}});
    }

    void send(const std::vector<Pdu>& pdus) {
        Bytes plain;
        for (const auto& p : pdus) encode_pdu(p, plain);
        auto r = pipeline->process(1, zgfx.message(plain));
        ASSERT_TRUE(r.is_ok()) << r.error().text();
    }
    // One frame holding the commands.
    void frame_of(std::vector<Pdu> pdus) {
        ++frame;
        pdus.insert(pdus.begin(), pdu::StartFrame{frame, 0});
        pdus.push_back(pdu::EndFrame{frame});
        send(pdus);
    }
    Picture output() const {
        Picture p(compositor->output_width(), compositor->output_height());
        p.bgra = compositor->output();
        return p;
    }
};

pdu::WireToSurface1 wire(std::uint16_t codec_id, Rect16 rect, const Bytes& data) {
    return pdu::WireToSurface1{1, codec_id, 0x20, rect, data};
}

// One frame of every RemoteFX rectangle of the picture, placed away from the
// corner: the output is the library's tile pipeline picture bit for bit.
TEST(EgfxCodecs, RemoteFxFramesReachTheOutput) {
    const Picture picture = codec_test::desktop_picture(200, 150, 3);
    for (bool rlgr3 : {false, true}) {
        SCOPED_TRACE(rlgr3 ? "RLGR3" : "RLGR1");
        const codec_test::RfxRect rects[] = {{0, 0, 120, 150}, {120, 30, 80, 90}};
        codec_test::RfxEncoding enc;
        enc.rlgr3 = rlgr3;
        const auto encoded = codec_test::library_rfx_encode(picture, rects, enc);
        Picture exact(256, 200);
        codec_test::library_rfx_tiles(encoded, 10, 20, exact);

        Desktop d(256, 200);
        d.frame_of({wire(codec::CaVideo, Rect16{10, 20, 210, 170}, encoded.stream)});
        const auto diff = codec_test::compare_colour(d.output(), exact);
        EXPECT_EQ(diff.pixels, 0u) << "max " << diff.max_channel;
        const auto t = d.pipeline->take_tallies();
        EXPECT_EQ(t.codecs.counts[static_cast<std::size_t>(Codec::RemoteFx)], 120u * 150 + 80 * 90);
    }
}

// Progressive frames keep their tiles per surface: a second frame that
// changes part of the picture redraws only that part, and the output
// follows the library's decoder within its colour conversion's rounding.
// A surface deleted and created again starts without tiles.
TEST(EgfxCodecs, ProgressiveFramesUpdateTheirSurface) {
    Picture picture = codec_test::desktop_picture(300, 200, 5);
    codec_test::LibraryProgressiveEncoder enc;
    codec_test::LibraryProgressiveDecoder lib;
    lib.create_surface(1, 300, 200);
    Picture theirs(300, 200);

    Desktop d(300, 200);
    const codec_test::RfxRect whole[] = {{0, 0, 300, 200}};
    const Bytes first = enc.encode(picture, whole);
    ASSERT_TRUE(lib.decode(1, first, theirs, 1));
    d.frame_of({pdu::WireToSurface2{1, codec::CaProgressive, 1, 0x20, first}});
    EXPECT_LE(codec_test::compare_colour(d.output(), theirs).max_channel, 1);
    EXPECT_LE(codec_test::compare_colour(d.output(), picture).max_channel, 40);

    for (std::uint32_t y = 70; y < 130; ++y)
        for (std::uint32_t x = 100; x < 220; ++x)
            std::memset(picture.at(x, y), 0x30 + int(x % 7) * 20, 3);
    const codec_test::RfxRect changed[] = {{100, 70, 120, 60}};
    const Bytes second = enc.encode(picture, changed);
    ASSERT_TRUE(lib.decode(1, second, theirs, 2));
    d.frame_of({pdu::WireToSurface2{1, codec::CaProgressive, 1, 0x20, second}});
    EXPECT_LE(codec_test::compare_colour(d.output(), theirs).max_channel, 1);
    const auto t = d.pipeline->take_tallies();
    EXPECT_EQ(t.codecs.counts[static_cast<std::size_t>(Codec::Progressive)], 300u * 200 + 120 * 60);

    // A difference tile refines the tile the surface holds; once the
    // surface was deleted and created again it has none to refine.
    const codec_test::Bands full{};
    const auto tile = codec_test::forward_tile(picture, 0, 0, false, {full, full, full});
    std::array<Bytes, 3> zero;
    for (int c = 0; c < 3; ++c) {
        zero[c] = codec_test::rlgr1_encode(codec_test::first_pass_values(
            std::vector<std::int16_t>(tile.planes[c].size(), 0), false, full));
    }
    codec_test::RegionBlock region;
    region.rects = {{0, 0, 64, 64}};
    region.quant = {codec_test::pack_bands(codec_test::Bands{6, 6, 6, 6, 6, 6, 6, 6, 6, 6})};
    region.tiles.push_back(codec_test::tile_simple({0, 0, 0}, 0, 0, true, zero));
    codec_test::ProgressiveWriter w;
    w.frame_begin().region(region).frame_end();
    logging::testing::Capture capture;
    d.frame_of({pdu::WireToSurface2{1, codec::CaProgressive, 1, 0x20, w.bytes}});
    EXPECT_EQ(capture.count(kTarget, "progressive tile dropped"), 0u);
    EXPECT_EQ(d.pipeline->take_tallies().pixels, 64u * 64);
    d.send({pdu::DeleteSurface{1}, pdu::CreateSurface{1, 300, 200, 0x20},
            pdu::MapSurfaceToOutput{1, 0, 0, 0}});
    d.frame_of({pdu::WireToSurface2{1, codec::CaProgressive, 1, 0x20, w.bytes}});
    const auto dropped = capture.find(kTarget, "progressive tile dropped");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->text_field("error"), "difference tile without a decoded tile");
    EXPECT_EQ(d.pipeline->take_tallies().pixels, 0u);
}

// ClearCodec rectangles share the decoder's caches from one command to the
// next: the second band stream is all V-bar hits of the first.
TEST(EgfxCodecs, ClearCodecRectanglesKeepTheirCaches) {
    const Picture picture = codec_test::desktop_picture(160, 100, 4);
    codec_test::ClearBandEncoder enc;
    const Bytes first = enc.encode(picture);
    const Bytes again = enc.encode(picture);
    ASSERT_LT(again.size(), first.size() / 10);
    const Bytes residual = codec_test::clear_residual_stream(picture);

    // (The library wants the streams' sequence numbers in order; the
    // residual stream numbers itself from 0.)
    codec_test::LibraryClearDecoder lib, lib_residual;
    Bytes a, b, c;
    ASSERT_TRUE(lib.decode(first, 160, 100, a));
    ASSERT_TRUE(lib.decode(again, 160, 100, b));
    ASSERT_TRUE(lib_residual.decode(residual, 160, 100, c));
    Picture expected(400, 120);
    expected.paint({0, 0, 160, 100}, a, 160 * 4);
    expected.paint({200, 10, 360, 110}, b, 160 * 4);

    Desktop d(400, 120);
    d.frame_of({wire(codec::ClearCodec, Rect16{0, 0, 160, 100}, first),
                wire(codec::ClearCodec, Rect16{200, 10, 360, 110}, again)});
    EXPECT_EQ(codec_test::compare_colour(d.output(), expected).pixels, 0u);
    EXPECT_EQ(b, picture.bgra);

    // Residual runs over the first rectangle.
    expected.paint({0, 0, 160, 100}, c, 160 * 4);
    d.frame_of({wire(codec::ClearCodec, Rect16{0, 0, 160, 100}, residual)});
    EXPECT_EQ(codec_test::compare_colour(d.output(), expected).pixels, 0u);
    EXPECT_EQ(d.pipeline->take_tallies().codecs.counts[static_cast<std::size_t>(Codec::ClearCodec)],
              3u * 160 * 100);
}

// A ClearCodec picture costs at most its rectangle, which lies on its
// surface: a short stream over the decoder's 8192 x 8192 limit allocates
// nothing of that size on a small surface.
TEST(EgfxCodecs, ClearCodecAllocatesNoMoreThanItsSurface) {
    logging::testing::Capture capture;
    Desktop d(256, 128);
    codec_test::ClearWriter w;
    w.run({1, 2, 3}, 8192u * 8192u);
    const Bytes stream = w.bytes();
    const std::size_t surface_bytes = 256 * 128 * 4;
    {
        codec_test::AllocationWatch watch;
        d.frame_of({wire(codec::ClearCodec, Rect16{0, 0, 8192, 8192}, stream)});
        EXPECT_LT(watch.largest(), surface_bytes);
    }
    EXPECT_TRUE(capture.find(kTarget, "WireToSurface1 rectangle outside its surface"));
    // The decoder's cache slots come with its first rectangle.
    d.frame_of({wire(codec::ClearCodec, Rect16{0, 0, 1, 1}, stream)});
    {
        codec_test::AllocationWatch watch;
        d.frame_of({wire(codec::ClearCodec, Rect16{0, 0, 256, 128}, stream)});
        EXPECT_LE(watch.largest(), surface_bytes);
    }
    const Picture out = d.output();
    EXPECT_EQ((std::vector<int>{out.at(255, 127)[0], out.at(255, 127)[1], out.at(255, 127)[2]}),
              (std::vector<int>{1, 2, 3}));
}

// A stream a codec refuses ends only its own command, with the codec's
// error; the rest of the message is carried out.
TEST(EgfxCodecs, RefusedStreamsEndOnlyTheirCommand) {
    logging::testing::Capture capture;
    Desktop d(64, 64);
    const Bytes fill(4 * 4 * 4, 0xC8);
    d.frame_of(
        {wire(codec::CaVideo, Rect16{0, 0, 64, 64}, Bytes{0xC4, 0xCC, 0x06, 0, 0, 0}),
         pdu::WireToSurface2{1, codec::CaProgressive, 1, 0x20, Bytes{0xC1, 0xCC, 0x03, 0, 0, 0}},
         wire(codec::ClearCodec, Rect16{0, 0, 8, 8}, Bytes{0x00}),
         wire(codec::Uncompressed, Rect16{2, 2, 6, 6}, fill)});
    const std::pair<const char*, const char*> events[] = {
        {"RemoteFX rectangle not decoded", "RemoteFX "},
        {"progressive bitmap not decoded", "progressive stream: "},
        {"ClearCodec rectangle not decoded", "ClearCodec stream: "}};
    for (const auto& [event, prefix] : events) {
        SCOPED_TRACE(event);
        const auto e = capture.find(kTarget, event);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->level, logging::Level::Warn);
        const std::string error = e->text_field("error").value_or("");
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    }
    EXPECT_EQ(d.output().at(3, 3)[0], 0xC8);
    EXPECT_EQ(d.pipeline->frames_decoded(), 1u);
}

// Where the compositor lends storage, the codecs decode into it and commit
// each piece: the output is the one the copied pieces give, pixel for
// pixel, and a planar stream that does not decode commits nothing, so the
// surface keeps what it showed.
TEST(EgfxCodecs, PiecesDecodedIntoLentStorageShowAsCopiedOnesDo) {
    const Picture picture = codec_test::desktop_picture(200, 150, 6);
    const codec_test::RfxRect rects[] = {{0, 0, 120, 150}, {120, 30, 80, 90}};
    const auto rfx = codec_test::library_rfx_encode(picture, rects, {});
    codec_test::LibraryProgressiveEncoder progressive;
    const codec_test::RfxRect part[] = {{30, 20, 100, 70}};
    const Bytes tiles = progressive.encode(picture, part);
    // The library's planar encoder writes the last row first.
    constexpr std::uint32_t kW = 37, kH = 19;
    Picture small(kW, kH);
    for (std::uint32_t y = 0; y < kH; ++y)
        std::memcpy(small.at(0, kH - 1 - y), picture.at(0, y + 40), kW * 4);
    BITMAP_PLANAR_CONTEXT* encoder =
        freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_RLE, kW, kH);
    UINT32 size = 0;
    BYTE* encoded = freerdp_bitmap_compress_planar(encoder, small.bgra.data(), PIXEL_FORMAT_BGRX32,
                                                   kW, kH, kW * 4, nullptr, &size);
    ASSERT_NE(encoded, nullptr);
    const Bytes planar(encoded, encoded + size);
    free(encoded);
    freerdp_bitmap_planar_context_free(encoder);

    auto draw = [&](Desktop& d) {
        d.frame_of({wire(codec::CaVideo, Rect16{10, 20, 210, 170}, rfx.stream)});
        d.frame_of({pdu::WireToSurface2{1, codec::CaProgressive, 1, 0x20, tiles}});
        d.frame_of({wire(codec::Planar, Rect16{150, 100, 150 + kW, 100 + kH}, planar)});
    };
    Desktop copied(256, 200);
    Desktop lent(256, 200, true);
    draw(copied);
    draw(lent);
    EXPECT_GT(lent.lending->commits, 2u);
    EXPECT_EQ(lent.lending->commits, lent.lending->lends);
    EXPECT_EQ(codec_test::compare_colour(lent.output(), copied.output()).pixels, 0u);
    EXPECT_EQ(lent.pipeline->take_tallies().pixels, copied.pipeline->take_tallies().pixels);

    logging::testing::Capture capture;
    const Picture before = lent.output();
    const std::size_t commits = lent.lending->commits;
    Bytes broken = planar;
    broken.resize(broken.size() / 2);
    lent.frame_of({wire(codec::Planar, Rect16{150, 100, 150 + kW, 100 + kH}, broken)});
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget, "planar rectangle not decoded"));
    EXPECT_EQ(lent.lending->commits, commits);
    EXPECT_EQ(codec_test::compare_colour(lent.output(), before).pixels, 0u);
}

}  // namespace
