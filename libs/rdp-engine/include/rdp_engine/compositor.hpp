#pragma once
// SurfaceCompositor: where the Graphics Pipeline draws. The channel keeps no
// pixels of its own; surfaces, cache tiles and the composed output live
// behind this interface, which the platform implements on the GPU (and
// `SoftwareCompositor` into a framebuffer). It is called from two threads,
// never at once: every call holds the `CompositorHolder`'s mutex.
// - FreeRDP's dynamic-channel thread: `supports_avc` when the channel opens,
//   then every other method while one channel message is carried out (the
//   tiled codecs' worker threads only decode; their pieces are written
//   from this thread).
// - The session task, on the runtime: `end_frame` again for a frame the
//   compositor held back (Backlog), when the session retries held frames.
// The engine has already clipped every rectangle it passes.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rdp_codecs/lent_pixels.hpp"
#include "rdp_codecs/surface_rect.hpp"
#include "runtime/result.hpp"

namespace framebuffer {
class SharedFramebuffer;
class SurfaceMailbox;
}  // namespace framebuffer

namespace rdp_engine::compositor {

// A rectangle on a surface or cache tile (the codecs' own type).
using rdp_codec::SurfaceRect;
// Pixel storage a compositor lends to a decoder (the codecs' own type).
using rdp_codec::LentPixels;

// One copy of `source` to (x, y); it always fits the destination.
struct SurfaceCopy {
    SurfaceRect source;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const SurfaceCopy&) const = default;
};

struct AvcView {
    std::vector<SurfaceRect> regions;
    std::vector<std::uint8_t> bitstream;
    bool operator==(const AvcView&) const = default;
};

// Where the auxiliary (chroma) view keeps the chroma samples that 4:2:0
// leaves out.
enum class ChromaLayout : std::uint8_t {
    // AVC444: in every band of 16 luma rows, rows 0 to 7 the Cb and rows 8
    // to 15 the Cr of the band's odd picture rows; its chroma planes the
    // odd columns of the even rows.
    Avc444,
    // AVC444v2: the left half of its luma the Cb, the right half the Cr of
    // the odd picture columns; the halves of its chroma planes the even
    // columns of the odd rows (Cb plane: Cb then Cr of columns 4n; Cr plane:
    // Cb then Cr of columns 4n + 2).
    Avc444v2,
};

// The H.264 data of one AVC420, AVC444 or AVC444v2 command, as received.
struct AvcUpdate {
    std::optional<AvcView> luma;
    std::optional<AvcView> chroma;
    ChromaLayout layout = ChromaLayout::Avc444;
    bool operator==(const AvcUpdate&) const = default;
};

struct TooLarge {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const TooLarge&) const = default;
};
struct Unavailable {
    std::string text;
    bool operator==(const Unavailable&) const = default;
};
struct Backlog {
    std::size_t frames = 0;
    std::uint64_t bytes = 0;
    bool operator==(const Backlog&) const = default;
};

struct CompositorError {
    std::variant<TooLarge, Unavailable, Backlog> value;
    // "a 40000x10 texture is more than the GPU holds", the text, or
    // "3 frames (100 bytes) await submission: the shell is not drawing".
    std::string text() const;
    // "TooLarge { width: 40000, height: 10 }" and the like, for logs.
    std::string debug_text() const;
    bool is_backlog() const { return std::holds_alternative<Backlog>(value); }
    bool operator==(const CompositorError&) const = default;
};

using Status = runtime::Result<void, CompositorError>;

class SurfaceCompositor {
  public:
    virtual ~SurfaceCompositor() = default;

    // Forget every surface and start a cleared output of width x height;
    // cache tiles survive.
    virtual Status reset(std::uint32_t width, std::uint32_t height) = 0;
    virtual Status create_surface(std::uint16_t surface, std::uint16_t width,
                                  std::uint16_t height) = 0;
    virtual void delete_surface(std::uint16_t surface) = 0;
    // Mapped later means drawn on top; mapping again moves it and raises it.
    virtual void map_to_output(std::uint16_t surface, std::uint32_t x, std::uint32_t y) = 0;
    // BGRA rows, `stride` bytes apart, at least (h - 1) * stride + w * 4 bytes.
    virtual void write_bgra(std::uint16_t surface, SurfaceRect rect,
                            std::span<const std::uint8_t> pixels, std::size_t stride) = 0;
    // Storage for the pixels of `rect` on `surface`, lent so that a decoder
    // writes them where the compositor keeps them instead of handing over
    // bytes to copy. The caller fills every pixel and then calls
    // `commit_bgra`, which has the effect of `write_bgra` with those pixels.
    // The storage is valid until then; the surface stays as it was until
    // then, and a piece that is not committed before the next lend is
    // abandoned. Empty when nothing is lent (an unknown surface, an empty
    // rectangle, or a compositor that only copies): use `write_bgra`.
    virtual LentPixels lend_bgra(std::uint16_t surface, SurfaceRect rect) {
        (void)surface;
        (void)rect;
        return {};
    }
    virtual void commit_bgra() {}
    // Colour 0xAARRGGBB (AA is always 0xFF); the list is never empty.
    virtual void solid_fill(std::uint16_t surface, std::uint32_t color,
                            std::span<const SurfaceRect> rects) = 0;
    // Each copy reads its whole source before writing (overlap allowed).
    virtual void surface_to_surface(std::uint16_t source, std::uint16_t destination,
                                    std::span<const SurfaceCopy> copies) = 0;
    virtual void surface_to_cache(std::uint16_t surface, SurfaceRect rect, std::uint16_t slot) = 0;
    // Sources are relative to the tile.
    virtual void cache_to_surface(std::uint16_t slot, std::uint16_t surface,
                                  std::span<const SurfaceCopy> copies) = 0;
    virtual void evict_cache_entry(std::uint16_t slot) = 0;
    // Compose and hand the frame on; the queue depth for the acknowledgement
    // (none: unavailable), or Backlog when frames wait undisplayed.
    virtual runtime::Result<std::optional<std::uint32_t>, CompositorError> end_frame(
        std::uint32_t frame) = 0;
    virtual bool supports_avc() = 0;
    virtual Status write_avc(std::uint16_t surface, const AvcUpdate& update) = 0;
};

// Where the software compositor shows its frames: a session's framebuffer
// and mailbox, attached once the session exists. Until then, and after
// `detach`, frames are composed but shown nowhere.
class SoftwareOutput {
  public:
    void attach(std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                std::shared_ptr<framebuffer::SurfaceMailbox> mailbox);
    void detach();

  private:
    friend class SoftwareCompositor;
    std::mutex mutex_;
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
};

// The compositor in memory: surfaces and cache tiles as BGRA pixels, the
// output composed at each end of frame (only where something changed) and
// copied into the attached framebuffer, which follows the output's size.
// For tests, and where no GPU compositor is at hand. It decodes no AVC.
class SoftwareCompositor final : public SurfaceCompositor {
  public:
    explicit SoftwareCompositor(std::shared_ptr<SoftwareOutput> output = nullptr);
    ~SoftwareCompositor() override;

    Status reset(std::uint32_t width, std::uint32_t height) override;
    Status create_surface(std::uint16_t surface, std::uint16_t width,
                          std::uint16_t height) override;
    void delete_surface(std::uint16_t surface) override;
    void map_to_output(std::uint16_t surface, std::uint32_t x, std::uint32_t y) override;
    void write_bgra(std::uint16_t surface, SurfaceRect rect, std::span<const std::uint8_t> pixels,
                    std::size_t stride) override;
    void solid_fill(std::uint16_t surface, std::uint32_t color,
                    std::span<const SurfaceRect> rects) override;
    void surface_to_surface(std::uint16_t source, std::uint16_t destination,
                            std::span<const SurfaceCopy> copies) override;
    void surface_to_cache(std::uint16_t surface, SurfaceRect rect, std::uint16_t slot) override;
    void cache_to_surface(std::uint16_t slot, std::uint16_t surface,
                          std::span<const SurfaceCopy> copies) override;
    void evict_cache_entry(std::uint16_t slot) override;
    runtime::Result<std::optional<std::uint32_t>, CompositorError> end_frame(
        std::uint32_t frame) override;
    bool supports_avc() override { return false; }
    Status write_avc(std::uint16_t surface, const AvcUpdate& update) override;

    // The composed output as of the last end of frame: BGRA, width × 4
    // bytes a row.
    std::uint32_t output_width() const { return width_; }
    std::uint32_t output_height() const { return height_; }
    const std::vector<std::uint8_t>& output() const { return output_; }
    // A surface's pixels (none for an unknown surface), for tests.
    const std::vector<std::uint8_t>* surface_pixels(std::uint16_t surface) const;
    std::uint32_t frames() const { return frames_; }

  private:
    struct Pixels {
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        std::vector<std::uint8_t> bgra;
    };
    struct Placed {
        std::uint16_t surface = 0;
        std::uint32_t x = 0;
        std::uint32_t y = 0;
    };
    // Marks the output under a rectangle of a mapped surface as changed.
    void touch(std::uint16_t surface, SurfaceRect rect);
    void touch_whole(const Placed& placed);
    void touch_output(std::uint64_t left, std::uint64_t top, std::uint64_t right,
                      std::uint64_t bottom);
    void show(std::uint32_t left, std::uint32_t top, std::uint32_t right, std::uint32_t bottom);
    static void copy_block(const Pixels& from, SurfaceRect source, Pixels& to, std::uint16_t x,
                           std::uint16_t y);

    std::shared_ptr<SoftwareOutput> target_;
    std::map<std::uint16_t, Pixels> surfaces_;
    std::map<std::uint16_t, Pixels> cache_;
    std::vector<Placed> placed_;
    std::vector<std::uint8_t> output_;
    std::vector<std::uint8_t> scratch_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    // The changed part of the output since the last end of frame.
    std::optional<std::array<std::uint32_t, 4>> dirty_;
    bool resized_ = false;
    std::uint32_t frames_ = 0;
};

}  // namespace rdp_engine::compositor
