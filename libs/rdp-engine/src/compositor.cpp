// The compositor's error texts and the software compositor.

#include "rdp_engine/compositor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "framebuffer/framebuffer.hpp"

namespace rdp_engine::compositor {

// The final else takes whatever is not TooLarge or Unavailable and reads frames and bytes, so a
// new alternative without those members needs its own branch to compile.
std::string CompositorError::text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, TooLarge>) {
                return fmt::format("a {}x{} texture is more than the GPU holds", v.width, v.height);
            } else if constexpr (std::is_same_v<V, Unavailable>) {
                return v.text;
            } else {
                return fmt::format(
                    "{} frames ({} bytes) await submission: the shell is not drawing", v.frames,
                    v.bytes);
            }
        },
        value);
}

std::string CompositorError::debug_text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, TooLarge>) {
                return fmt::format("TooLarge {{ width: {}, height: {} }}", v.width, v.height);
            } else if constexpr (std::is_same_v<V, Unavailable>) {
                return "Unavailable(\"" + v.text + "\")";
            } else {
                return fmt::format("Backlog {{ frames: {}, bytes: {} }}", v.frames, v.bytes);
            }
        },
        value);
}

}  // namespace rdp_engine::compositor

// ---------------------------------------------------------------- software

namespace rdp_engine::compositor {

namespace {

constexpr std::uint32_t kMaxSide = 32766;
// The test in reset() is a strict greater-than on four bytes per pixel, so 8192 x 8192, exactly
// 268435456 bytes, still passes, while 8192 x 8193 is refused.
constexpr std::uint64_t kMaxBytes = 0x10000000;

}  // namespace

// Both pointers change under the mutex that show() holds while it writes and publishes, so a
// picture cannot go to the framebuffer of one pair and the mailbox of another.
void SoftwareOutput::attach(std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                            std::shared_ptr<framebuffer::SurfaceMailbox> mailbox) {
    std::lock_guard lock(mutex_);
    framebuffer_ = std::move(framebuffer);
    mailbox_ = std::move(mailbox);
}

void SoftwareOutput::detach() {
    std::lock_guard lock(mutex_);
    framebuffer_.reset();
    mailbox_.reset();
}

SoftwareCompositor::SoftwareCompositor(std::shared_ptr<SoftwareOutput> output)
    : target_(std::move(output)) {}

SoftwareCompositor::~SoftwareCompositor() = default;

Status SoftwareCompositor::reset(std::uint32_t width, std::uint32_t height) {
    // Checked before anything changes, so a refused size leaves the surfaces, the placements and
    // the old output as they were.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
        std::uint64_t{width} * height * 4 > kMaxBytes) {
        return runtime::Err{CompositorError{TooLarge{width, height}}};
    }
    // Surfaces and placements go together, because end_frame looks up each placed surface without
    // expecting a miss. Cached tiles stay and can be drawn to surfaces created later.
    surfaces_.clear();
    placed_.clear();
    width_ = width;
    height_ = height;
    output_.assign(std::size_t{width} * height * 4, 0);
    // Makes show() send the whole picture and announce a resize even when the framebuffer already
    // has this size.
    resized_ = true;
    dirty_ = std::array<std::uint32_t, 4>{0, 0, width, height};
    return {};
}

Status SoftwareCompositor::create_surface(std::uint16_t surface, std::uint16_t width,
                                          std::uint16_t height) {
    // An id in use is replaced: the old pixels and the old placement both go, so the new surface
    // is not drawn until map_to_output places it again.
    delete_surface(surface);
    Pixels p;
    p.width = width;
    p.height = height;
    p.bgra.assign(std::size_t{width} * height * 4, 0);
    surfaces_[surface] = std::move(p);
    return {};
}

void SoftwareCompositor::delete_surface(std::uint16_t surface) {
    for (auto it = placed_.begin(); it != placed_.end(); ++it) {
        if (it->surface == surface) {
            // Must run before the erases below: it reads the position from the entry and the size
            // from surfaces_.
            touch_whole(*it);
            placed_.erase(it);
            // One placement per surface is the most there can be, since map_to_output removes the
            // old one first.
            break;
        }
    }
    surfaces_.erase(surface);
}

void SoftwareCompositor::map_to_output(std::uint16_t surface, std::uint32_t x, std::uint32_t y) {
    // Keeps the rule that every entry of placed_ names an existing surface, on which at() in
    // end_frame relies.
    if (!surfaces_.count(surface)) return;
    for (auto it = placed_.begin(); it != placed_.end(); ++it) {
        if (it->surface == surface) {
            touch_whole(*it);
            placed_.erase(it);
            break;
        }
    }
    // Appending puts the surface last in composition order, so mapping it again also raises it
    // above the others.
    placed_.push_back(Placed{surface, x, y});
    touch_whole(placed_.back());
}

void SoftwareCompositor::write_bgra(std::uint16_t surface, SurfaceRect rect,
                                    std::span<const std::uint8_t> pixels, std::size_t stride) {
    const auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return;
    Pixels& s = it->second;
    const std::uint32_t w = rect.width(), h = rect.height();
    // An unsuitable rectangle or buffer is dropped whole, not clipped. The zero test comes first,
    // because h - 1 would wrap. The last row needs only its pixels, not a full stride: 10 x 3
    // pixels with stride 64 need 2 * 64 + 40 = 168 bytes.
    if (w == 0 || h == 0 || rect.right > s.width || rect.bottom > s.height ||
        stride < std::size_t{w} * 4 ||
        pixels.size() < (std::size_t{h} - 1) * stride + std::size_t{w} * 4) {
        return;
    }
    for (std::uint32_t row = 0; row < h; ++row) {
        std::memcpy(s.bgra.data() + ((std::size_t{rect.top} + row) * s.width + rect.left) * 4,
                    pixels.data() + row * stride, std::size_t{w} * 4);
    }
    touch(surface, rect);
}

void SoftwareCompositor::solid_fill(std::uint16_t surface, std::uint32_t color,
                                    std::span<const SurfaceRect> rects) {
    const auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return;
    Pixels& s = it->second;
    // The low byte of the color is stored first: 0xFF112233 becomes 33 22 11 FF, matching the
    // blue, green, red, alpha order of the surface.
    const std::uint8_t px[4] = {
        static_cast<std::uint8_t>(color), static_cast<std::uint8_t>(color >> 8),
        static_cast<std::uint8_t>(color >> 16), static_cast<std::uint8_t>(color >> 24)};
    for (const auto& r : rects) {
        // Unlike write_bgra, this clips to the surface. A rectangle that starts past the edge ends
        // up with left >= right or top >= bottom, so the loops do not run and nothing is marked as
        // changed.
        const std::uint16_t right = std::min(r.right, s.width),
                            bottom = std::min(r.bottom, s.height);
        for (std::uint32_t y = r.top; y < bottom; ++y) {
            std::uint8_t* row = s.bgra.data() + (std::size_t{y} * s.width) * 4;
            for (std::uint32_t x = r.left; x < right; ++x)
                std::memcpy(row + std::size_t{x} * 4, px, 4);
        }
        touch(surface, SurfaceRect{r.left, r.top, right, bottom});
    }
}

// Copies only what lies inside both buffers. For a source rectangle 64 wide at left 80 of a 100
// wide buffer, going to x 90 of a 120 wide one, w is min(64, 20, 30) = 20.
void SoftwareCompositor::copy_block(const Pixels& from, SurfaceRect source, Pixels& to,
                                    std::uint16_t x, std::uint16_t y) {
    const std::uint32_t w = std::min<std::uint32_t>(
        {source.width(), from.width > source.left ? from.width - source.left : 0u,
         to.width > x ? to.width - x : 0u});
    const std::uint32_t h = std::min<std::uint32_t>(
        {source.height(), from.height > source.top ? from.height - source.top : 0u,
         to.height > y ? to.height - y : 0u});
    for (std::uint32_t row = 0; row < h; ++row) {
        std::memmove(
            to.bgra.data() + ((std::size_t{y} + row) * to.width + x) * 4,
            from.bgra.data() + ((std::size_t{source.top} + row) * from.width + source.left) * 4,
            std::size_t{w} * 4);
    }
}

void SoftwareCompositor::surface_to_surface(std::uint16_t source, std::uint16_t destination,
                                            std::span<const SurfaceCopy> copies) {
    const auto src = surfaces_.find(source);
    const auto dst = surfaces_.find(destination);
    if (src == surfaces_.end() || dst == surfaces_.end()) return;
    for (const auto& copy : copies) {
        // Read the whole source first: it may overlap its destination.
        Pixels block;
        block.width = static_cast<std::uint16_t>(copy.source.width());
        block.height = static_cast<std::uint16_t>(copy.source.height());
        // Zeroed first, so parts of the source rectangle outside the source surface reach the
        // destination as zero pixels.
        block.bgra.assign(std::size_t{block.width} * block.height * 4, 0);
        copy_block(src->second, copy.source, block, 0, 0);
        copy_block(block, SurfaceRect{0, 0, block.width, block.height}, dst->second, copy.x,
                   copy.y);
        touch(destination,
              SurfaceRect{copy.x, copy.y, static_cast<std::uint16_t>(copy.x + block.width),
                          static_cast<std::uint16_t>(copy.y + block.height)});
    }
}

// The tile is a copy, so it outlives changes to the surface and its deletion. A slot already in
// use is overwritten.
void SoftwareCompositor::surface_to_cache(std::uint16_t surface, SurfaceRect rect,
                                          std::uint16_t slot) {
    const auto src = surfaces_.find(surface);
    if (src == surfaces_.end()) return;
    Pixels tile;
    tile.width = static_cast<std::uint16_t>(rect.width());
    tile.height = static_cast<std::uint16_t>(rect.height());
    tile.bgra.assign(std::size_t{tile.width} * tile.height * 4, 0);
    copy_block(src->second, rect, tile, 0, 0);
    cache_[slot] = std::move(tile);
}

// Here copy.source is measured within the tile. Tile and surface are separate buffers, so no
// intermediate block is needed.
void SoftwareCompositor::cache_to_surface(std::uint16_t slot, std::uint16_t surface,
                                          std::span<const SurfaceCopy> copies) {
    const auto tile = cache_.find(slot);
    const auto dst = surfaces_.find(surface);
    if (tile == cache_.end() || dst == surfaces_.end()) return;
    for (const auto& copy : copies) {
        copy_block(tile->second, copy.source, dst->second, copy.x, copy.y);
        touch(surface,
              SurfaceRect{copy.x, copy.y, static_cast<std::uint16_t>(copy.x + copy.source.width()),
                          static_cast<std::uint16_t>(copy.y + copy.source.height())});
    }
}

void SoftwareCompositor::evict_cache_entry(std::uint16_t slot) {
    cache_.erase(slot);
}

Status SoftwareCompositor::write_avc(std::uint16_t, const AvcUpdate&) {
    return runtime::Err{CompositorError{Unavailable{"this compositor decodes no H.264"}}};
}

// Points into the live surface: not to be used after reset, or once the surface is deleted or
// created again. Null for an unknown id.
const std::vector<std::uint8_t>* SoftwareCompositor::surface_pixels(std::uint16_t surface) const {
    const auto it = surfaces_.find(surface);
    return it == surfaces_.end() ? nullptr : &it->second.bgra;
}

// Grows dirty_ to one rectangle around the old area and the new: {0, 0, 10, 10} and {20, 20, 30,
// 30} become {0, 0, 30, 30}, and the pixels between them are composed again too.
void SoftwareCompositor::touch_output(std::uint64_t left, std::uint64_t top, std::uint64_t right,
                                      std::uint64_t bottom) {
    // Clipped in 64 bits, before the narrowing below: a placement near the top of the 32-bit range
    // plus a width would otherwise wrap.
    right = std::min<std::uint64_t>(right, width_);
    bottom = std::min<std::uint64_t>(bottom, height_);
    if (left >= right || top >= bottom) return;
    std::array<std::uint32_t, 4> r{
        static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
        static_cast<std::uint32_t>(right), static_cast<std::uint32_t>(bottom)};
    if (dirty_) {
        r = {std::min(r[0], (*dirty_)[0]), std::min(r[1], (*dirty_)[1]),
             std::max(r[2], (*dirty_)[2]), std::max(r[3], (*dirty_)[3])};
    }
    dirty_ = r;
}

void SoftwareCompositor::touch_whole(const Placed& placed) {
    const auto it = surfaces_.find(placed.surface);
    if (it == surfaces_.end()) return;
    touch_output(placed.x, placed.y, std::uint64_t{placed.x} + it->second.width,
                 std::uint64_t{placed.y} + it->second.height);
}

void SoftwareCompositor::touch(std::uint16_t surface, SurfaceRect rect) {
    for (const auto& placed : placed_) {
        if (placed.surface == surface) {
            touch_output(std::uint64_t{placed.x} + rect.left, std::uint64_t{placed.y} + rect.top,
                         std::uint64_t{placed.x} + rect.right,
                         std::uint64_t{placed.y} + rect.bottom);
            return;
        }
    }
}

runtime::Result<std::optional<std::uint32_t>, CompositorError> SoftwareCompositor::end_frame(
    std::uint32_t) {
    ++frames_;
    if (!dirty_) return std::optional<std::uint32_t>{};
    const auto [left, top, right, bottom] = *dirty_;
    dirty_.reset();
    // Compose the changed part: every mapped surface in the order of
    // mapping. Pixels no surface covers keep what they showed (a surface
    // moved or deleted stays visible there until something is drawn over
    // it), black only since the reset.
    for (const auto& placed : placed_) {
        const Pixels& s = surfaces_.at(placed.surface);
        // Intersects the changed area with the placed surface. With columns 120 to 200 changed and
        // a surface 50 wide at x 100, x0 is 120 and x1 is 150, so 30 pixels are read from surface
        // column 20.
        const std::uint64_t x0 = std::max<std::uint64_t>(left, placed.x);
        const std::uint64_t y0 = std::max<std::uint64_t>(top, placed.y);
        const std::uint64_t x1 = std::min<std::uint64_t>(right, std::uint64_t{placed.x} + s.width);
        const std::uint64_t y1 =
            std::min<std::uint64_t>(bottom, std::uint64_t{placed.y} + s.height);
        if (x0 >= x1 || y0 >= y1) continue;
        for (std::uint64_t y = y0; y < y1; ++y) {
            std::memcpy(output_.data() + (y * width_ + x0) * 4,
                        s.bgra.data() + ((y - placed.y) * s.width + (x0 - placed.x)) * 4,
                        (x1 - x0) * 4);
        }
    }
    show(left, top, right, bottom);
    return std::optional<std::uint32_t>{};
}

void SoftwareCompositor::show(std::uint32_t left, std::uint32_t top, std::uint32_t right,
                              std::uint32_t bottom) {
    if (!target_) return;
    std::lock_guard lock(target_->mutex_);
    if (!target_->framebuffer_ || !target_->mailbox_) return;
    std::optional<std::uint64_t> resized;
    std::uint64_t generation = 0;
    {
        // The framebuffer handle lives only in this block, so it is gone before the mailbox is
        // told.
        auto fb = target_->framebuffer_->write();
        // A framebuffer of another size or a pending reset needs the whole picture. output_ holds
        // it complete, so the area is simply widened.
        if (fb->width() != width_ || fb->height() != height_ || resized_) {
            if (fb->width() != width_ || fb->height() != height_) {
                if (!fb->resize(width_, height_)) return;
            }
            left = 0;
            top = 0;
            right = width_;
            bottom = height_;
            resized = fb->generation();
        }
        const framebuffer::Rect rect{left, top, right - left, bottom - top};
        // The span starts at the first changed pixel and the stride stays a full output row: left
        // 10, top 2 at width 100 starts at byte (2 * 100 + 10) * 4 = 840.
        const std::size_t offset = (std::size_t{top} * width_ + left) * 4;
        if (!fb->write_bgra(rect, std::span(output_).subspan(offset), std::uint64_t{width_} * 4))
            return;
        generation = fb->generation();
    }
    // Cleared only after a successful write; an early return above keeps the resize pending for
    // the next show().
    resized_ = false;
    if (resized) {
        target_->mailbox_->publish_resize(*resized, width_, height_);
    } else {
        const framebuffer::Rect rect{left, top, right - left, bottom - top};
        target_->mailbox_->publish_damage(generation, std::span(&rect, 1));
    }
}

}  // namespace rdp_engine::compositor
