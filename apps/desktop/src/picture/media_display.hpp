// High Performance media on the GPU: the tile formats with one pipeline
// each, the strips that place every tile's band on the canvas, the canvas
// texture the tiles are drawn into, and the same conversion on the CPU (the
// software scene graph's path, and the reference the GPU is held to).
//
// Decoded tiles are horizontal bands of the canvas, tile 0 at the top. The
// window's pass shows each band from the cheaper of two sources. A band
// that keeps changing (new in two of the last three scenes, video) is
// converted straight into the window, one pass over its pixels, while it
// moves and for a few frames after. Any other band is drawn into the canvas
// when its picture is new, outside the window's pass, and the window samples
// the canvas for it: a still picture costs a single texture read per frame,
// and a frame where one tile changed converts that band alone.
// Planes that are one texel per target pixel are sampled nearest, the
// others (4:2:0 chroma, a tile narrower than the canvas, a scaled view)
// linearly. The canvas keeps row 0 at the top on every backend, as uploaded
// textures do.
#pragma once

#include <QImage>
#include <QMatrix4x4>
#include <QSize>

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_linux/frame_store.hpp"
#include "runtime/result.hpp"

class QRhi;
class QRhiBuffer;
class QRhiCommandBuffer;
class QRhiGraphicsPipeline;
class QRhiRenderPassDescriptor;
class QRhiResourceUpdateBatch;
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

// One tile's band: the canvas rows it covers and what part of its planes
// it shows.
struct Strip {
    std::uint32_t top = 0, bottom = 0;  // canvas rows, bottom excluded
    float crop_u = 0, crop_v = 0;       // the part of the planes sampled
    bool operator==(const Strip&) const = default;
};

struct StripLayout {
    std::array<Strip, media_linux::kMaxTiles> strips{};
    std::bitset<media_linux::kMaxTiles> drawable;
};

// The bands of a canvas of `width` x `height` whose tiles are `tile_height`
// rows apart, for the luma plane sizes of the slots that hold a picture.
StripLayout layout_strips(std::uint32_t width, std::uint32_t height, std::uint32_t tile_height,
                          const std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>,
                                           media_linux::kMaxTiles>& planes);

// Where the canvas goes in a pass of the window (or of any target).
struct View {
    // Canvas space (x and y from 0 to 1, canvas row 0 at y = 0) to the
    // target's clip space.
    QMatrix4x4 transform;
    // One canvas pixel per target pixel: planes of one texel per canvas
    // pixel, and the canvas itself, are then sampled nearest.
    bool one_to_one = false;
    QSize target;  // the target's size in pixels
    // x, y (from the bottom left), width and height in target pixels.
    std::optional<std::array<int, 4>> scissor;
};

// One sample of Y', Cb and Cr (each 0 to 1, as the textures give them) to
// RGB (0 to 1), as the shader computes it.
std::array<float, 3> to_rgb(float y, float cb, float cr, TileFormat format);

// Where a band's pixels go: its top-left pixel at `pixels`, rows `stride`
// bytes apart, B, G, R and an opaque fourth byte, as the framebuffer holds
// them.
struct BandOut {
    std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
};

// Rows 0 to `rows` of `picture` as its band on a canvas `width` wide shows
// them, pixel by pixel in the shader's arithmetic: what `convert` draws
// each band with.
void convert_band_reference(const media_linux::YuvPicture& picture, TileFormat format,
                            std::uint32_t width, std::uint32_t rows, const BandOut& out);

// The scene drawn on the CPU: bands as the GPU draws them, chroma of 4:2:0
// pictures filtered bilinearly as the sampler does, black where no tile is.
// A null image for an empty canvas.
QImage convert(const media_linux::MediaScene& scene);

// The canvas and what draws into it, for one canvas size.
class MediaDisplay {
  public:
    // "a {}x{} media canvas does not fit in one texture" for a size of 0 or
    // beyond the device's largest texture.
    static runtime::Result<std::unique_ptr<MediaDisplay>, std::string> create(QRhi& rhi,
                                                                              std::uint32_t width,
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

    // The window's side, in two steps. `prepare`, outside any pass: takes
    // `scene` when there is one (else the last scene stays), uploads the
    // planes of the tiles that changed, picks each band's way and draws into
    // the canvas the bands that go through it and that it does not hold yet;
    // `pass` is the target's render pass. `draw`, inside that pass: the whole
    // canvas in the view, moving bands converted straight into the target,
    // the others sampled from the canvas. False when a GPU object could not
    // be made (the tiles without theirs are left out).
    bool prepare(QRhi& rhi, QRhiCommandBuffer& cb, const media_linux::MediaScene* scene,
                 QRhiRenderPassDescriptor& pass, const View& view);
    void draw(QRhiCommandBuffer& cb, const View& view);

    // What the last `encode` or `prepare` drew into the canvas: every band
    // over a cleared canvas, or only the bands of some tiles (none when
    // nothing was to draw).
    struct Drawn {
        bool cleared = false;
        std::bitset<media_linux::kMaxTiles> bands;
    };
    Drawn last_drawn() const { return last_drawn_; }
    // The bands the last `prepare` had `draw` convert straight into the
    // target.
    std::bitset<media_linux::kMaxTiles> last_direct() const { return direct_; }

  private:
    struct Slot {
        // The picture whose planes the textures hold (kept, so that a new
        // picture can never be taken for it).
        media_linux::MediaFrame picture;
        std::array<QRhiTexture*, 3> planes{};
        std::array<std::pair<std::uint32_t, std::uint32_t>, 3> sizes{};
        // For the canvas pass, and for the view (scaled, one to one).
        QRhiShaderResourceBindings* bindings = nullptr;
        std::array<QRhiShaderResourceBindings*, 2> view_bindings{};
        TileFormat format;
        // The canvas shows `picture` in this tile's band.
        bool drawn = false;
        // Whether the picture was new in each of the last scenes taken (bit
        // 0: the last), and the frames prepared since it last was.
        std::uint8_t recent = 0;
        std::uint32_t still = 0;
    };

    MediaDisplay(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
    bool make(QRhi& rhi);
    QRhiGraphicsPipeline* make_pipeline(QRhi& rhi, std::size_t fragment,
                                        QRhiShaderResourceBindings* layout,
                                        QRhiRenderPassDescriptor* pass, bool scissor);
    bool prepare_slot(QRhi& rhi, Slot& slot, const media_linux::YuvPicture& picture);
    void release_slot(Slot& slot);
    // The planes of `scene` uploaded where they changed (`changed` gets
    // those tiles) and the bands laid out; true when the canvas must start
    // from black again.
    bool take(QRhi& rhi, QRhiResourceUpdateBatch& batch, const media_linux::MediaScene& scene,
              std::bitset<media_linux::kMaxTiles>& changed, bool& ok);
    // Draws the bands `bands` into the canvas (over black when `clear`),
    // with `batch` submitted first.
    void fill_canvas(QRhiCommandBuffer& cb, QRhiResourceUpdateBatch* batch, bool clear,
                     std::bitset<media_linux::kMaxTiles> bands);
    bool prepare_view(QRhi& rhi, QRhiRenderPassDescriptor& pass);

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
    // The bands' corners, then the pieces of the view sampled from the
    // canvas; canvas space to the canvas's clip space, and to the view's.
    QRhiBuffer* strips_ = nullptr;
    QRhiBuffer* canvas_place_ = nullptr;
    QRhiBuffer* view_place_ = nullptr;
    // The layout the canvas was last drawn with.
    StripLayout staged_;
    bool staged_valid_ = false;
    Drawn last_drawn_;
    QRhiSampler* sampler_ = nullptr;          // linear
    QRhiSampler* nearest_sampler_ = nullptr;  // one texel per pixel
    QRhiTexture* blank_ = nullptr;            // stands in for unused bindings
    QRhiShaderResourceBindings* layout_ = nullptr;
    std::array<QRhiGraphicsPipeline*, kPipelines> pipelines_{};
    // The view's pipelines, for the render pass they were made for: the
    // conversions, and the canvas sampled.
    QRhiRenderPassDescriptor* view_pass_ = nullptr;
    std::array<QRhiGraphicsPipeline*, kPipelines> view_pipelines_{};
    QRhiGraphicsPipeline* sample_pipeline_ = nullptr;
    QRhiShaderResourceBindings* sample_layout_ = nullptr;
    std::array<QRhiShaderResourceBindings*, 2> sample_bindings_{};  // scaled, one to one
    // What `draw` draws: rows of the canvas, each from a tile's planes or
    // from the canvas, in the vertex buffer's order.
    struct Piece {
        std::uint32_t top = 0, bottom = 0;
        int tile = -1;  // -1: the canvas
    };
    std::vector<Piece> pieces_;
    std::bitset<media_linux::kMaxTiles> direct_;
    bool view_ready_ = false;
    std::array<Slot, media_linux::kMaxTiles> slots_{};
    // The pictures of the last scenes stay alive while their uploads may
    // still be read.
    std::deque<media_linux::MediaScene> retained_;
};

}  // namespace vellicast::media
