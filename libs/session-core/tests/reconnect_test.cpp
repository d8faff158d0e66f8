/*
 * Checks the wait before a reconnect attempt: a base that doubles up to a cap, and a random draw
 * between half the base and the whole of it. One table of limits serves the seeded and the failing
 * source, while a source with a fixed answer reaches the exact ends.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "session_core/reconnect.hpp"

using namespace std::chrono_literals;
using session_core::reconnect::reconnect_base;
using session_core::reconnect::reconnect_delay;

namespace {

struct Bounds {
    std::uint32_t attempt;
    std::chrono::nanoseconds low, high;
};

// The upper limit is the base and the lower one is half of it. Attempt 6 gives 500 ms * 32 = 16 s;
// attempt 7 would give 32 s and is held at 30 s. The huge attempts check that the doubling does
// not overflow.
constexpr Bounds kBounds[] = {
    {0, 250ms, 500ms}, {1, 250ms, 500ms}, {2, 500ms, 1s},   {3, 1s, 2s},
    {4, 2s, 4s},       {5, 4s, 8s},       {6, 8s, 16s},     {7, 15s, 30s},
    {8, 15s, 30s},     {17, 15s, 30s},    {1000, 15s, 30s}, {0xffffffffu, 15s, 30s},
};

// Answers a fixed value, to reach both ends of the range.
class FixedRandom final : public runtime::RandomSource {
  public:
    explicit FixedRandom(std::uint64_t value) : value_(value) {}
    runtime::Result<void, runtime::RandomError> fill(std::span<std::uint8_t> out) override {
        // Writes the lowest byte first and repeats after eight bytes.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint8_t>(value_ >> (8 * (i % 8)));
        return {};
    }

  private:
    std::uint64_t value_;
};

}  // namespace

TEST(ReconnectDelay, SeededDrawsStayInsideTheBounds) {
    runtime::SeededRandom random(0x5eed);
    for (const auto& b : kBounds) {
        EXPECT_EQ(reconnect_base(b.attempt), b.high) << b.attempt;
        bool below_top = false;
        for (int i = 0; i < 200; ++i) {
            const auto d = reconnect_delay(b.attempt, random);
            ASSERT_GE(d, b.low) << "attempt " << b.attempt;
            ASSERT_LE(d, b.high) << "attempt " << b.attempt;
            below_top |= d < b.high;
        }
        // The jitter really spreads the wait.
        EXPECT_TRUE(below_top) << b.attempt;
    }
}

TEST(ReconnectDelay, BothEndsOfTheRangeAreReachable) {
    // half = 250 ms in ns; r mod (half + 1) spans 0..half.
    const std::uint64_t half = std::chrono::nanoseconds(250ms).count();
    // A draw of 250000000 adds the full half, giving 500 ms; 250000001 wraps to 0 and gives 250 ms
    // again.
    FixedRandom low(0), high(half), wrap(half + 1);
    EXPECT_EQ(reconnect_delay(1, low), 250ms);
    EXPECT_EQ(reconnect_delay(1, high), 500ms);
    EXPECT_EQ(reconnect_delay(1, wrap), 250ms);
    FixedRandom max(~std::uint64_t{0});
    const auto d = reconnect_delay(9, max);
    EXPECT_GE(d, 15s);
    EXPECT_LE(d, 30s);
}

TEST(ReconnectDelay, ZeroActsAsOne) {
    // Equal seeds give equal draws, so only the attempt number could make the waits differ.
    runtime::SeededRandom a(7), b(7);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(reconnect_delay(0, a), reconnect_delay(1, b));
}

// A failed draw is not reported; the wait is the full base without jitter.
TEST(ReconnectDelay, AFailingSourceGivesTheBase) {
    runtime::FailingRandom failing;
    for (const auto& b : kBounds) EXPECT_EQ(reconnect_delay(b.attempt, failing), b.high);
}

TEST(ReconnectDelay, TheOsSourceIsTheDefault) {
    const auto d = reconnect_delay(2);
    EXPECT_GE(d, 500ms);
    EXPECT_LE(d, 1s);
}
