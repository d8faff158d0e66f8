/*
 * Holds the newest picture of each tile between the decoder threads that present and the renderer
 * that draws. StorePresenter hands pictures to the store, which fills a slot, tells the sink and
 * wakes the renderer; the renderer answers with `scene`, which copies the state and re-arms the
 * wake. mutex_ guards the tiles and the sink, wake_mutex_ only the wake, and no method holds both.
 * The wake is called, and replaced pictures are released, after the locks are let go.
 */
#include "media_linux/frame_store.hpp"

#include <utility>

namespace media_linux {

std::shared_ptr<MediaFrameStore> MediaFrameStore::create() {
    return std::shared_ptr<MediaFrameStore>(new MediaFrameStore());
}

void MediaFrameStore::set_wake(std::shared_ptr<const Wake> wake) {
    {
        std::lock_guard lock(wake_mutex_);
        wake_.swap(wake);
    }
    // The old wake is released here, outside the lock.
    wake.reset();
    bool has_geometry;
    {
        std::lock_guard lock(mutex_);
        has_geometry = inner_.geometry.has_value();
    }
    if (has_geometry) this->wake();
}

void MediaFrameStore::wake() {
    std::shared_ptr<const Wake> wake;
    {
        std::lock_guard lock(wake_mutex_);
        wake = wake_;
    }
    // Returns before wake_pending_ is set: a call without a wake must not use up the one that a
    // wake installed later needs.
    if (!wake || !*wake) return;
    if (!wake_pending_.exchange(true)) (*wake)();
}

void MediaFrameStore::clear() {
    std::array<MediaFrame, kMaxTiles> released;
    {
        std::lock_guard lock(mutex_);
        // `released` was declared before the lock, so pictures that only the store still owned are
        // freed after it.
        released = std::move(inner_.tiles);
        inner_.tiles = {};
        inner_.geometry.reset();
        inner_.tile_height.reset();
        ++inner_.presented;
        if (sink_) sink_->hold(std::nullopt);
    }
    // Without a wake the renderer would keep drawing the last tiles until
    // something else made it look again.
    wake();
}

void MediaFrameStore::set_sink(std::shared_ptr<TileSink> sink) {
    std::lock_guard lock(mutex_);
    sink_.swap(sink);
    if (sink_) sink_->hold(held());
    // The old sink goes with the argument, once the lock is let go.
}

std::optional<MediaScene> MediaFrameStore::scene() {
    // Before the lock: a tile presented during the copy wakes again.
    wake_pending_.store(false);
    std::lock_guard lock(mutex_);
    return held();
}

std::optional<MediaScene> MediaFrameStore::held() const {
    if (!inner_.geometry) return std::nullopt;
    const CanvasGeometry& g = *inner_.geometry;
    MediaScene scene;
    // Copies shared pointers, not pixels, so the scene's pictures live on when the store replaces
    // them.
    scene.frames = inner_.tiles;
    scene.presented = inner_.presented;
    scene.canvas_width = g.canvas_width;
    scene.canvas_height = g.canvas_height;
    scene.backing_width = g.backing_width;
    scene.backing_height = g.backing_height;
    scene.tiles = g.tiles;
    // With no measured height, 1000 rows over 3 tiles give 333; zero tiles give 0 instead of a
    // division by zero.
    scene.tile_height = inner_.tile_height.value_or(g.tiles == 0 ? 0 : g.canvas_height / g.tiles);
    return scene;
}

void MediaFrameStore::present_tile(std::uint8_t tile, MediaFrame picture,
                                   const CanvasGeometry& geometry) {
    if (tile >= kMaxTiles || !picture) return;
    const std::uint32_t width = picture->width();
    const std::uint32_t height = picture->height();
    MediaFrame released;
    std::array<MediaFrame, kMaxTiles> emptied;
    bool accepted = false;
    std::shared_ptr<TileSink> sink;
    {
        std::lock_guard lock(mutex_);
        if (!inner_.geometry || *inner_.geometry != geometry) {
            emptied = std::move(inner_.tiles);
            inner_.tiles = {};
            inner_.geometry = geometry;
            inner_.tile_height.reset();
        }
        const std::uint64_t w = width;
        // Up to 63 extra columns are taken: for a canvas of 1920, widths 1920 to 1983 fit and 1984
        // does not. The sum is 64-bit so that it cannot wrap.
        accepted = geometry.canvas_width <= w && w < std::uint64_t{geometry.canvas_width} + 64;
        if (!accepted) {
            released = std::move(picture);
        } else {
            if (height != 0 && std::uint32_t{tile} + 1 < geometry.tiles)
                inner_.tile_height = height;
            released = std::exchange(inner_.tiles[tile], std::move(picture));
            ++inner_.presented;
        }
        // This copy keeps the sink alive for the call below even if set_sink replaces it
        // meanwhile.
        sink = sink_;
        if (sink) sink->hold(held());
    }
    // The sink's work and the pictures' release happen outside the lock.
    if (accepted) {
        if (sink) sink->presented(tile);
        wake();
    }
}

void StorePresenter::present_tile(std::uint8_t tile,
                                  std::unique_ptr<apple_media::decoder::DecodedPicture> picture,
                                  const CanvasGeometry& geometry) {
    auto* yuv = dynamic_cast<YuvPicture*>(picture.get());
    if (!yuv) return;
    // Ownership moves only after the cast succeeded; a picture of another type stays with the
    // unique_ptr and is freed on return.
    picture.release();
    store_->present_tile(tile, MediaFrame(yuv), geometry);
}

}  // namespace media_linux
