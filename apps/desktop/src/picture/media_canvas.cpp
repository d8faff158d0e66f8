/*
 * Keeps a framebuffer of converted pixels in step with the scene last given to `hold`. `hold` only
 * records the scene and its band layout; `presented` then converts one band, or the whole canvas
 * when the layout has gone stale, so a tile's scene has to be held before the tile is presented.
 * Both drawing paths lock the framebuffer first and `mutex_` inside it, copy what they need and
 * convert with `mutex_` free again. Resizes and damage are published once the framebuffer's lock
 * is gone, with the generation read while it was held.
 */
#include "logging/log.hpp"

#include "picture/media_canvas.hpp"

#include <fmt/format.h>

#include <utility>

#include "picture/media_convert.hpp"

namespace vellicast::media {

namespace {

constexpr std::string_view kTarget = "vellicast::picture";

using framebuffer::Rect;
using media_linux::kMaxTiles;
using media_linux::MediaScene;

// A tile without a frame stays empty in `planes` and so gets no drawable band. The drawing code
// relies on this when it dereferences the frame of a drawable band unchecked.
StripLayout layout_of(const MediaScene& scene) {
    std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, kMaxTiles> planes;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (scene.frames[i])
            planes[i] = std::pair{scene.frames[i]->width(), scene.frames[i]->height()};
    }
    return layout_strips(scene.canvas_width, scene.canvas_height, scene.tile_height, planes);
}

// Opaque black, as the framebuffer stores it.
constexpr std::uint32_t kBlack = 0xFF000000u;

}  // namespace

std::shared_ptr<MediaCanvas> MediaCanvas::create(
    std::shared_ptr<framebuffer::PixelAllocator> allocator, std::uint32_t largest) {
    auto made = framebuffer::Framebuffer::with_allocator(std::move(allocator), 1, 1);
    if (!made) return nullptr;
    return std::shared_ptr<MediaCanvas>(new MediaCanvas(
        std::make_shared<framebuffer::SharedFramebuffer>(std::move(made).value()), largest));
}

void MediaCanvas::start() {
    {
        std::lock_guard lock(mutex_);
        if (active_) return;
        active_ = true;
        // Tiles presented while stopped were held but not converted, so the old pixels cannot be
        // kept.
        stale_ = true;
    }
    redraw();
}

void MediaCanvas::stop() {
    std::lock_guard lock(mutex_);
    active_ = false;
}

void MediaCanvas::hold(const std::optional<MediaScene>& scene) {
    const StripLayout layout = scene ? layout_of(*scene) : StripLayout{};
    std::lock_guard lock(mutex_);
    const bool resized = !held_ || !scene || held_->canvas_width != scene->canvas_width ||
                         held_->canvas_height != scene->canvas_height;
    if (resized || layout.strips != layout_.strips || layout.drawable != layout_.drawable) {
        stale_ = true;
        // Another layout may need less memory, so a refused allocation gets a new try.
        refused_ = false;
    }
    held_ = scene;
    layout_ = layout;
}

void MediaCanvas::presented(std::uint8_t tile) {
    bool whole = false;
    {
        std::lock_guard lock(mutex_);
        if (!active_) return;
        // Only a hint, as the flag can change once the lock is gone: `redraw` and `draw` both test
        // it again under their own locks.
        whole = stale_;
    }
    if (whole)
        redraw();
    else
        draw(tile);
}

void MediaCanvas::redraw() {
    std::uint64_t generation = 0;
    bool resized = false;
    Rect whole;
    {
        auto canvas = framebuffer_->write();
        std::optional<MediaScene> scene;
        StripLayout layout;
        {
            std::lock_guard lock(mutex_);
            // Another thread may have drawn the same layout meanwhile.
            if (!active_ || !stale_) return;
            // Cleared before the conversion, not after: a `hold` that arrives meanwhile sets it
            // again, and the next tile then draws the newer layout.
            stale_ = false;
            if (refused_) return;
            scene = held_;
            layout = layout_;
        }
        if (!scene) return;
        const std::uint32_t w = scene->canvas_width, h = scene->canvas_height;
        // The framebuffer keeps its old size here, so `draw` sees the mismatch and skips every
        // tile of such a canvas.
        if (w == 0 || h == 0 || w > largest_ || h > largest_) return;
        if (canvas->width() != w || canvas->height() != h) {
            if (auto made = canvas->resize(w, h); !made) {
                logging::warn(kTarget,
                              fmt::format("the decoded media cannot be shown: no memory for a "
                                          "{}x{} canvas: {}",
                                          w, h, framebuffer::error_text(made.error())));
                std::lock_guard lock(mutex_);
                // Keeps a later `start`, which sets `stale_` again, from repeating the same failed
                // allocation.
                refused_ = true;
                return;
            }
            resized = true;
        }
        whole = Rect{0, 0, w, h};
        (void)canvas->fill_bgra(whole, kBlack);
        for (std::size_t i = 0; i < kMaxTiles; ++i) {
            if (!layout.drawable[i]) continue;
            const Strip& s = layout.strips[i];
            auto rows = canvas->rows_mut(Rect{0, s.top, w, s.bottom - s.top});
            if (!rows) continue;
            convert_band(*scene->frames[i], w, s.bottom - s.top,
                         BandOut{rows->bytes.data(), static_cast<std::size_t>(rows->stride)});
        }
        generation = canvas->generation();
    }
    if (resized)
        mailbox_->publish_resize(generation, whole.width, whole.height);
    else
        mailbox_->publish_damage(generation, std::span<const Rect>(&whole, 1));
}

void MediaCanvas::draw(std::uint8_t tile) {
    if (tile >= kMaxTiles) return;
    std::uint64_t generation = 0;
    Rect band;
    {
        auto pixels = framebuffer_->write_pixels();
        media_linux::MediaFrame picture;
        {
            std::lock_guard lock(mutex_);
            // A layout about to be drawn whole is the thread's that changed
            // it.
            if (!active_ || stale_ || refused_ || !held_ || !layout_.drawable[tile]) return;
            if (pixels.width() != held_->canvas_width || pixels.height() != held_->canvas_height)
                return;
            // Copied under the lock so that the conversion can run without it while `hold`
            // replaces the scene.
            picture = held_->frames[tile];
            const Strip& s = layout_.strips[tile];
            band = Rect{0, s.top, held_->canvas_width, s.bottom - s.top};
        }
        auto rows = pixels.rows_mut(band);
        if (!rows || !picture) return;
        convert_band(*picture, band.width, band.height,
                     BandOut{rows->bytes.data(), static_cast<std::size_t>(rows->stride)});
        generation = pixels.generation();
    }
    mailbox_->publish_damage(generation, std::span<const Rect>(&band, 1));
}

}  // namespace vellicast::media
