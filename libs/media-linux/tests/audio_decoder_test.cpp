// AAC-ELD decoding of hand-built frames: no ELD encoder exists here, and the
// syntax of a frame with one spectral line is small. The frame of a stereo
// ELD stream (480 samples, no resilience tools) is one channel pair sharing
// its window information:
//   max_sfb (6 bits), ms_mask_present (2), then per channel: global_gain (8),
//   section data (codebook 4 bits, length in 5-bit steps), one scale factor
//   code per band with a codebook, tns_data_present (1), spectral data.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "media_linux/audio_decoder.hpp"
#include "test_support/aac_bits.hpp"

namespace {

using apple_media::MediaError;
using media_linux::EldDecoder;
using Bytes = std::vector<std::uint8_t>;

using BitWriter = test_support::AacBitWriter;

// Scale factor band 10 of the 480-sample layout at 48 kHz holds lines 40 to
// 43; the lines are 50 Hz apart, and line 40 sounds at 2000 Hz.
constexpr std::uint32_t kToneBand = 10;
constexpr double kToneHz = 2000.0;

// The left channel carries a unit line 40 in band 10 (codebook 1's 5-bit
// code 10000); the right channel is silent.
Bytes tone_frame() {
    BitWriter w;
    w.put(kToneBand + 1, 6);  // max_sfb
    w.put(0, 2);              // no mid/side
    w.put(188, 8);            // global gain: the line at about 0.28 of full scale
    w.section(0, kToneBand);  // bands 0 to 9 are zero
    w.section(1, 1);          // band 10 in codebook 1
    w.put(0, 1);              // scale factor delta 0: band 10 at the global gain
    w.put(0, 1);              // no TNS
    w.put(0b10000, 5);        // the quad (1, 0, 0, 0)
    w.put(0, 8);              // right: gain 0
    w.section(0, kToneBand + 1);
    w.put(0, 1);
    return w.bytes();
}

// Every band zero: the whole frame is 26 zero bits.
Bytes silent_frame() {
    BitWriter w;
    w.put(0, 6);
    w.put(0, 2);
    for (int channel = 0; channel < 2; ++channel) {
        w.put(0, 8);
        w.put(0, 1);
    }
    return w.bytes();
}

double power_at(const std::vector<double>& x, double hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / EldDecoder::kRate;
        re += x[i] * std::cos(phase);
        im -= x[i] * std::sin(phase);
    }
    return (re * re + im * im) / static_cast<double>(x.size() * x.size());
}

TEST(EldDecoder, SilenceDecodesToZeros) {
    auto decoder = EldDecoder::create();
    ASSERT_TRUE(decoder);
    const Bytes frame = silent_frame();
    ASSERT_EQ(frame, (Bytes{0, 0, 0, 0}));
    for (int i = 0; i < 3; ++i) {
        auto samples = decoder->decode(frame);
        ASSERT_TRUE(samples) << samples.error().text();
        ASSERT_EQ(samples->size(), 960u);
        for (const std::int16_t s : *samples) ASSERT_EQ(s, 0);
    }
}

TEST(EldDecoder, AToneDecodesToItsFrequencyOnItsChannel) {
    auto decoder = EldDecoder::create();
    ASSERT_TRUE(decoder);
    const Bytes frame = tone_frame();
    std::vector<double> left, right;
    for (int i = 0; i < 8; ++i) {
        auto samples = decoder->decode(frame);
        ASSERT_TRUE(samples) << samples.error().text();
        ASSERT_EQ(samples->size(), 960u);
        // The filter bank overlaps four frames: the first ones fade in.
        if (i < 4) continue;
        for (std::size_t f = 0; f < 480; ++f) {
            left.push_back((*samples)[2 * f]);
            right.push_back((*samples)[2 * f + 1]);
        }
    }
    double peak = 0;
    for (const double s : left) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 6000.0);
    EXPECT_LT(peak, 13000.0);
    for (const double s : right) ASSERT_EQ(s, 0.0);
    // Nearly all the power is at the line's frequency; its neighbours an
    // octave away and a little off have next to nothing.
    double total = 0;
    for (const double s : left) total += s * s;
    total /= static_cast<double>(left.size());
    const double at_tone = 2 * power_at(left, kToneHz);
    EXPECT_GT(at_tone / total, 0.9);
    EXPECT_LT(2 * power_at(left, kToneHz * 2) / total, 0.01);
    EXPECT_LT(2 * power_at(left, kToneHz / 2) / total, 0.01);
    EXPECT_LT(2 * power_at(left, kToneHz + 300) / total, 0.01);
}

TEST(EldDecoder, RejectedUnits) {
    auto decoder = EldDecoder::create();
    ASSERT_TRUE(decoder);
    const auto empty = decoder->decode({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), MediaError::malformed("empty audio access unit"));
    // Bands beyond what the layout has: the decoder refuses the frame.
    BitWriter w;
    w.put(63, 6);
    w.put(0, 2);
    w.put(0, 8);
    w.section(0, 63);
    const auto bad = decoder->decode(w.bytes());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), MediaError::decoder("aac-eld decode rejected"));
    EXPECT_EQ(bad.error().text(), "media decoder: aac-eld decode rejected");
    // The decoder goes on with the next good frame.
    auto next = decoder->decode(tone_frame());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size(), 960u);
}

TEST(EldAudioPlayer, PlaysThroughTheDummyDriver) {
    auto player = media_linux::create_audio_decoder();
    ASSERT_TRUE(player) << "no SDL audio (SDL_AUDIODRIVER=dummy) or no AAC decoder";
    auto& eld = dynamic_cast<media_linux::EldAudioPlayer&>(*player);
    const Bytes frame = tone_frame();
    ASSERT_TRUE(player->submit(frame));
    EXPECT_FALSE(player->submit({}));
    // 30 frames (300 ms) are more than the 120 ms the ring waits for, so
    // the device starts, pulls them and runs dry: poll for the underrun.
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(player->submit(frame));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (eld.output().counters().underrun_buffers == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto counters = eld.output().counters();
    EXPECT_GE(counters.underrun_buffers, 1u);
    EXPECT_EQ(counters.buffered, 0u);
    EXPECT_EQ(counters.overflow_samples, 0u);
}

}  // namespace
