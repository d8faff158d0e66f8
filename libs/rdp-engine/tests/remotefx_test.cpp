/*
 * Checks the RemoteFx decoder against a library codec. Each pass encodes one picture with the
 * library, then decodes that stream three ways onto equal 256x200 surfaces: with the library's
 * decoder, with library_rfx_tiles and with RemoteFx through decode_ours. The surfaces are then
 * compared pixel by pixel, across both rlgr3 settings and a range of quantiser tables.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "remotefx/remotefx.hpp"
#include "simd/kernels.hpp"
#include "support/codec_pictures.hpp"
#include "support/library_codecs.hpp"

namespace {

using codec_test::Picture;
using rdp_engine::compositor::SurfaceRect;
using rdp_engine::remotefx::RemoteFx;

struct Decoded {
    Picture surface;
    // The value a successful decode returned; stays 0 when it failed.
    std::size_t pieces = 0;
    std::size_t sink_calls = 0;
};

// Paints every rectangle the decoder hands to its sink onto a fresh surface. A failed decode marks
// the test failed but still returns, with whatever was painted before the error.
Decoded decode_ours(RemoteFx& rfx, std::span<const std::uint8_t> stream, SurfaceRect dest,
                    std::uint32_t w, std::uint32_t h) {
    Decoded d{Picture(w, h), 0, 0};
    auto r = rfx.decode(stream, dest, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                        [&](const SurfaceRect& rect, std::span<const std::uint8_t> px, std::size_t stride) {
                            d.surface.paint(rect, px, stride);
                            ++d.sink_calls;
                        });
    EXPECT_TRUE(r.is_ok()) << (r ? "" : r.error().text());
    if (r) d.pieces = *r;
    return d;
}

TEST(RemoteFxLibrary, MatchesTheLibrary) {
    const Picture picture = codec_test::desktop_picture(200, 150, 3);
    const codec_test::RfxRect rects[] = {{0, 0, 200, 150}};
    for (bool rlgr3 : {false, true}) {
        codec_test::RfxEncoding enc;
        enc.rlgr3 = rlgr3;
        const auto encoded = codec_test::library_rfx_encode(picture, rects, enc);
        Picture theirs(256, 200);
        // ASSERT leaves the test at once, so nothing is compared with a half-decoded reference.
        ASSERT_TRUE(codec_test::library_rfx_decode(encoded.stream, 10, 20, theirs));
        Picture exact(256, 200);
        codec_test::library_rfx_tiles(encoded, 10, 20, exact);
        // A new decoder for each pass, so no state carries over from the previous stream.
        RemoteFx rfx;
        // The library calls take only the origin 10, 20; this rectangle also needs the far edges:
        // 10 + 200 = 210 and 20 + 150 = 170.
        const Decoded ours = decode_ours(rfx, encoded.stream, {10, 20, 210, 170}, 256, 200);
        const auto d1 = codec_test::compare_colour(ours.surface, exact);
        const auto d2 = codec_test::compare_colour(ours.surface, theirs);
        const auto d3 = codec_test::compare_colour(exact, theirs);
        // No pixel may differ from the tile result, while the library's own decode may be off by
        // one level per channel.
        EXPECT_EQ(d1.pixels, 0u) << "max " << d1.max_channel;
        EXPECT_LE(d2.max_channel, 1) << d2.pixels;
        printf("rlgr3 %d: exact %zu/%d lib %zu/%d exact-vs-lib %zu/%d pieces %zu\n", rlgr3, d1.pixels, d1.max_channel,
               d2.pixels, d2.max_channel, d3.pixels, d3.max_channel, ours.pieces);
    }
}

}  // namespace
namespace {
TEST(RemoteFxLibrary, Quants) {
    const Picture picture = codec_test::desktop_picture(200, 150, 3);
    const codec_test::RfxRect rects[] = {{0, 0, 200, 150}};
    std::vector<codec_test::QuantValues> tables = {
        {6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6},
        {6, 6, 15, 6, 6, 15, 6, 6, 15, 6}, {6, 15, 6, 6, 15, 6, 6, 15, 6, 6}};
    // Adds ten flat tables, 6 to 15, to the four uneven ones: 14 passes.
    for (std::uint32_t q = 6; q <= 15; ++q) tables.push_back({q, q, q, q, q, q, q, q, q, q});
    for (auto& t : tables) {
        codec_test::RfxEncoding enc;
        // The table under test sits at index 0 and the default at index 1, the index quant_cb is
        // given.
        enc.quants = {t, codec_test::kDefaultQuant};
        enc.quant_cb = 1;
        const auto encoded = codec_test::library_rfx_encode(picture, rects, enc);
        Picture theirs(256, 200);
        ASSERT_TRUE(codec_test::library_rfx_decode(encoded.stream, 10, 20, theirs));
        Picture exact(256, 200);
        codec_test::library_rfx_tiles(encoded, 10, 20, exact);
        RemoteFx rfx;
        const Decoded ours = decode_ours(rfx, encoded.stream, {10, 20, 210, 170}, 256, 200);
        const auto d1 = codec_test::compare_colour(ours.surface, exact);
        const auto d2 = codec_test::compare_colour(ours.surface, theirs);
        Picture src(256, 200);
        // Shifts the source to where the decoders paint: its pixel 0, 0 lands at 10, 20 and 199,
        // 149 at 209, 169.
        for (std::uint32_t y = 0; y < 150; ++y) for (std::uint32_t x = 0; x < 200; ++x) std::memcpy(src.at(x + 10, y + 20), picture.at(x, y), 4);
        auto e1 = codec_test::compare_colour(ours.surface, src);
        auto e2 = codec_test::compare_colour(theirs, src);
        auto e3 = codec_test::compare_colour(exact, src);
        // The differences are printed for comparison, not asserted.
        printf("q %u %u %u: exact %zu/%d lib %zu/%d  err ours %d lib %d exact %d\n", t[0], t[1], t[2], d1.pixels, d1.max_channel, d2.pixels, d2.max_channel, e1.max_channel, e2.max_channel, e3.max_channel);
    }
}
}
