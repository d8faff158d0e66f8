// The jitter ring's start, overflow, underrun and volume rules, and the SDL
// output over the dummy driver.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "media_linux/pcm_output.hpp"

namespace {

using media_linux::PcmOutput;
using media_linux::PcmRing;
using namespace std::chrono_literals;
// Push and fill take the time as an argument, so the ring tests step through the waiting rules
// with offsets from this point and never sleep.
const PcmRing::Clock::time_point t0{};

// Sample i is from + i % 30000, so the default runs from 1 to 30000 and repeats. It holds no zero,
// which keeps audio distinct from silence.
std::vector<std::int16_t> ramp(std::size_t n, std::int16_t from = 1) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(from + static_cast<std::int16_t>(i % 30000));
    return v;
}

TEST(PcmRing, SizesFollowTheRate) {
    // Sizes count samples over all channels: 480 ms of capacity is 48000 * 2 * 0.48 = 46080, and
    // the 120 ms start threshold is 48000 * 2 * 0.12 = 11520.
    const PcmRing stereo(48000, 2);
    EXPECT_EQ(stereo.capacity(), 46080u);
    EXPECT_EQ(stereo.start_threshold(), 11520u);
    const PcmRing mono(44100, 0);  // no channels counts as one
    EXPECT_EQ(mono.channels(), 1);
    EXPECT_EQ(mono.capacity(), 21168u);
    EXPECT_EQ(mono.start_threshold(), 5292u);
}

TEST(PcmRing, OnlyWholeFramesAreTaken) {
    PcmRing ring(48000, 2);
    ring.push(ramp(1), t0);
    EXPECT_EQ(ring.buffered(), 0u);
    // Less than a frame does not even start the wait: silence long after.
    std::vector<std::int16_t> out(4, 7);
    ring.fill(out, t0 + 1s);
    EXPECT_FALSE(ring.started());
    // One of the three samples is left over and dropped. The lone sample pushed earlier was not
    // kept either, or the two would have made a second frame and 4 buffered samples.
    ring.push(ramp(3), t0);
    EXPECT_EQ(ring.buffered(), 2u);
}

TEST(PcmRing, ShortAudioWaitsThenPlaysThenUnderruns) {
    PcmRing ring(48000, 2);
    const auto ten_ms = ramp(960);
    ring.push(ten_ms, t0);
    // The buffer holds 20 ms, twice what was pushed. Prefilling it with 7 shows that the ring
    // writes the silence itself.
    std::vector<std::int16_t> out(1920, 7);
    ring.fill(out, t0 + 119ms);
    EXPECT_FALSE(ring.started());
    EXPECT_EQ(out, std::vector<std::int16_t>(1920, 0));
    // At 120 ms the wait is over although 960 samples are far below the threshold. They fill half
    // the buffer, the rest becomes silence, and running dry counts one underrun and stops
    // playback.
    ring.fill(out, t0 + 120ms);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 960), ten_ms);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 960, out.end()),
              std::vector<std::int16_t>(960, 0));
    EXPECT_EQ(ring.underrun_buffers(), 1u);
    EXPECT_FALSE(ring.started());
    // Buffering anew: the next push waits its own 120 ms.
    ring.push(ten_ms, t0 + 200ms);
    // This is 250 ms after the first push but 50 ms after the second, so a wait still measured
    // from the first would wrongly play here.
    ring.fill(out, t0 + 250ms);
    EXPECT_EQ(out, std::vector<std::int16_t>(1920, 0));
}

TEST(PcmRing, EnoughAudioStartsAtOnce) {
    PcmRing ring(48000, 2);
    // Exactly the start threshold: reaching it is enough, and filling at the same instant rules
    // out the 120 ms wait as the cause.
    ring.push(ramp(11520), t0);
    std::vector<std::int16_t> out(3840);
    ring.fill(out, t0);
    EXPECT_TRUE(ring.started());
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(ring.underrun_buffers(), 0u);
}

TEST(PcmRing, TheOldestAudioGoesWhenTheProducerRunsAhead) {
    const struct {
        const char* name;
        bool at_once;
    } cases[] = {{"one push", true}, {"many pushes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcmRing ring(48000, 2);
        const auto six_hundred_ms = ramp(57600);
        if (c.at_once) {
            ring.push(six_hundred_ms, t0);
        } else {
            // The first 48 pushes of 960 samples fill the ring. The other 12 each push out 960 old
            // ones, 11520 in all, the same as for the single push.
            for (std::size_t at = 0; at < six_hundred_ms.size(); at += 960)
                ring.push(std::span(six_hundred_ms).subspan(at, 960), t0);
        }
        EXPECT_EQ(ring.buffered(), 46080u);
        EXPECT_EQ(ring.overflow_samples(), 11520u);
        std::vector<std::int16_t> out(2);
        ring.fill(out, t0);
        // With the first 11520 samples gone, playback begins at that index, whose value is 11521.
        EXPECT_EQ(out[0], six_hundred_ms[11520]);
    }
    PcmRing ring(48000, 2);
    // The largest possible count must neither wrap nor grow the buffer: the ring ends exactly
    // full.
    ring.push_silence(UINT64_MAX, t0);
    EXPECT_EQ(ring.buffered(), 46080u);
    ring.push_silence(10, t0);
    EXPECT_EQ(ring.buffered(), 46080u);
}

// Gains are fixed point with 65536 as 1.0. 2.0 is limited to 65536 and -1.0 to 0, NaN and infinity
// give full volume, and 0.00001 * 65536 = 0.66 rounds to 1.
TEST(PcmRing, VolumeRules) {
    const struct {
        float left, right;
        std::int32_t l, r;
    } cases[] = {
        {0.5f, 2.0f, 32768, 65536},
        {NAN, -1.0f, 65536, 0},
        {INFINITY, 0.25f, 65536, 16384},
        {0.00001f, 1.0f, 1, 65536},
    };
    for (const auto& c : cases) {
        PcmRing ring(8000, 2);
        ring.set_volume(c.left, c.right);
        EXPECT_EQ(ring.left_gain(), c.l) << c.left;
        EXPECT_EQ(ring.right_gain(), c.r) << c.right;
    }
}

// Scaled samples round down, not towards zero: -3 at half volume is -1.5 and becomes -2.
TEST(PcmRing, GainsPerChannel) {
    // Left half, right quarter; the third channel and a mono ring use the larger.
    const struct {
        std::uint16_t channels;
        std::vector<std::int16_t> in, out;
    } cases[] = {
        {2, {-3, 400, 1000, -1000}, {-2, 100, 500, -250}},
        {3, {400, 400, 400}, {200, 100, 200}},
        {1, {400, -3}, {200, -2}},
    };
    for (const auto& c : cases) {
        PcmRing ring(100, c.channels);
        ring.set_volume(0.5f, 0.25f);
        ring.push(c.in, t0);
        std::vector<std::int16_t> out(c.in.size());
        // So few samples don't reach the start threshold, so the fill comes one second later, past
        // the wait.
        ring.fill(out, t0 + 1s);
        EXPECT_EQ(out, c.out) << c.channels << " channels";
    }
    // Full volume must leave both ends of the sample range unchanged.
    PcmRing unity(100, 2);
    unity.push(std::vector<std::int16_t>{-32768, 32767}, t0);
    std::vector<std::int16_t> out(2);
    unity.fill(out, t0 + 1s);
    EXPECT_EQ(out, (std::vector<std::int16_t>{-32768, 32767}));
}

TEST(PcmOutput, PlaysThroughTheDummyDriver) {
    auto output = PcmOutput::open(48000, 2);
    ASSERT_TRUE(output) << "SDL_AUDIODRIVER=dummy opens a device without a sound card";
    // 20 ms of audio: 960 frames * 2 channels * 2 bytes.
    EXPECT_EQ(output->buffer_bytes(), 3840u);
    output->set_volume(0.5f, 0.5f);
    output->push(ramp(48000 * 2 / 5));  // 400 ms
    // The device's thread drains the ring; bounded by a generous limit.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The deadline turns a device that never drains into a failed check below instead of a hang.
    while (output->counters().buffered > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(output->counters().buffered, 0u);
    output->push_silence(480);
    output.reset();

    auto mono = PcmOutput::open(44100, 0);
    ASSERT_TRUE(mono);
    // Zero channels again count as one: 882 frames * 2 bytes. A rate of zero, in contrast, is
    // refused.
    EXPECT_EQ(mono->buffer_bytes(), 1764u);
    EXPECT_FALSE(PcmOutput::open(0, 2));
}

}  // namespace
