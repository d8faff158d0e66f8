// The tile decoder on libx265 and libx264 streams made here, one stream per
// tile: every picture lands in its tile's slot exactly as FFmpeg decodes it,
// decoding-order numbers come back, and the session rules of both modes.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media_linux/annexb.hpp"
#include "media_linux/tile_decoder.hpp"
#include "media_linux_testing/streams.hpp"

namespace {

namespace dec = apple_media::decoder;
using apple_media::MediaError;
using media_linux::CanvasGeometry;
using media_linux::Chroma;
using media_linux::MediaFrameStore;
using namespace media_linux::testing;

constexpr unsigned kVps = 32, kSps = 33, kPps = 34;

// Collects the sets that configure() needs from a stream's first unit, which must carry a VPS, an
// SPS and a PPS: at(0) throws if one is missing. The PPS is stored next to the id read from its
// own bytes, and that id is dereferenced unchecked, so the PPS has to be readable.
dec::HevcParameterSets sets_of(const Bytes& first_unit) {
    dec::HevcParameterSets sets;
    sets.vps = units_of_type(first_unit, true, kVps).at(0);
    sets.sps = units_of_type(first_unit, true, kSps).at(0);
    const Bytes pps = units_of_type(first_unit, true, kPps).at(0);
    sets.pps.emplace_back(*dec::pps_id(pps), pps);
    return sets;
}

// Wraps Annex B bytes as one tile's access unit. A donl of nullopt means that the picture is still
// shown but does not come back through take_presented().
dec::TileAccessUnit unit_of(const Bytes& annex_b, std::uint8_t tile,
                            std::optional<std::uint16_t> donl) {
    dec::TileAccessUnit unit;
    unit.nal_units = media_linux::split_annex_b(annex_b);
    unit.tile = tile;
    unit.donl = donl;
    return unit;
}

// Polls the decoder's presented queue until `count` units came back.
std::vector<dec::PresentedUnit> wait_presented(dec::HevcTileDecoder& decoder, std::size_t count) {
    // Pictures arrive some time after submit() returns, hence the polling. Units pile up in this
    // list across calls, so it may end up longer than count. After 30 seconds it is returned
    // short, which is why callers check its size or contents.
    std::vector<dec::PresentedUnit> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        decoder.take_presented(out);
        // The size is tested again so that no time is slept away once the last unit is in.
        if (out.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

// One stream format for the parameterised test. The name also becomes part of the test's name,
// after the characters that gtest does not allow are replaced.
struct TileCase {
    const char* name;
    std::string encoder;
    Chroma chroma;
    bool full_range;
};

class TileStreams : public ::testing::TestWithParam<TileCase> {};

// Two tiles of 128 x 64 (the canvas is 128 x 128), each its own stream; the
// pictures are checked one at a time against FFmpeg's own decode.
TEST_P(TileStreams, EveryPictureLandsInItsSlotAsFfmpegDecodesIt) {
    const TileCase& c = GetParam();
    const bool h264 = c.encoder == "libx264";
    constexpr int kFrames = 6;
    std::vector<Bytes> streams[2];
    std::vector<Pixels> reference[2];
    for (int t = 0; t < 2; ++t) {
        // The tiles' specs differ in their last value alone, 10 and 11. Format and size stay the
        // same, so the parameter sets can match.
        streams[t] = encode({c.encoder, 128, 64, c.chroma, c.full_range, kFrames, 3, 10 + t});
        ASSERT_EQ(streams[t].size(), static_cast<std::size_t>(kFrames)) << c.encoder << " missing?";
        reference[t] = reference_decode(h264 ? "h264" : "hevc", streams[t]);
        ASSERT_EQ(reference[t].size(), streams[t].size());
    }
    // A canvas 128 high with two tiles gives each a height of 64, the value expected of the scene
    // below.
    const CanvasGeometry geometry{128, 128, 128, 128, 2};
    auto store = MediaFrameStore::create();
    auto decoder = h264 ? media_linux::create_h264_media_decoder(store, geometry)
                        : media_linux::create_media_decoder(store, geometry);
    // The tiles of one host stream share their parameter sets, and so do
    // these two streams of one encoder setting.
    if (!h264) {
        // The decoder is configured once for both tiles, so tile 1 can decode only if its stream
        // uses the same sets as tile 0. In H.264 mode the sets are read from the stream, so this
        // step is skipped.
        ASSERT_TRUE(sets_of(streams[0][0]) == sets_of(streams[1][0]));
        ASSERT_TRUE(decoder->configure(sets_of(streams[0][0])));
    }
    // The 12 units are numbered 0xFFFE, 0xFFFF, 0, 1 and so on up to 9, so the wrap falls between
    // frame 0 and frame 1.
    std::uint16_t donl = 0xFFFE;  // wraps on the way
    for (int i = 0; i < kFrames; ++i) {
        for (std::uint8_t t = 0; t < 2; ++t) {
            const auto sent = donl++;
            ASSERT_TRUE(decoder->submit(unit_of(streams[t][static_cast<std::size_t>(i)], t, sent)));
            // Waiting after each unit leaves the store holding exactly this picture when it is
            // read below. With several units in flight, the slot could already show a later frame.
            const auto presented = wait_presented(*decoder, 1);
            ASSERT_EQ(presented, (std::vector<dec::PresentedUnit>{{t, sent}}))
                << "frame " << i << " tile " << int(t);
            const auto scene = store->scene();
            ASSERT_TRUE(scene);
            ASSERT_TRUE(scene->frames[t]);
            // Tile 0 comes before the last tile, so its picture height is measured. It agrees with
            // 128 / 2.
            EXPECT_EQ(scene->tile_height, 64u);
            EXPECT_TRUE(pixels_of(*scene->frames[t]) == reference[t][static_cast<std::size_t>(i)])
                << c.name << ": frame " << i << " tile " << int(t);
        }
    }
    // The end of the stream clears the store.
    decoder.reset();
    EXPECT_FALSE(store->scene());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TileStreams,
    ::testing::Values(TileCase{"hevc 4:4:4 full", "libx265", Chroma::Yuv444, true},
                      TileCase{"hevc 4:4:4 limited", "libx265", Chroma::Yuv444, false},
                      TileCase{"hevc 4:2:0 full", "libx265", Chroma::Yuv420, true},
                      TileCase{"hevc 4:2:0 limited", "libx265", Chroma::Yuv420, false},
                      TileCase{"h264 4:2:0 limited", "libx264", Chroma::Yuv420, false}),
    [](const auto& info) {
        // gtest takes letters, digits and underscores in these names, so "hevc 4:4:4 full" becomes
        // "hevc_4_4_4_full". Names must still differ after the replacement, as duplicates are
        // refused.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The first half tries bad sets on a decoder that was never configured, the second half on one
// that is running. The order matters, because a failed configure leaves whatever state was there
// before.
TEST(HevcTileDecoder, ConfigureChecksTheParameterSets) {
    const std::vector<Bytes> stream = encode({"libx265", 64, 64, Chroma::Yuv420, false, 2, 2, 20});
    ASSERT_EQ(stream.size(), 2u);
    const dec::HevcParameterSets good = sets_of(stream[0]);
    auto store = MediaFrameStore::create();
    auto decoder = media_linux::create_media_decoder(store, {64, 64, 64, 64, 1});
    EXPECT_EQ(decoder->submit(unit_of(stream[0], 0, std::nullopt)).error(),
              MediaError::decoder("decoder not configured"));

    dec::HevcParameterSets no_pps = good;
    no_pps.pps.clear();
    EXPECT_EQ(decoder->configure(no_pps).error(),
              MediaError::malformed("incomplete hevc parameter sets"));
    dec::HevcParameterSets empty_pps = good;
    // The good PPS stays in the list and an empty one is added behind it, so checking the first
    // entry alone would miss the fault.
    empty_pps.pps.emplace_back(5, Bytes{});
    EXPECT_EQ(decoder->configure(empty_pps).error(),
              MediaError::malformed("empty hevc parameter set"));
    dec::HevcParameterSets bad_sps = good;
    // 0x42 0x01 is a valid SPS header, since (0x42 >> 1) & 0x3F = 33. The set is neither missing
    // nor empty, so it passes those two checks and is turned down as a decoder error, not as
    // malformed.
    bad_sps.sps = {0x42, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(decoder->configure(bad_sps).error(),
              MediaError::decoder("hevc format description rejected"));
    // None of the three failed attempts may leave a half-built session behind.
    EXPECT_EQ(decoder->submit(unit_of(stream[0], 0, std::nullopt)).error(),
              MediaError::decoder("decoder not configured"));

    ASSERT_TRUE(decoder->configure(good));
    // A failed configure after a good one keeps the running session.
    EXPECT_FALSE(decoder->configure(no_pps));
    // This differs from H264Decoder, where a rejected SPS drops the session: here the old one must
    // go on working, as the submits below show.
    EXPECT_FALSE(decoder->configure(bad_sps));
    // Parameter sets alone decode nothing and succeed.
    Bytes sets_only;
    for (const Bytes* s : {&good.vps, &good.sps, &good.pps[0].second}) {
        sets_only.insert(sets_only.end(), {0, 0, 0, 1});
        sets_only.insert(sets_only.end(), s->begin(), s->end());
    }
    // The number 7 is given but no picture results, so it must not be reported. If it were, the
    // wait further down would find it ahead of 0x1234.
    EXPECT_TRUE(decoder->submit(unit_of(sets_only, 0, 7)));
    // A restart keeps the configured sets: the next submit works without another configure.
    EXPECT_TRUE(decoder->restart());
    // A picture without a decoding-order number is shown but not reported.
    ASSERT_TRUE(decoder->submit(unit_of(stream[0], 0, std::nullopt)));
    ASSERT_TRUE(decoder->submit(unit_of(stream[1], 0, 0x1234)));
    // Receiving the second unit's number also means that the first picture is through, so the
    // count of two below is settled.
    EXPECT_EQ(wait_presented(*decoder, 1), (std::vector<dec::PresentedUnit>{{0, 0x1234}}));
    ASSERT_TRUE(store->scene());
    EXPECT_EQ(store->scene()->presented, 2u);
}

TEST(HevcTileDecoder, PicturesUseTheCanvasOfTheirTime) {
    const std::vector<Bytes> stream = encode({"libx265", 64, 32, Chroma::Yuv420, false, 2, 2, 21});
    ASSERT_EQ(stream.size(), 2u);
    auto store = MediaFrameStore::create();
    auto decoder = media_linux::create_media_decoder(store, {64, 64, 64, 64, 2});
    ASSERT_TRUE(decoder->configure(sets_of(stream[0])));
    ASSERT_TRUE(decoder->submit(unit_of(stream[0], 1, 1)));
    // Waiting here puts the first picture into the store under the old canvas before the canvas is
    // changed.
    ASSERT_EQ(wait_presented(*decoder, 1).size(), 1u);
    EXPECT_EQ(store->scene()->tiles, 2u);
    // The new canvas has a single tile of the same 64 x 32 size, so the next picture still fits
    // its width. It goes on using slot 1, which is accepted although the geometry now counts one
    // tile.
    decoder->set_canvas({64, 32, 64, 32, 1});
    ASSERT_TRUE(decoder->submit(unit_of(stream[1], 1, 2)));
    ASSERT_EQ(wait_presented(*decoder, 1).size(), 1u);
    const auto scene = store->scene();
    EXPECT_EQ(scene->tiles, 1u);
    EXPECT_EQ(scene->canvas_height, 32u);
    // The new geometry emptied the old slots: only this picture is there.
    EXPECT_EQ(scene->presented, 2u);
    EXPECT_TRUE(scene->frames[1]);
}

TEST(H264TileDecoder, FollowsTheParameterSetsInTheStream) {
    const std::vector<Bytes> stream = encode({"libx264", 64, 64, Chroma::Yuv420, false, 3, 3, 22});
    ASSERT_EQ(stream.size(), 3u);
    const Bytes sps = units_of_type(stream[0], false, 7).at(0);
    const Bytes pps = units_of_type(stream[0], false, 8).at(0);
    auto store = MediaFrameStore::create();
    auto decoder = media_linux::create_h264_media_decoder(store, {64, 64, 64, 64, 1});
    // In H.264 mode the sets travel inside the stream, so configuring with nothing succeeds, where
    // HEVC mode calls it malformed.
    EXPECT_TRUE(decoder->configure({}));
    EXPECT_TRUE(decoder->restart());
    // Joins units behind four-byte start codes. It takes pointers because an initializer_list of
    // Bytes would copy each unit first.
    auto with = [](std::initializer_list<const Bytes*> units) {
        Bytes out;
        for (const Bytes* u : units) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), u->begin(), u->end());
        }
        return out;
    };
    // A PPS alone makes no session.
    EXPECT_EQ(decoder->submit(unit_of(with({&pps}), 0, std::nullopt)).error(),
              MediaError::decoder("decoder not configured"));
    // After the three profile and level bytes come the bits 00000 1 00001, an Exp-Golomb code with
    // five leading zeros: 2^5 - 1 + 1 = 32. SPS ids end at 31, so the set is rejected.
    const Bytes bad_sps = {0x67, 0x42, 0x00, 0x1E, 0x04, 0x30};
    // There are no slices here, yet the error names the format: the sets are judged first.
    EXPECT_EQ(decoder->submit(unit_of(with({&bad_sps, &pps}), 0, std::nullopt)).error(),
              MediaError::decoder("h264 format description rejected"));
    // The media task puts the stored sets in front of every access unit.
    const std::vector<Pixels> reference = reference_decode("h264", stream);
    // The good sets must recover from the rejected SPS and then, repeated before each frame, leave
    // the session alone, or the later frames would lose their reference pictures.
    for (std::size_t i = 0; i < stream.size(); ++i) {
        Bytes au = with({&sps, &pps});
        au.insert(au.end(), stream[i].begin(), stream[i].end());
        ASSERT_TRUE(decoder->submit(unit_of(au, 0, static_cast<std::uint16_t>(i))));
        ASSERT_EQ(wait_presented(*decoder, 1).size(), 1u);
        EXPECT_TRUE(pixels_of(*store->scene()->frames[0]) == reference[i]) << "frame " << i;
    }
}

TEST(HevcTileDecoder, DestroyingTheDecoderWakesTheTabWithAClearStore) {
    const std::vector<Bytes> stream = encode({"libx265", 64, 64, Chroma::Yuv420, false, 1, 1, 23});
    ASSERT_EQ(stream.size(), 1u);
    auto store = MediaFrameStore::create();
    int wakes = 0;
    store->set_wake(std::make_shared<const MediaFrameStore::Wake>([&] { ++wakes; }));
    auto decoder = media_linux::create_media_decoder(store, {64, 64, 64, 64, 1});
    ASSERT_TRUE(decoder->configure(sets_of(stream[0])));
    ASSERT_TRUE(decoder->submit(unit_of(stream[0], 0, 1)));
    ASSERT_EQ(wait_presented(*decoder, 1).size(), 1u);
    ASSERT_TRUE(store->scene());  // re-arms the wake
    // Read after the scene was taken, so the difference below counts just the wake caused by
    // destroying the decoder. With the earlier wake still pending, the store would not have called
    // again.
    const int before = wakes;
    decoder.reset();
    // The wake must have run by the time the destructor returns, as nothing waits for it here.
    EXPECT_EQ(wakes, before + 1);
    EXPECT_FALSE(store->scene());
}

}  // namespace

// A restarted host stream comes from fresh encoders: a tile joined at a
// later keyframe of the new stream must not decode on the reference
// pictures of the old one, whose picture order counts it repeats.
TEST(HevcTileDecoder, ARestartDecodesTheNewStreamOnItsOwn) {
    const std::vector<Bytes> old_stream =
        encode({"libx265", 64, 64, Chroma::Yuv420, false, 8, 4, 30});
    const std::vector<Bytes> new_stream =
        encode({"libx265", 64, 64, Chroma::Yuv420, false, 8, 4, 31});
    ASSERT_EQ(old_stream.size(), 8u);
    ASSERT_EQ(new_stream.size(), 8u);
    // With a keyframe every four frames, unit 4 starts a group that can be decoded by itself. The
    // reference decodes just these four units and so knows nothing of the old stream.
    const std::vector<Bytes> joined(new_stream.begin() + 4, new_stream.end());
    const std::vector<Pixels> reference = reference_decode("hevc", joined);
    ASSERT_EQ(reference.size(), joined.size());
    auto store = MediaFrameStore::create();
    auto decoder = media_linux::create_media_decoder(store, {64, 64, 64, 64, 1});
    ASSERT_TRUE(decoder->configure(sets_of(old_stream[0])));
    std::uint16_t donl = 0;
    // Stopping after six of the eight units leaves the decoder in the middle of the second group,
    // with reference pictures in hand at the restart.
    for (std::size_t i = 0; i < 6; ++i)
        ASSERT_TRUE(decoder->submit(unit_of(old_stream[i], 0, donl++)));
    // All old pictures have to be out first, or one could turn up in the waits that follow the
    // restart.
    ASSERT_EQ(wait_presented(*decoder, 6).size(), 6u);
    ASSERT_TRUE(decoder->restart());
    for (std::size_t i = 0; i < joined.size(); ++i) {
        // Numbering runs on across the restart, from 6 to 9, so a number left over from the old
        // stream could not pass for a new one.
        const auto sent = donl++;
        ASSERT_TRUE(decoder->submit(unit_of(joined[i], 0, sent)));
        ASSERT_EQ(wait_presented(*decoder, 1), (std::vector<dec::PresentedUnit>{{0, sent}}))
            << "frame " << i;
        EXPECT_TRUE(pixels_of(*store->scene()->frames[0]) == reference[i]) << "frame " << i;
    }
}
