#include "viewer_core/viewport.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace viewer_core::viewport {
namespace {

TEST(Viewport, AspectFit) {
    struct Case {
        double ow, oh;
        std::uint32_t rw, rh;
        Viewport expected;
    };
    const Case cases[] = {
        // Never enlarged: shown one to one, centred.
        {1920, 1080, 1280, 720, {320, 180, 1280, 720, 1280, 720}},
        // Halved to fit.
        {800, 600, 1600, 1200, {0, 0, 800, 600, 1600, 1200}},
        // Letterboxed: the height limits.
        {1000, 500, 2000, 2000, {250, 0, 500, 500, 2000, 2000}},
        // Pillarboxed: the width limits.
        {500, 1000, 1000, 500, {0, 375, 500, 250, 1000, 500}},
        // A remote size of 0 by 0 counts as 1 by 1.
        {100, 50, 0, 0, {49.5, 24.5, 1, 1, 1, 1}},
        // An outer size below 1 counts as 1.
        {0, -5, 4, 2, {0, 0.25, 1, 0.5, 4, 2}},
        // Exactly fitting.
        {640, 480, 640, 480, {0, 0, 640, 480, 640, 480}},
    };
    for (const auto& c : cases) {
        const Viewport v = Viewport::aspect_fit_within(c.ow, c.oh, c.rw, c.rh);
        EXPECT_EQ(v, c.expected) << c.ow << "x" << c.oh << " " << c.rw << "x" << c.rh;
    }
    const Viewport nan = Viewport::aspect_fit_within(std::nan(""), 10, 2, 2);
    EXPECT_EQ(nan.width, 1);
}

TEST(Viewport, MapToRemote) {
    // 1600x1200 shown at half size inside 1000x600: picture at (100, 0) 800x600.
    const Viewport v = Viewport::aspect_fit_within(1000, 600, 1600, 1200);
    ASSERT_EQ(v.x, 100);
    struct Case {
        double x, y;
        double rx, ry;
    };
    const Case cases[] = {
        {100, 0, 0, 0},
        {500, 300, 800, 600},
        {100.4, 0.4, 0, 0},
        {100.5, 0.5, 1, 1},
        {899.9, 599.9, 1599, 1199},
        {900, 600, 1599, 1199},    // the far edge is the last pixel, not one past it
        {0, -50, 0, 0},            // left of and above the picture
        {5000, 5000, 1599, 1199},  // right of and below it
    };
    for (const auto& c : cases) {
        const input::Point p = v.map_to_remote(c.x, c.y);
        EXPECT_EQ(p, (input::Point{c.rx, c.ry})) << c.x << "," << c.y;
    }
}

TEST(Viewport, DegenerateViewportStaysInsideThePicture) {
    const Viewport v{0, 0, 0, 0, 10, 10};
    EXPECT_EQ(v.map_to_remote(0, 0), (input::Point{0, 0}));  // 0 / 0
    EXPECT_EQ(v.map_to_remote(5, -5), (input::Point{9, 0}));
    const Viewport zero_remote{0, 0, 10, 10, 0, 0};
    EXPECT_EQ(zero_remote.map_to_remote(5, 5), (input::Point{0, 0}));
}

}  // namespace
}  // namespace viewer_core::viewport
