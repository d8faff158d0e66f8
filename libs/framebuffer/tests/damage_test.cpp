/*
 * Drives two damage trackers with one table of rectangle sequences: DamageAccumulator takes them
 * through push, SurfaceMailbox through publish_damage and a final drain. Each row holds two
 * expected lists, because the trackers agree up to 32 separate rectangles and can part ways after
 * the 33rd. From then on the accumulator keeps one growing box until clear, while the mailbox
 * collapses once and then lists new rectangles beside that box. Two further tests cover the return
 * to list mode and rectangles whose edges do not fit in 32 bits.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "framebuffer/framebuffer.hpp"

namespace framebuffer {
namespace {

// Lays the squares out eight to a row. The 5-pixel gaps matter, since rectangles that merely touch
// would merge. With n = 33 the last square, index 32, lands at (0,40), which gives the box its
// height of 45; the eighth column starts at 70 and gives the width of 75.
std::vector<Rect> disjoint(int n) {
    std::vector<Rect> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Rect{static_cast<std::uint32_t>(i % 8) * 10,
                           static_cast<std::uint32_t>(i / 8) * 10, 5, 5});
    return out;
}

// Takes the first list by value, so the shared d33 stays intact for the other rows that extend it.
std::vector<Rect> concat(std::vector<Rect> a, const std::vector<Rect>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both expected lists are compared element by element, so the order of rectangles is part of the
// rule under test.
struct MergeCase {
    const char* name;
    std::vector<Rect> pushes;
    std::vector<Rect> accumulator;  // expected list
    bool overflowed;
    std::vector<Rect> mailbox;  // expected pending damage after the same publishes
};

// 33 disjoint 5x5 squares on a 10-pixel grid: their box is (0,0,75,45).
const Rect kBox33{0, 0, 75, 45};

// Rectangles read x, y, width, height. In the bridge case (2,0,4,1) spans x 2 to 6 and touches a
// neighbour at each end, so the three become (0,0,8,2), placed after the untouched (50,50,1,1).
// After a collapse, adding (200,200,1,1) stretches the accumulator's box to 201 by 201, while the
// mailbox keeps two entries.
std::vector<MergeCase> merge_cases() {
    const auto d32 = disjoint(32);
    const auto d33 = disjoint(33);
    return {
        {"touching edges merge",
         {{0, 0, 10, 10}, {10, 0, 10, 10}},
         {{0, 0, 20, 10}},
         false,
         {{0, 0, 20, 10}}},
        {"a one-pixel gap keeps two",
         {{0, 0, 10, 10}, {11, 0, 10, 10}},
         {{0, 0, 10, 10}, {11, 0, 10, 10}},
         false,
         {{0, 0, 10, 10}, {11, 0, 10, 10}}},
        {"touching corners merge",
         {{0, 0, 10, 10}, {10, 10, 5, 5}},
         {{0, 0, 15, 15}},
         false,
         {{0, 0, 15, 15}}},
        {"touching bottom edge merges",
         {{0, 0, 10, 10}, {3, 10, 2, 2}},
         {{0, 0, 10, 12}},
         false,
         {{0, 0, 10, 12}}},
        {"contained changes nothing",
         {{20, 20, 2, 2}, {0, 0, 10, 10}, {2, 2, 3, 3}},
         {{20, 20, 2, 2}, {0, 0, 10, 10}},
         false,
         {{20, 20, 2, 2}, {0, 0, 10, 10}}},
        {"equal rectangle changes nothing",
         {{4, 4, 4, 4}, {4, 4, 4, 4}},
         {{4, 4, 4, 4}},
         false,
         {{4, 4, 4, 4}}},
        {"a containing rectangle absorbs and goes last",
         {{2, 2, 3, 3}, {20, 20, 2, 2}, {0, 0, 10, 10}},
         {{20, 20, 2, 2}, {0, 0, 10, 10}},
         false,
         {{20, 20, 2, 2}, {0, 0, 10, 10}}},
        // (2,0,2,2) touches only (0,2,2,2), at a corner; the grown (0,0,4,4)
        // then covers (0,0,1,1), which was listed first and touches neither:
        // only a rescan after the merge finds it.
        {"rescan after a merge",
         {{0, 0, 1, 1}, {0, 2, 2, 2}, {2, 0, 2, 2}},
         {{0, 0, 4, 4}},
         false,
         {{0, 0, 4, 4}}},
        {"a bridge joins two and keeps the others' order",
         {{0, 0, 2, 2}, {50, 50, 1, 1}, {6, 0, 2, 2}, {2, 0, 4, 1}},
         {{50, 50, 1, 1}, {0, 0, 8, 2}},
         false,
         {{50, 50, 1, 1}, {0, 0, 8, 2}}},
        {"empty rectangles are ignored", {{5, 5, 0, 9}, {5, 5, 9, 0}}, {}, false, {}},
        {"32 distinct fill the list", d32, d32, false, d32},
        {"33 distinct collapse into their box", d33, {kBox33}, true, {kBox33}},
        {"after collapse only the box grows",
         concat(d33, {{200, 200, 1, 1}}),
         {{0, 0, 201, 201}},
         true,
         {kBox33, {200, 200, 1, 1}}},
        {"after collapse a contained rectangle changes nothing",
         concat(d33, {{1, 1, 1, 1}}),
         {kBox33},
         true,
         {kBox33}},
        {"after collapse the mailbox lists again",
         concat(d33, {{100, 0, 1, 1}, {100, 10, 1, 1}}),
         {{0, 0, 101, 45}},
         true,
         {kBox33, {100, 0, 1, 1}, {100, 10, 1, 1}}},
    };
}

TEST(DamageAccumulator, MergeRules) {
    for (const auto& c : merge_cases()) {
        DamageAccumulator acc;
        // Push must succeed for empty rectangles and for the 33rd one too: running out of list
        // room is reported by overflowed, not as an error.
        for (const auto& r : c.pushes) ASSERT_TRUE(acc.push(r).is_ok()) << c.name;
        EXPECT_EQ(std::vector<Rect>(acc.rects().begin(), acc.rects().end()), c.accumulator)
            << c.name;
        EXPECT_EQ(acc.overflowed(), c.overflowed) << c.name;
    }
}

TEST(SurfaceMailbox, MergeRulesWithoutStickyCollapse) {
    for (const auto& c : merge_cases()) {
        // The same sequence goes in once as a single batch and once as one-element spans. Both
        // must end in the same list, so merging may not depend on how the rectangles are split
        // over calls.
        for (bool one_call : {true, false}) {
            SurfaceMailbox mailbox;
            if (one_call) {
                mailbox.publish_damage(1, c.pushes);
            } else {
                for (const auto& r : c.pushes) mailbox.publish_damage(1, std::span(&r, 1));
            }
            const PendingSurface p = mailbox.drain();
            EXPECT_EQ(std::vector<Rect>(p.damage_rects().begin(), p.damage_rects().end()),
                      c.mailbox)
                << c.name << (one_call ? " (one publish)" : " (one publish each)");
            // Even the 33-rectangle rows must leave this flag unset: a collapse into a box is
            // still partial damage.
            EXPECT_FALSE(p.full) << c.name;
        }
    }
}

TEST(DamageAccumulator, ClearReturnsToListMode) {
    DamageAccumulator acc;
    for (const auto& r : disjoint(33)) ASSERT_TRUE(acc.push(r).is_ok());
    ASSERT_TRUE(acc.overflowed());
    acc.clear();
    EXPECT_FALSE(acc.overflowed());
    EXPECT_EQ(acc.count(), 0u);
    ASSERT_TRUE(acc.push({0, 0, 1, 1}).is_ok());
    // This square does not touch the first one, so a count of 2 shows that listing has resumed; an
    // accumulator still collapsed would hold a single box.
    ASSERT_TRUE(acc.push({5, 5, 1, 1}).is_ok());
    EXPECT_EQ(acc.count(), 2u);
}

TEST(DamageAccumulator, EdgeOverflowIsAnError) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    DamageAccumulator acc;
    // kMax + 2 does not fit in 32 bits, and neither does kMax - 1 + 2 on the other axis below.
    // Both pushes must fail without adding anything to the list.
    EXPECT_EQ(acc.push({kMax, 0, 2, 1}).error(), FramebufferError::DimensionsOverflow);
    EXPECT_EQ(acc.push({0, kMax - 1, 1, 2}).error(), FramebufferError::DimensionsOverflow);
    EXPECT_EQ(acc.count(), 0u);
    EXPECT_TRUE(acc.push({kMax - 1, kMax - 1, 1, 1}).is_ok());  // edges exactly at the limit
    EXPECT_TRUE(acc.push({kMax, 0, 0, 5}).is_ok());             // empty: ignored
    EXPECT_EQ(acc.count(), 1u);
}

}  // namespace
}  // namespace framebuffer
