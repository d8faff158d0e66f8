// High Performance media on the GPU: the tile formats with one pipeline
// each, the strips that place every tile's band on the canvas, the canvas
// texture the tiles are drawn into, and the same conversion on the CPU (the
// software scene graph's path, and the reference the GPU is held to).
//
// Decoded tiles are horizontal bands of the canvas, tile 0 at the top. Each
// render uploads the planes of the tiles that changed and draws their bands
// into the canvas in one pass, outside the window's own pass; the bands of
// the other tiles stay as they were drawn, unless the bands themselves moved.
// Planes that are one texel per canvas pixel are sampled nearest, the
// others (4:2:0 chroma, a tile narrower than the canvas) linearly. The canvas
// keeps row 0 at the top on every backend, as uploaded textures do.
#pragma once

#include <QImage>

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "media_linux/frame_store.hpp"
#include "runtime/result.hpp"

class QRhi;
class QRhiBuffer;
class QRhiCommandBuffer;
class QRhiGraphicsPipeline;
class QRhiRenderPassDescriptor;
class QRhiSampler;
class QRhiShaderResourceBindings;
class QRhiTexture;
class QRhiTextureRenderTarget;

namespace vellicast::media {

struct TileFormat {
    bool packed = false;      // one AYUV plane instead of three planes
    bool full_range = false;  // full-range instead of limited-range Y'CbCr
    bool display_p3 = false;  // Display P3 primaries, shown as sRGB
    std::size_t pipeline_index() const {
        return std::size_t{full_range} + 2 * std::size_t{packed} + 4 * std::size_t{display_p3};
    }
    bool operator==(const TileFormat&) const = default;
};

inline constexpr std::size_t kPipelines = 8;

// A decoded picture's format: planar, in its own range, BT.709 primaries.
TileFormat format_of(const media_linux::YuvPicture& picture);

// One tile's band: where it lies and what part of its planes it shows.
struct Strip {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // clip space
    float crop_u = 0, crop_v = 0;          // the part of the planes sampled
    bool operator==(const Strip&) const = default;
};

struct StripLayout {
    std::array<Strip, media_linux::kMaxTiles> strips{};
    std::bitset<media_linux::kMaxTiles> drawable;
};

// The bands of a canvas of `width` x `height` whose tiles are `tile_height`
// rows apart, for the luma plane sizes of the slots that hold a picture.
// `y_up`: the render target's first row is at the bottom of clip space
// (OpenGL).
StripLayout layout_strips(std::uint32_t width, std::uint32_t height, std::uint32_t tile_height,
                          const std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>,
                                           media_linux::kMaxTiles>& planes,
                          bool y_up);

// One sample of Y', Cb and Cr (each 0 to 1, as the textures give them) to
// RGB (0 to 1), as the shader computes it.
std::array<float, 3> to_rgb(float y, float cb, float cr, TileFormat format);

// The scene drawn on the CPU: bands as the GPU draws them, chroma of 4:2:0
// pictures filtered bilinearly as the sampler does, black where no tile is.
// A null image for an empty canvas.
QImage convert(const media_linux::MediaScene& scene);

// The canvas and what draws into it, for one canvas size.
class MediaDisplay {
  public:
    // "a {}x{} media canvas does not fit in one texture" for a size of 0 or
    // beyond the device's largest texture.
    static runtime::Result<std::unique_ptr<MediaDisplay>, std::string> create(QRhi& rhi, std::uint32_t width,
                                                                              std::uint32_t height);
    // The GPU objects are released once no frame in flight uses them.
    ~MediaDisplay();
    MediaDisplay(const MediaDisplay&) = delete;
    MediaDisplay& operator=(const MediaDisplay&) = delete;

    QRhiTexture* texture() const { return canvas_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // The presentation counter of the last scene drawn.
    std::optional<std::uint64_t> drawn() const { return drawn_; }

    // Uploads the planes of the tiles that changed since the last scene and
    // draws the scene into the canvas. Records on `cb` outside any pass.
    // False when a GPU object could not be made (the canvas then keeps its
    // last picture).
    bool encode(QRhi& rhi, QRhiCommandBuffer& cb, const media_linux::MediaScene& scene);

    // What the last `encode` drew: every band over a cleared canvas, or only
    // the bands of the tiles that changed (none when nothing did).
    struct Drawn {
        bool cleared = false;
        std::bitset<media_linux::kMaxTiles> bands;
    };
    Drawn last_drawn() const { return last_drawn_; }

  private:
    struct Slot {
        // The picture whose planes the textures hold (kept, so that a new
        // picture can never be taken for it).
        media_linux::MediaFrame picture;
        std::array<QRhiTexture*, 3> planes{};
        std::array<std::pair<std::uint32_t, std::uint32_t>, 3> sizes{};
        QRhiShaderResourceBindings* bindings = nullptr;
        TileFormat format;
        // The canvas shows `picture` in this tile's band.
        bool drawn = false;
    };

    MediaDisplay(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
    bool make(QRhi& rhi);
    QRhiGraphicsPipeline* pipeline(QRhi& rhi, TileFormat format);
    bool prepare_slot(QRhi& rhi, Slot& slot, const media_linux::YuvPicture& picture);
    void release_slot(Slot& slot);

    std::uint32_t width_;
    std::uint32_t height_;
    std::optional<std::uint64_t> drawn_;
    QRhiTexture* canvas_ = nullptr;
    // The canvas as a target that is cleared before drawing, and as one that
    // keeps what it holds (for the bands of some tiles only).
    QRhiTextureRenderTarget* target_ = nullptr;
    QRhiRenderPassDescriptor* pass_ = nullptr;
    QRhiTextureRenderTarget* keep_target_ = nullptr;
    QRhiRenderPassDescriptor* keep_pass_ = nullptr;
    QRhiBuffer* strips_ = nullptr;
    // The layout the canvas was last drawn with.
    StripLayout staged_;
    bool staged_valid_ = false;
    Drawn last_drawn_;
    QRhiSampler* sampler_ = nullptr;          // linear
    QRhiSampler* nearest_sampler_ = nullptr;  // one texel per pixel
    QRhiTexture* blank_ = nullptr;  // stands in for unused bindings
    QRhiShaderResourceBindings* layout_ = nullptr;
    std::array<QRhiGraphicsPipeline*, kPipelines> pipelines_{};
    std::array<Slot, media_linux::kMaxTiles> slots_{};
    // The pictures of the last scenes stay alive while their uploads may
    // still be read.
    std::deque<media_linux::MediaScene> retained_;
};

}  // namespace vellicast::media
