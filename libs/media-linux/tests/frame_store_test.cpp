// The frame store's slots, geometry and tile height rules, and its wake:
// once per scene, again after a clear, and at once for a late wake.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "media_linux/frame_store.hpp"

namespace {

using media_linux::CanvasGeometry;
using media_linux::Chroma;
using media_linux::MediaFrameStore;
using media_linux::YuvPicture;

const CanvasGeometry k1080{1920, 1080, 1920, 1080, 3};

media_linux::MediaFrame picture(std::uint32_t width, std::uint32_t height) {
    return YuvPicture::allocate(width, height, Chroma::Yuv420, true);
}

struct Counting {
    std::shared_ptr<MediaFrameStore> store = MediaFrameStore::create();
    int wakes = 0;
    Counting() {
        store->set_wake(std::make_shared<const MediaFrameStore::Wake>([this] { ++wakes; }));
    }
};

TEST(MediaFrameStore, TilesOutsideTheSlotsOrTheCanvasWidthAreDropped) {
    Counting c;
    c.store->present_tile(8, picture(1920, 360), k1080);
    EXPECT_FALSE(c.store->scene());
    EXPECT_EQ(c.wakes, 0);
    const struct {
        std::uint32_t width;
        bool kept;
    } widths[] = {{1919, false}, {1920, true}, {1983, true}, {1984, false}};
    for (const auto& w : widths) {
        auto store = MediaFrameStore::create();
        store->present_tile(1, picture(w.width, 360), k1080);
        const auto scene = store->scene();
        ASSERT_TRUE(scene);  // the geometry is taken either way
        EXPECT_EQ(scene->frames[1] != nullptr, w.kept) << w.width;
        EXPECT_EQ(scene->presented, w.kept ? 1u : 0u) << w.width;
    }
}

TEST(MediaFrameStore, TileHeightIsMeasuredOnTilesBeforeTheLast) {
    auto store = MediaFrameStore::create();
    store->present_tile(2, picture(1920, 400), k1080);
    EXPECT_EQ(store->scene()->tile_height, 360u);
    store->present_tile(0, picture(1920, 368), k1080);
    EXPECT_EQ(store->scene()->tile_height, 368u);
    store->present_tile(2, picture(1920, 300), k1080);
    EXPECT_EQ(store->scene()->tile_height, 368u);
    const auto scene = store->scene();
    EXPECT_EQ(scene->canvas_width, 1920u);
    EXPECT_EQ(scene->tiles, 3u);
    EXPECT_TRUE(scene->frames[0] && scene->frames[2] && !scene->frames[1]);
}

TEST(MediaFrameStore, ANewGeometryEmptiesTheOtherSlots) {
    auto store = MediaFrameStore::create();
    for (std::uint8_t t = 0; t < 3; ++t) store->present_tile(t, picture(1920, 360), k1080);
    CanvasGeometry restarted = k1080;
    restarted.tiles = 4;
    store->present_tile(3, picture(1920, 270), restarted);
    const auto scene = store->scene();
    for (std::size_t t = 0; t < 8; ++t) EXPECT_EQ(scene->frames[t] != nullptr, t == 3) << t;
    EXPECT_EQ(scene->tiles, 4u);
    EXPECT_EQ(scene->tile_height, 270u);
}

TEST(MediaFrameStore, WakesOncePerScene) {
    Counting c;
    c.store->present_tile(0, picture(1920, 360), k1080);
    c.store->present_tile(1, picture(1920, 360), k1080);
    EXPECT_EQ(c.wakes, 1);
    ASSERT_TRUE(c.store->scene());
    c.store->present_tile(2, picture(1920, 360), k1080);
    EXPECT_EQ(c.wakes, 2);
}

// The end of a stream must reach the screen: the renderer is woken, finds
// no scene and shows the session's other picture again.
TEST(MediaFrameStore, ClearingWakesAndLeavesNoScene) {
    Counting c;
    c.store->present_tile(0, picture(1920, 360), k1080);
    const auto before = c.store->scene();
    ASSERT_TRUE(before);
    c.store->clear();
    EXPECT_EQ(c.wakes, 2);
    EXPECT_FALSE(c.store->scene());
    c.store->present_tile(0, picture(1920, 360), k1080);
    const auto after = c.store->scene();
    ASSERT_TRUE(after);
    EXPECT_GT(after->presented, before->presented + 1);
}

TEST(MediaFrameStore, ALateWakeIsCalledAtOnce) {
    auto store = MediaFrameStore::create();
    int first = 0;
    store->set_wake(std::make_shared<const MediaFrameStore::Wake>([&] { ++first; }));
    EXPECT_EQ(first, 0);  // nothing to draw yet
    store->present_tile(0, picture(1920, 360), k1080);
    EXPECT_EQ(first, 1);
    // A wake is pending (no scene taken): the new one is not called.
    int second = 0;
    store->set_wake(std::make_shared<const MediaFrameStore::Wake>([&] { ++second; }));
    EXPECT_EQ(second, 0);
    ASSERT_TRUE(store->scene());
    int third = 0;
    store->set_wake(std::make_shared<const MediaFrameStore::Wake>([&] { ++third; }));
    EXPECT_EQ(third, 1);
}

TEST(MediaFrameStore, ScenesKeepTheirPicturesAlive) {
    auto store = MediaFrameStore::create();
    store->present_tile(0, picture(1920, 360), k1080);
    const auto scene = store->scene();
    store->clear();
    ASSERT_TRUE(scene->frames[0]);
    EXPECT_EQ(scene->frames[0]->width(), 1920u);
    EXPECT_NE(scene->frames[0]->plane(0).data, nullptr);
}

}  // namespace

namespace {

// Notes what it hears, and whether the store's wake came before `presented`.
struct Listening final : media_linux::TileSink {
    std::vector<std::optional<media_linux::MediaScene>> held;
    std::vector<std::uint8_t> presented_tiles;
    int* wakes = nullptr;
    std::vector<int> wakes_at_presented;
    void hold(const std::optional<media_linux::MediaScene>& scene) override {
        held.push_back(scene);
    }
    void presented(std::uint8_t tile) override {
        presented_tiles.push_back(tile);
        wakes_at_presented.push_back(*wakes);
    }
};

TEST(MediaFrameStore, ASinkFollowsWhatTheStoreHolds) {
    Counting c;
    c.store->present_tile(0, picture(1920, 360), k1080);
    auto sink = std::make_shared<Listening>();
    sink->wakes = &c.wakes;
    // Installed: it hears the scene held already.
    c.store->set_sink(sink);
    ASSERT_EQ(sink->held.size(), 1u);
    ASSERT_TRUE(sink->held[0]);
    EXPECT_TRUE(sink->held[0]->frames[0]);
    // A picture taken: the new scene, then `presented` before the wake.
    (void)c.store->scene();
    const int wakes = c.wakes;
    c.store->present_tile(2, picture(1920, 360), k1080);
    ASSERT_EQ(sink->held.size(), 2u);
    EXPECT_TRUE(sink->held[1]->frames[2]);
    EXPECT_EQ(sink->held[1]->presented, c.store->scene()->presented);
    EXPECT_EQ(sink->presented_tiles, std::vector<std::uint8_t>{2});
    EXPECT_EQ(sink->wakes_at_presented, std::vector<int>{wakes});
    EXPECT_EQ(c.wakes, wakes + 1);
    // A picture refused is not presented.
    c.store->present_tile(1, picture(1000, 360), k1080);
    EXPECT_EQ(sink->presented_tiles.size(), 1u);
    // Cleared: none held.
    c.store->clear();
    ASSERT_FALSE(sink->held.back());
    // Removed: it hears nothing more.
    const std::size_t heard = sink->held.size();
    c.store->set_sink(nullptr);
    c.store->present_tile(0, picture(1920, 360), k1080);
    EXPECT_EQ(sink->held.size(), heard);
}

}  // namespace
