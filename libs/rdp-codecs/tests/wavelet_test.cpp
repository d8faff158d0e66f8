/*
 * Checks the inverse wavelet step in two stages: single lines, whose results are worked out by
 * hand, and then whole square blocks at the shape of every level, where a constant picture must
 * come back constant.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rdp_codecs/wavelet/wavelet.hpp"

namespace {

namespace wavelet = rdp_codec::wavelet;
using Values = std::vector<std::int16_t>;

// Lines worked by hand through the lifting steps.
TEST(Wavelet, Rows) {
    struct Case {
        const char* name;
        Values low, high, out;
    };
    Values level3_low(9, 0);
    level3_low[8] = 100;
    Values level3_out(17, 0);
    level3_out[15] = 50;
    level3_out[16] = 100;
    // In the first case the ends are 10 - 3 = 7 and 20 - 3 = 17, and the middle is (7 + 17) / 2 +
    // 2 * 3 = 18. An inner even value subtracts half the sum of both neighbours: 20 - (1 + 2) / 2
    // = 19.
    const Case cases[] = {
        {"one more low value", {10, 20}, {3}, {7, 18, 17}},
        {"with the inner loop", {10, 20, 30}, {1, 2}, {9, 16, 19, 27, 28}},
        {"two more low values", {4, 8, 12}, {2}, {2, 8, 7, 9}},
        {"as many low as high values", {5, 9}, {1, 2}, {4, 8, 8, 12}},
        {"level 3: 9 low and 8 high give 17 values", level3_low, Values(8, 0), level3_out},
        {"sums beyond 16 bits saturate", {32767}, {-32768}, {32767, -32768}},
        {"halving rounds toward zero", {0, -3}, {0}, {0, -1, -3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The filler shows up wherever the row leaves a value unwritten.
        Values out(c.out.size(), 1234);
        wavelet::row(c.low, c.high, out);
        EXPECT_EQ(out, c.out);
    }
}

// A flat LL band with empty high bands rebuilds a flat picture over the
// whole block, at every level's shape.
TEST(Wavelet, LevelsKeepAFlatPicture) {
    for (const auto& l : wavelet::kLevels) {
        SCOPED_TRACE(testing::Message() << l.nl << " low, " << l.nh << " high");
        const std::size_t side = l.nl + l.nh;
        Values block(side * side, 0);
        // The LL band comes last, after two bands of nl * nh and one of nh * nh: for 9 and 8 it
        // starts at 2 * 72 + 64 = 208 and fills the remaining 81 of 289 values.
        const std::size_t ll = 2 * std::size_t{l.nl} * l.nh + std::size_t{l.nh} * l.nh;
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(ll), block.end(), std::int16_t{100});
        Values work(4096, 7);
        wavelet::level(block, work, l.nl, l.nh);
        EXPECT_EQ(block, Values(side * side, 100));
    }
}

}  // namespace
