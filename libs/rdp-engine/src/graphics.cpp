// Classic bitmap and pointer output into the framebuffer and the batch.

#include "graphics.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace rdp_engine::graphics {

namespace {

constexpr const char* kTarget = "rdp_engine::graphics";
using session_core::error::SessionErrorKind;

std::string error_text(const SessionError& e) {
    return e.text();
}

}  // namespace

link::Palette system_palette() {
    // Indexes 10 to 245 are absent from the table below and keep this zeroed start.
    link::Palette p{};
    const std::pair<std::size_t, link::PaletteEntry> fixed[] = {
        {0, {0x00, 0x00, 0x00}},   {1, {0x80, 0x00, 0x00}},   {2, {0x00, 0x80, 0x00}},
        {3, {0x80, 0x80, 0x00}},   {4, {0x00, 0x00, 0x80}},   {5, {0x80, 0x00, 0x80}},
        {6, {0x00, 0x80, 0x80}},   {7, {0xC0, 0xC0, 0xC0}},   {8, {0xC0, 0xDC, 0xC0}},
        {9, {0xA6, 0xCA, 0xF0}},   {246, {0xFF, 0xFB, 0xF0}}, {247, {0xA0, 0xA0, 0xA4}},
        {248, {0x80, 0x80, 0x80}}, {249, {0xFF, 0x00, 0x00}}, {250, {0x00, 0xFF, 0x00}},
        {251, {0xFF, 0xFF, 0x00}}, {252, {0x00, 0x00, 0xFF}}, {253, {0xFF, 0x00, 0xFF}},
        {254, {0x00, 0xFF, 0xFF}}, {255, {0xFF, 0xFF, 0xFF}},
    };
    for (const auto& [i, e] : fixed) p[i] = e;
    return p;
}

bool Effects::empty() const {
    // The cursor test asks whether a change is present, so a change to the default pointer (a null
    // cursor) is not empty. Pixels and codec counts need no test, as they only grow together with
    // the rectangles.
    return !cursor && damage.count() == 0 && !pointer_position &&
           visibility == Visibility::Unchanged && rectangles == 0 && ignored_surface_commands == 0;
}

// Counters and damage add up, while cursor, position and visibility describe a state, so the later
// batch wins wherever it set one. With 3 rectangles here and 2 in the later batch the result is 5,
// and a position set only here survives.
void Effects::merge(Effects&& later) {
    if (later.cursor) cursor = std::move(later.cursor);
    for (const auto& r : later.damage.rects()) {
        if (!damage.push(r)) logging::warn(kTarget, "damage rectangle overflowed; dropped");
    }
    rectangles += later.rectangles;
    pixels += later.pixels;
    codecs.add(later.codecs);
    if (later.pointer_position) pointer_position = later.pointer_position;
    if (later.visibility != Visibility::Unchanged) visibility = later.visibility;
    ignored_surface_commands += later.ignored_surface_commands;
}

Graphics::Graphics() : palette_(system_palette()) {}

void Graphics::apply_palette(std::uint32_t count, std::span<const link::PaletteEntry> entries) {
    // The palette is replaced whole or not at all. The second test keeps the copy below from
    // reading past the end when fewer entries arrive than the count declares.
    if (count != 256 || entries.size() < 256) {
        logging::warn(kTarget, "palette update ignored", logging::field("count", count),
                      logging::field("len", entries.size()));
        return;
    }
    std::copy(entries.begin(), entries.begin() + 256, palette_.begin());
}

// The result lands in the shared scratch buffer `bgra_`, which the next bitmap or pointer
// overwrites, so the caller must use it before decoding anything else.
runtime::Result<void, SessionError> Graphics::decode(const BitmapData& b) {
    if (b.compressed) {
        // Compressed 32-bit bitmaps are RDP 6.0 planar; the other depths
        // interleaved RLE. Both store the last row first.
        const bool ok =
            b.bits_per_pixel == 32
                ? planar_.decode(b.data, b.width, b.height, true, bgra_)
                : interleaved_.decode(b.data, b.width, b.height, b.bits_per_pixel, palette_, bgra_);
        if (!ok) {
            return runtime::Err{SessionError{
                SessionErrorKind::Decode,
                fmt::format("a {} bitmap at {} bits per pixel did not decode",
                            b.bits_per_pixel == 32 ? "planar" : "run-length", b.bits_per_pixel)}};
        }
        return {};
    }
    const std::uint32_t bpp = b.bits_per_pixel;
    // 15 bits is a valid depth, and the stride below rounds it up to two bytes a pixel.
    if (bpp != 8 && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32) {
        return runtime::Err{
            SessionError::protocol(fmt::format("uncompressed bitmap at {} bits per pixel", bpp))};
    }
    // Rows are padded to four bytes.
    const std::size_t stride = (std::size_t{b.width} * ((bpp + 7) / 8) + 3) & ~std::size_t{3};
    // Checked before converting, so every declared row is present. A bitmap 5 pixels wide at 24
    // bits has 15 bytes a row, padded to 16; three rows need 48 bytes. Longer data is accepted.
    if (b.data.size() < stride * b.height) {
        return runtime::Err{
            SessionError::protocol("bitmap data is shorter than its declared size")};
    }
    if (!link::convert_bitmap(b.data, b.width, b.height, bpp, stride, true, palette_, bgra_)) {
        return runtime::Err{
            SessionError{SessionErrorKind::Decode,
                         fmt::format("a bitmap at {} bits per pixel did not convert", bpp)}};
    }
    return {};
}

void Graphics::apply_bitmaps(std::span<const BitmapData> bitmaps,
                             framebuffer::SharedFramebuffer& framebuffer, Effects& effects) {
    for (const auto& b : bitmaps) {
        // The bounds are inclusive, so equal edges still mean one pixel; only reversed edges are
        // skipped. The check also keeps the subtractions below from wrapping.
        if (b.dest_right < b.dest_left || b.dest_bottom < b.dest_top) continue;
        // Computed in 32 bits because a span from 0 to 65535 is 65536 wide, one more than 16 bits
        // hold.
        const std::uint32_t w = std::uint32_t{b.dest_right} - b.dest_left + 1;
        const std::uint32_t h = std::uint32_t{b.dest_bottom} - b.dest_top + 1;
        // The bitmap may be wider than its rectangle, with the spare columns left undrawn, but its
        // height must match exactly. A bitmap 64 wide can fill a rectangle from 0 to 60, which is
        // 61 wide.
        if (b.width < w || b.height != h) {
            logging::debug(kTarget, "bitmap size disagrees with its rectangle",
                           logging::field("bitmap_width", b.width),
                           logging::field("bitmap_height", b.height), logging::field("width", w),
                           logging::field("height", h));
            continue;
        }
        auto decoded = decode(b);
        if (!decoded) {
            logging::warn(kTarget, "bitmap not applied",
                          logging::field("error", error_text(decoded.error())));
            continue;
        }
        const framebuffer::Rect rect{b.dest_left, b.dest_top, w, h};
        {
            // The write guard is taken after decoding and dropped at the end of this block, so the
            // framebuffer is not held while a bitmap decodes.
            auto fb = framebuffer.write();
            // A block not wholly inside the framebuffer is dropped silently.
            if (rect.right() > fb->width() || rect.bottom() > fb->height()) continue;
            // The row step comes from the bitmap's width, not the rectangle's: 64 pixels make 256
            // bytes a row even when only 61 are drawn. Using the rectangle's width would slant the
            // picture.
            auto written = fb->write_bgra(rect, bgra_, std::uint64_t{b.width} * 4);
            if (!written) {
                logging::warn(
                    kTarget, "bitmap not applied",
                    logging::field("error", error_text(SessionError::from(written.error()))));
                continue;
            }
        }
        // Reached only once the pixels are in the framebuffer, so skipped bitmaps are not counted.
        // The area is the rectangle's, without the bitmap's spare columns.
        effects.rectangles += 1;
        effects.pixels += std::uint64_t{w} * h;
        effects.codecs.add(stats::Codec::Bitmap, std::uint64_t{w} * h);
        if (!effects.damage.push(rect))
            logging::warn(kTarget, "damage rectangle overflowed; dropped");
    }
}

// Expects the image that apply_pointer has just decoded into `bgra_`, and copies it because that
// buffer is reused. The cache and the effects share one cursor object, so evicting it from the
// cache does not take it from whoever still shows it.
void Graphics::show_pointer(std::uint16_t index, std::uint16_t hot_x, std::uint16_t hot_y,
                            std::uint16_t width, std::uint16_t height, Effects& effects) {
    auto cursor = std::make_shared<RemoteCursor>();
    cursor->pixels = bgra_;
    cursor->width = width;
    cursor->height = height;
    cursor->hot_x = hot_x;
    cursor->hot_y = hot_y;
    SharedCursor shared = std::move(cursor);
    // Replacing an occupied slot needs no room. A new index with 128 pointers cached evicts the
    // lowest index, and a later request for that one is logged as unknown.
    if (!pointers_.count(index) && pointers_.size() >= kPointerCacheSize) {
        // Any one of the others makes room.
        pointers_.erase(pointers_.begin());
    }
    pointers_[index] = shared;
    effects.cursor = std::move(shared);
    effects.visibility = Visibility::Shown;
}

void Graphics::apply_pointer(const PointerUpdate& update, Effects& effects) {
    if (std::holds_alternative<pointer::Hidden>(update)) {
        effects.visibility = Visibility::Hidden;
    } else if (std::holds_alternative<pointer::Default>(update)) {
        // A present but null cursor asks for the default pointer; leaving the optional unset would
        // mean no change.
        effects.cursor = SharedCursor{};
        effects.visibility = Visibility::Shown;
    } else if (const auto* p = std::get_if<pointer::Position>(&update)) {
        effects.pointer_position = std::pair{p->x, p->y};
    } else if (const auto* s = std::get_if<pointer::Shape>(&update)) {
        // The pointer is stored as finished pixels, so a later palette update does not recolour
        // it. If decoding fails, the cache slot and the shown pointer stay as they were.
        if (!link::pointer_image(s->shape, palette_, bgra_)) {
            logging::warn(
                kTarget, "pointer image not decoded",
                logging::field("error",
                               fmt::format("a {}x{} pointer at {} bits per pixel", s->shape.width,
                                           s->shape.height, s->shape.xor_bpp)));
            return;
        }
        show_pointer(s->cache_index, s->hot_x, s->hot_y, s->shape.width, s->shape.height, effects);
    } else if (const auto* c = std::get_if<pointer::Cached>(&update)) {
        const auto it = pointers_.find(c->cache_index);
        // An unknown slot changes nothing, and the pointer shown before remains.
        if (it == pointers_.end()) {
            logging::warn(kTarget, "cached pointer unknown",
                          logging::field("index", c->cache_index));
            return;
        }
        effects.cursor = it->second;
        effects.visibility = Visibility::Shown;
    }
}

ClassicOutput::ClassicOutput(std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer)
    : framebuffer_(std::move(framebuffer)) {}

void ClassicOutput::prepare(std::uint16_t width, std::uint16_t height) {
    auto guard = framebuffer_->write();
    // An unchanged size returns early and leaves the framebuffer untouched, so repeated calls are
    // harmless.
    if (guard->width() == width && guard->height() == height) return;
    // A failure here is the session's to report: its own resize fails the
    // same way.
    if (auto resized = guard->resize(width, height); !resized) {
        logging::debug(kTarget, "the framebuffer did not take the desktop's size",
                       logging::field("width", width), logging::field("height", height));
    }
}

void ClassicOutput::bitmaps(std::span<const BitmapData> bitmaps) {
    // `batch_` is filled without the mutex because only the link's thread touches it; end_batch
    // hands it over under the lock.
    graphics_.apply_bitmaps(bitmaps, *framebuffer_, batch_);
}

void ClassicOutput::surface_commands() {
    // Hosts that draw this way send a stream of them: the log says it once
    // at warning level, and then only for tracing.
    const auto level = surface_commands_++ == 0 ? logging::Level::Warn : logging::Level::Trace;
    logging::log(level, kTarget, "ignoring surface commands this client did not advertise");
    // This count alone makes the batch non-empty, so the session is woken even if nothing was
    // drawn.
    ++batch_.ignored_surface_commands;
}

void ClassicOutput::palette(std::uint32_t count, std::span<const link::PaletteEntry> entries) {
    graphics_.apply_palette(count, entries);
}

void ClassicOutput::pointer(const PointerUpdate& update) {
    graphics_.apply_pointer(update, batch_);
}

void ClassicOutput::end_batch() {
    if (batch_.empty()) return;
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // Merged, not assigned, since the session may not have taken the earlier batches yet.
        done_.merge(std::move(batch_));
        // Copied under the lock but called after it is released: a callback that called take() or
        // set_wake() here would otherwise block on the mutex this thread holds.
        wake = wake_;
    }
    // Merging moves only the cursor out and leaves the counters standing, so without this reset
    // the next batch would count them again.
    batch_ = Effects{};
    if (wake) wake();
}

Effects ClassicOutput::take() {
    std::lock_guard lock(mutex_);
    Effects taken = std::move(done_);
    // Moving does not zero plain counters, so they are reset here, or the next call would report
    // them twice.
    done_ = Effects{};
    return taken;
}

void ClassicOutput::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // An empty function turns waking off. A wake that end_batch copied earlier may still run once
    // after this returns.
    wake_ = std::move(wake);
}

}  // namespace rdp_engine::graphics
