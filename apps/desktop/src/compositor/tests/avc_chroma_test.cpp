// Full chroma rebuilt on the CPU: writes stay inside the output planes and
// the 2x2 blocks the rectangle touches, whatever the rectangle, the plane
// sizes (odd ones too) and the sources' sizes. What the rebuilt values are
// is checked on the GPU, against pictures of both layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compositor/avc_chroma.hpp"

namespace vellicast::gfx {
namespace {

using rdp_engine::compositor::ChromaLayout;
using rdp_engine::compositor::SurfaceRect;

constexpr std::uint8_t kUntouched = 0xEE;
constexpr std::size_t kGuard = 64;

struct Source {
    std::uint32_t width, height;
    std::vector<std::uint8_t> bytes;
    Source(std::uint32_t w, std::uint32_t h, std::uint8_t value)
        : width(w), height(h), bytes(std::size_t{w} * h, value) {}
    ChromaPlane plane() const { return ChromaPlane{bytes.data(), width, width, height}; }
};

TEST(AvcChroma, WritesStayInTheTouchedBlocksAndThePlanes) {
    struct Case {
        std::uint32_t width, height;  // the output planes
        SurfaceRect rect;
        // The auxiliary luma's size (the sources may be smaller than the
        // output: their reads clamp to their edges).
        std::uint32_t aux_width, aux_height;
    };
    const Case cases[] = {
        {16, 16, {0, 0, 16, 16}, 16, 16},
        {16, 16, {3, 5, 9, 8}, 16, 16},     // odd edges: whole blocks
        {7, 5, {1, 1, 40, 30}, 8, 6},       // beyond odd planes
        {12, 40, {4, 17, 12, 40}, 12, 40},  // rows in a second band of 16
        {20, 10, {0, 0, 20, 10}, 4, 2},     // tiny sources
        {8, 8, {8, 8, 9, 9}, 8, 8},         // wholly outside
    };
    for (const ChromaLayout layout : {ChromaLayout::Avc444, ChromaLayout::Avc444v2}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(::testing::Message()
                         << k.width << "x" << k.height << " rect " << k.rect.left << ","
                         << k.rect.top << "-" << k.rect.right << "," << k.rect.bottom
                         << (layout == ChromaLayout::Avc444v2 ? " v2" : " v1"));
            const Source main_u((k.aux_width + 1) / 2, (k.aux_height + 1) / 2, 100);
            const Source main_v = main_u;
            const Source aux_y(k.aux_width, k.aux_height, 100);
            const Source aux_u = main_u;
            const Source aux_v = main_u;
            ChromaSources s{main_u.plane(), main_v.plane(), aux_y.plane(),   aux_u.plane(),
                            aux_v.plane(),  layout,         k.aux_width / 2, main_u.width / 2};
            const std::size_t size = std::size_t{k.width} * k.height;
            std::vector<std::uint8_t> u(size + kGuard, kUntouched), v(size + kGuard, kUntouched);
            rebuild_chroma(s, k.rect, u.data(), v.data(), k.width, k.width, k.height);
            for (std::uint32_t y = 0; y < k.height; ++y) {
                for (std::uint32_t x = 0; x < k.width; ++x) {
                    const bool touched =
                        x >= (k.rect.left & ~1u) && x < k.rect.right + (k.rect.right & 1u) &&
                        y >= (k.rect.top & ~1u) && y < k.rect.bottom + (k.rect.bottom & 1u);
                    const std::size_t i = std::size_t{y} * k.width + x;
                    // Even samples all equal: the rebuilt one is the same.
                    ASSERT_EQ(u[i], touched ? 100 : kUntouched) << x << "," << y;
                    ASSERT_EQ(v[i], touched ? 100 : kUntouched) << x << "," << y;
                }
            }
            for (std::size_t i = size; i < u.size(); ++i) {
                ASSERT_EQ(u[i], kUntouched);
                ASSERT_EQ(v[i], kUntouched);
            }
        }
    }
}

TEST(AvcChroma, TheTopLeftSampleIsWhatTheBlocksAverageLeaves) {
    // One block: the main picture's average and the three samples the
    // auxiliary picture carries. What lands within 29 of the average
    // (after clamping) keeps the average.
    struct Case {
        int average, others, want;
    };
    for (const Case& k :
         {Case{100, 80, 160}, Case{100, 95, 100}, Case{100, 110, 70}, Case{20, 90, 20},
          Case{60, 120, 0}, Case{250, 200, 250}, Case{200, 150, 255}, Case{100, 100, 100}}) {
        SCOPED_TRACE(::testing::Message() << k.average << " " << k.others);
        const Source main(1, 1, static_cast<std::uint8_t>(k.average));
        const Source aux(2, 2, static_cast<std::uint8_t>(k.others));
        const Source aux_chroma(1, 1, static_cast<std::uint8_t>(k.others));
        for (const ChromaLayout layout : {ChromaLayout::Avc444, ChromaLayout::Avc444v2}) {
            ChromaSources s{main.plane(),       main.plane(), aux.plane(), aux_chroma.plane(),
                            aux_chroma.plane(), layout,       1,           0};
            std::uint8_t u[4]{}, v[4]{};
            rebuild_chroma(s, SurfaceRect{0, 0, 2, 2}, u, v, 2, 2, 2);
            EXPECT_EQ(u[0], k.want);
            EXPECT_EQ(v[0], k.want);
            for (int i = 1; i < 4; ++i) EXPECT_EQ(u[i], k.others) << i;
        }
    }
}

TEST(AvcChroma, TheVectorPathMatchesTheBlockByBlockOne) {
    struct Case {
        std::uint32_t width, height;  // the output planes
        SurfaceRect rect;
        std::uint32_t aux_width, aux_height;
    };
    // Whole pictures as the host sends them (padded, odd and narrow ones),
    // rectangles that start and end inside blocks and runs of 16, sources
    // smaller than the output.
    const Case cases[] = {
        {64, 32, {0, 0, 64, 32}, 64, 32},     {100, 60, {0, 0, 100, 60}, 100, 64},
        {104, 60, {0, 0, 104, 60}, 100, 64},  {96, 40, {3, 1, 91, 39}, 96, 40},
        {200, 18, {33, 2, 170, 17}, 200, 18}, {48, 48, {0, 0, 48, 48}, 40, 40},
        {30, 30, {0, 0, 30, 30}, 30, 30},     {130, 4, {0, 0, 130, 3}, 130, 4},
    };
    std::uint32_t seed = 1;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(seed >> 16);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << k.width << "x" << k.height << " rect " << k.rect.left << "," << k.rect.top
                     << "-" << k.rect.right << "," << k.rect.bottom);
        Source main_u((k.aux_width + 1) / 2, (k.aux_height + 1) / 2, 0), main_v = main_u;
        Source aux_y(k.aux_width, k.aux_height, 0);
        Source aux_u = main_u, aux_v = main_u;
        for (Source* p : {&main_u, &main_v, &aux_y, &aux_u, &aux_v}) {
            // Values near the 30 threshold as often as far from it.
            for (auto& b : p->bytes)
                b = static_cast<std::uint8_t>(next() % 2 ? 100 + next() % 40 : next());
        }
        const ChromaSources s{main_u.plane(),  main_v.plane(),  aux_y.plane(),
                              aux_u.plane(),   aux_v.plane(),   ChromaLayout::Avc444v2,
                              k.aux_width / 2, main_u.width / 2};
        const std::size_t size = std::size_t{k.width} * k.height;
        std::vector<std::uint8_t> u(size + kGuard, kUntouched), v = u, u_ref = u, v_ref = u;
        rebuild_chroma(s, k.rect, u.data(), v.data(), k.width, k.width, k.height);
        rebuild_chroma_scalar(s, k.rect, u_ref.data(), v_ref.data(), k.width, k.width, k.height);
        EXPECT_EQ(u, u_ref);
        EXPECT_EQ(v, v_ref);
    }
}

}  // namespace
}  // namespace vellicast::gfx
