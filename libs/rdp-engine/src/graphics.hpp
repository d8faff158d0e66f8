#pragma once
// Graphics: the classic output of a session, for bitmaps without the
// Graphics Pipeline and for the pointer in every case. The protocol library
// takes the updates off the wire (fast-path and slow-path framing, their
// fragments) and hands them over decoded; this module turns their bitmap
// rectangles into BGRA pixels in the session's framebuffer, keeps the
// palette and the pointer cache, and collects what one batch changed in
// `Effects` for the active phase to publish.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "link/bitmap_codecs.hpp"
#include "rdp_engine/stats.hpp"
#include "session_core/error.hpp"
#include "session_core/session.hpp"

namespace rdp_engine::graphics {

using session_core::error::SessionError;
using session_core::session::RemoteCursor;
using SharedCursor = std::shared_ptr<const RemoteCursor>;

inline constexpr std::size_t kPointerCacheSize = 128;

// One bitmap rectangle (TS_BITMAP_DATA); the destination's bounds are
// inclusive.
struct BitmapData {
    std::uint16_t dest_left = 0;
    std::uint16_t dest_top = 0;
    std::uint16_t dest_right = 0;
    std::uint16_t dest_bottom = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t bits_per_pixel = 0;
    bool compressed = false;
    std::span<const std::uint8_t> data;
};

namespace pointer {
// Hide the pointer.
struct Hidden {};
// The operating system's default pointer.
struct Default {};
struct Position {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
// A colour, new or large pointer: its shape and the cache slot it goes to.
struct Shape {
    std::uint16_t cache_index = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
    link::PointerShape shape;
};
struct Cached {
    std::uint16_t cache_index = 0;
};
}  // namespace pointer
using PointerUpdate = std::variant<pointer::Hidden, pointer::Default, pointer::Position,
                                   pointer::Shape, pointer::Cached>;

enum class Visibility : std::uint8_t { Unchanged = 0, Shown, Hidden };

// What one batch of classic output changed.
struct Effects {
    // None: no change; a null cursor: the default pointer.
    std::optional<SharedCursor> cursor;
    framebuffer::DamageAccumulator damage;
    std::uint64_t rectangles = 0;
    std::uint64_t pixels = 0;
    stats::CodecPixels codecs;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer_position;
    Visibility visibility = Visibility::Unchanged;
    // Surface commands the host sent though this client did not advertise
    // them: not drawn.
    std::uint64_t ignored_surface_commands = 0;

    // True when there is nothing to publish.
    bool empty() const;
    // Adds a later batch to this one.
    void merge(Effects&& later);
};

class Graphics {
  public:
    Graphics();

    // Bitmap rectangles in order; a problem with one never stops the others.
    void apply_bitmaps(std::span<const BitmapData> bitmaps,
                       framebuffer::SharedFramebuffer& framebuffer, Effects& effects);
    // A palette update: `count` colours (only 256 replace the palette).
    void apply_palette(std::uint32_t count, std::span<const link::PaletteEntry> entries);
    void apply_pointer(const PointerUpdate& update, Effects& effects);
    const link::Palette& palette() const { return palette_; }
    std::size_t cached_pointers() const { return pointers_.size(); }

  private:
    // The rectangle's whole bitmap (width × height) into `bgra_`.
    runtime::Result<void, SessionError> decode(const BitmapData& bitmap);
    void show_pointer(std::uint16_t index, std::uint16_t hot_x, std::uint16_t hot_y,
                      std::uint16_t width, std::uint16_t height, Effects& effects);

    link::Palette palette_;
    link::PlanarDecoder planar_;
    link::InterleavedDecoder interleaved_;
    std::vector<std::uint8_t> bgra_;
    std::map<std::uint16_t, SharedCursor> pointers_;
};

// The classic output of a session, lent to each connection's link: the
// decoder's state (palette, pointer cache) lives as long as the session,
// reconnections included. The link's thread applies updates as the library
// hands them over and ends a batch after each burst; the session task takes
// the finished batches and publishes them.
class ClassicOutput {
  public:
    explicit ClassicOutput(std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer);

    // The link's thread, once the connection stands and again after the
    // host changed the desktop, before the host's next update is drawn: the
    // framebuffer takes the desktop's size, so that what the host draws at
    // once does not fall outside a framebuffer of the earlier size. The
    // session, which publishes the size, then finds it done.
    void prepare(std::uint16_t width, std::uint16_t height);
    // The link's thread.
    void bitmaps(std::span<const BitmapData> bitmaps);
    // Surface commands arrived, which this client did not advertise: they
    // are counted and not drawn.
    void surface_commands();
    void palette(std::uint32_t count, std::span<const link::PaletteEntry> entries);
    void pointer(const PointerUpdate& update);
    // Hands what was applied since the last call to the session, and wakes
    // it; nothing happens when nothing was applied.
    void end_batch();

    // The session task: everything handed over since the last call.
    Effects take();
    // Called (on the link's thread) when a batch waits; must only wake.
    void set_wake(std::function<void()> wake);

  private:
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    Graphics graphics_;
    Effects batch_;
    std::mutex mutex_;
    Effects done_;
    std::function<void()> wake_;
    // Surface commands ignored since the session started.
    std::uint64_t surface_commands_ = 0;
};

// The 20 static colours of the standard system palette, black elsewhere.
link::Palette system_palette();

}  // namespace rdp_engine::graphics
