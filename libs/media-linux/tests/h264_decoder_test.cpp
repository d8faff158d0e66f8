// The synchronous H.264 decoder against FFmpeg's own decode of libx264
// streams made here, its session rules, and the Annex B splitter.

#include <gtest/gtest.h>

#include "media_linux/annexb.hpp"
#include "media_linux/h264_decoder.hpp"
#include "media_linux_testing/streams.hpp"

namespace {

using apple_media::MediaError;
using media_linux::Chroma;
using media_linux::H264Decoder;
using namespace media_linux::testing;

// Puts a four-byte start code in front of each unit, which turns bare NAL units back into Annex B
// bytes that the decoder can take as an access unit. The units {0x68} and {0x65, 4} become 0 0 0 1
// 68 0 0 0 1 65 04, and an empty list gives empty bytes.
Bytes join(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// In the third case five zeros precede the second 1: the last two belong to that start code and
// the other three are dropped, as is the zero that ends the input. Nothing is lost by this, since
// a NAL unit may not end in a zero byte.
TEST(AnnexB, SplitsAtEveryStartCode) {
    const struct {
        const char* name;
        Bytes in;
        std::vector<Bytes> units;
    } cases[] = {
        {"four- and three-byte start codes",
         {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5},
         {{0x67, 1, 2}, {0x68, 3}, {0x65, 4, 5}}},
        {"bytes before the first start code are ignored", {9, 9, 0, 0, 1, 0x41, 7}, {{0x41, 7}}},
        {"trailing zeros belong to no unit",
         {0, 0, 1, 0x41, 7, 0, 0, 0, 0, 0, 1, 0x41, 0},
         {{0x41, 7}, {0x41}}},
        {"a unit of zeros only is left out", {0, 0, 1, 0, 0, 0, 0, 1, 0x41}, {{0x41}}},
        {"no start code", {0x41, 1, 2, 3}, {}},
        {"start code at the very end", {0x41, 0, 0, 1}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> got;
        // Each unit is copied into its own Bytes so that the result compares by value with the
        // expected list.
        for (const auto u : media_linux::split_annex_b(c.in)) got.emplace_back(u.begin(), u.end());
        EXPECT_EQ(got, c.units) << c.name;
    }
}

// H.264 decoding is exact to the bit, so pictures are compared for equality with no tolerance. The
// 100 x 60 case matters because the codec works in 16 x 16 blocks: the stream is coded as 112 x 64
// and must be cropped back.
TEST(H264Decoder, DecodesLibx264StreamsAsFfmpegDoes) {
    const struct {
        const char* name;
        StreamSpec spec;
    } cases[] = {
        {"limited range, cropped size", {"libx264", 100, 60, Chroma::Yuv420, false, 12, 5, 1}},
        {"full range", {"libx264", 64, 48, Chroma::Yuv420, true, 6, 3, 2}},
    };
    for (const auto& c : cases) {
        const std::vector<Bytes> units = encode(c.spec);
        // The loop below pairs unit i with reference picture i, so there must be one unit per
        // frame. An empty result would also let the loop pass without checking anything.
        ASSERT_EQ(units.size(), static_cast<std::size_t>(c.spec.frames))
            << c.name << ": libx264 missing?";
        const std::vector<Pixels> reference = reference_decode("h264", units);
        ASSERT_EQ(reference.size(), units.size()) << c.name;
        H264Decoder decoder;
        for (std::size_t i = 0; i < units.size(); ++i) {
            // The picture has to come back from the same call that took its unit. A decoder that
            // held pictures back would fail here at frame 0.
            auto picture = decoder.decode(units[i]);
            ASSERT_TRUE(picture) << c.name << " frame " << i << ": " << picture.error().text();
            const Pixels got = pixels_of(**picture);
            EXPECT_EQ(got.width, static_cast<std::uint32_t>(c.spec.width)) << c.name;
            EXPECT_EQ(got.height, static_cast<std::uint32_t>(c.spec.height)) << c.name;
            EXPECT_EQ(got.full_range, c.spec.full_range) << c.name;
            EXPECT_TRUE(got == reference[i])
                << c.name << " frame " << i << " differs from FFmpeg's decode";
        }
    }
}

// Parameter sets repeated in front of every frame, P-frames included: a
// rebuilt session would lose its reference pictures and the P-frames would
// no longer match.
TEST(H264Decoder, RepeatedParameterSetsKeepTheSession) {
    const std::vector<Bytes> units = encode({"libx264", 64, 64, Chroma::Yuv420, false, 8, 8, 3});
    ASSERT_EQ(units.size(), 8u);
    // NAL type 7 is the SPS and type 8 the PPS. at(0) throws when the encoder did not put one in
    // the first unit, which fails the test at once.
    const Bytes sps = units_of_type(units[0], false, 7).at(0);
    const Bytes pps = units_of_type(units[0], false, 8).at(0);
    const std::vector<Pixels> reference = reference_decode("h264", units);
    H264Decoder decoder;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The sets go first because the slices behind them refer to them. Unit 0 brings its own
        // sets too, so there the decoder sees them twice in one access unit.
        Bytes au = join({sps, pps});
        au.insert(au.end(), units[i].begin(), units[i].end());
        auto picture = decoder.decode(au);
        ASSERT_TRUE(picture) << i << ": " << picture.error().text();
        // Lost reference pictures need not give an error, so the pixels are what proves that the
        // session was kept.
        EXPECT_TRUE(pixels_of(**picture) == reference.at(i)) << "frame " << i;
    }
}

// The steps build on each other: one decoder goes from no sets, to a PPS, to both sets, to slices
// and back to nothing. Reordering them changes what each check proves.
TEST(H264Decoder, SessionFollowsTheParameterSets) {
    const std::vector<Bytes> units = encode({"libx264", 64, 64, Chroma::Yuv420, false, 2, 2, 4});
    ASSERT_EQ(units.size(), 2u);
    const Bytes sps = units_of_type(units[0], false, 7).at(0);
    const Bytes pps = units_of_type(units[0], false, 8).at(0);
    const std::vector<Bytes> slices = units_of_type(units[0], false, 5);
    // Type 5 is an IDR slice, which needs no earlier picture. Without one, the steps below would
    // feed the decoder empty input.
    ASSERT_FALSE(slices.empty());

    H264Decoder decoder;
    // Slices before any parameter set.
    auto early = decoder.decode(join(slices));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), MediaError::decoder("h264 frame before its parameter sets"));
    // A PPS alone does not make a session.
    EXPECT_EQ(decoder.decode(join({pps})).error(),
              MediaError::decoder("h264 frame before its parameter sets"));
    EXPECT_FALSE(decoder.has_session());
    // Parameter sets alone build the session and then fail for want of slices.
    auto sets_only = decoder.decode(join({sps, pps}));
    ASSERT_FALSE(sets_only);
    EXPECT_EQ(sets_only.error(), MediaError::malformed("h264 frame without slices"));
    // A malformed error puts its own word in front of the message, so the text is longer than the
    // string it was made from.
    EXPECT_EQ(sets_only.error().text(), "malformed h264 frame without slices");
    // The session outlives the failed call: the sets are taken in before the lack of slices is
    // reported.
    EXPECT_TRUE(decoder.has_session());
    // The slices alone now decode with that session.
    auto picture = decoder.decode(join(slices));
    ASSERT_TRUE(picture) << picture.error().text();
    EXPECT_TRUE(pixels_of(**picture) == reference_decode("h264", units).at(0));
    // Invalidating forgets the parameter sets along with the session, so the same slices that
    // decoded a moment ago are refused until sets arrive again.
    decoder.invalidate();
    EXPECT_EQ(decoder.decode(join(slices)).error(),
              MediaError::decoder("h264 frame before its parameter sets"));
}

TEST(H264Decoder, ARejectedSpsLeavesNoSession) {
    const std::vector<Bytes> units = encode({"libx264", 64, 64, Chroma::Yuv420, false, 1, 1, 5});
    ASSERT_EQ(units.size(), 1u);
    H264Decoder decoder;
    // A working session comes first, so the checks below show that it is dropped and not merely
    // that none was built.
    ASSERT_TRUE(decoder.decode(units[0]));
    // seq_parameter_set_id 32 is out of range.
    const Bytes bad_sps = {0x67, 0x42, 0x00, 0x1E, 0x04, 0x30};
    const Bytes pps = units_of_type(units[0], false, 8).at(0);
    Bytes au = join({bad_sps, pps});
    // Good slices follow the bad SPS, so the failure can't come from an access unit without
    // slices.
    for (const Bytes& s : units_of_type(units[0], false, 5)) {
        const Bytes one = join({s});
        au.insert(au.end(), one.begin(), one.end());
    }
    auto rejected = decoder.decode(au);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), MediaError::decoder("h264 format description rejected"));
    EXPECT_FALSE(decoder.has_session());
    EXPECT_EQ(decoder.decode(join(units_of_type(units[0], false, 5))).error(),
              MediaError::decoder("h264 frame before its parameter sets"));
    // The good sets bring it back.
    EXPECT_TRUE(decoder.decode(units[0]));
}

TEST(H264Decoder, DamagedSlicesFailWithoutBreakingTheDecoder) {
    const std::vector<Bytes> units = encode({"libx264", 64, 64, Chroma::Yuv420, false, 2, 2, 6});
    ASSERT_EQ(units.size(), 2u);
    H264Decoder decoder;
    ASSERT_TRUE(decoder.decode(units[0]));
    // The low five bits of 0x65 are 5, so the header announces an IDR slice while the bytes after
    // it are no valid slice.
    const Bytes garbage = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF};
    auto bad = decoder.decode(garbage);
    // Both outcomes are accepted, as a decoder may conceal damage and still return a picture. If
    // it does fail, the error must be of the Decoder kind.
    if (!bad) {
        EXPECT_EQ(bad.error().kind(), MediaError::Kind::Decoder);
    }
    // The next whole access unit decodes again.
    EXPECT_TRUE(decoder.decode(units[0]));
}

}  // namespace
