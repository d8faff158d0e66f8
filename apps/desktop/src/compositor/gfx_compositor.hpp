// The Graphics Pipeline's compositor on the GPU.
//
// QRhi is single-threaded and lives on the UI thread, while the engine calls
// its compositor from a worker thread. So the engine side (`GfxCompositor`)
// only records: every surface, cache tile and output is a texture handle
// whose QRhi texture the UI thread creates when it first replays a command
// on it; uploads carry owned bytes. Each end of frame appends the frame's
// command list, with the composition of the mapped surfaces onto the output,
// to a hand-over record that the UI side (`GfxOutput`) drains into a QRhi
// resource batch, in recording order, once per drawn frame.
//
// AVC surfaces decode H.264 on the engine's thread (FFmpeg); the decoded
// planes are uploaded into 8-bit textures that each decoder keeps from
// picture to picture, and turned into the surface's pixels by the "gfx avc"
// shaders (BT.709, 4:2:0, or 4:4:4) in a render pass that the UI side
// records. For 4:4:4 the engine's thread rebuilds full-resolution chroma
// planes from the main picture and the auxiliary one, in either of its two
// layouts (avc_chroma.hpp), and the shader reads those. Frames replay in
// order, so a plane texture written again by a later frame has been drawn
// from already. The two views of AVC444 are one H.264 stream, main picture
// before auxiliary one, so one decoder per surface takes both. On a device
// that is a software rasteriser the engine's thread converts the regions
// itself (avc_convert.hpp) and uploads their pixels: no plane texture and
// no pass.
//
// A frame that cannot be handed over because too many wait undisplayed is
// not dropped: its commands (uploads, fills, a new output and its clear)
// stay with the compositor and go with the next frame that is accepted, so
// the screen never keeps content the host believes it replaced.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>

#include "media_linux/h264_decoder.hpp"
#include "picture/pixels.hpp"
#include "rdp_engine/compositor.hpp"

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

namespace vellicast::gfx {

using rdp_engine::compositor::CompositorError;
using rdp_engine::compositor::Status;
using rdp_engine::compositor::SurfaceCopy;
using rdp_engine::compositor::SurfaceRect;

// Frames waiting for the UI beyond these make `end_frame` answer Backlog.
inline constexpr std::size_t kMaxWaitingFrames = 64;
inline constexpr std::uint64_t kMaxWaitingBytes = 268'435'456;

// A texture as both sides know it: its size, and the QRhi texture that the
// UI side makes on first use and releases once no one holds this any more.
// Only the UI thread touches the QRhi texture; any thread may drop the last
// reference.
class Texture {
  public:
    // `plane`: one 8-bit channel (a decoded picture's plane) instead of
    // four.
    Texture(std::uint32_t width, std::uint32_t height, const char* label, bool plane = false)
        : width_(width), height_(height), label_(label), plane_(plane) {}
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const char* label() const { return label_; }

  private:
    friend class GfxOutput;
    std::uint32_t width_;
    std::uint32_t height_;
    const char* label_;
    bool plane_;
    // UI thread only.
    QRhiTexture* rhi_ = nullptr;
    QRhiTextureRenderTarget* target_ = nullptr;
    QRhiRenderPassDescriptor* pass_ = nullptr;
    bool failed_ = false;
};
using TextureRef = std::shared_ptr<Texture>;

// One recorded command.
struct Upload {
    TextureRef target;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    // width × height pixels, 4 bytes each in the textures' order, opaque.
    QByteArray pixels;
};
struct Copy {
    TextureRef source;
    TextureRef target;
    std::uint32_t from_x = 0, from_y = 0, width = 0, height = 0, to_x = 0, to_y = 0;
};
// Decoded H.264 pictures converted into regions of a surface.
struct AvcDraw {
    TextureRef target;
    // Main Y', Cb, Cr, then the full-resolution Cb and Cr (the main
    // chroma again while there are none).
    std::array<TextureRef, 5> planes;
    // How a region is converted: the index of its shader variant.
    enum class Mode : std::uint8_t { Yuv420 = 0, Yuv444 = 1 };
    struct Region {
        SurfaceRect rect;
        Mode mode = Mode::Yuv420;
    };
    std::vector<Region> regions;
};
struct Command {
    std::optional<Upload> upload;
    std::optional<Copy> copy;
    std::optional<AvcDraw> avc;
};

// A new output, announced with the frame that cleared it.
struct OutputAnnouncement {
    std::uint64_t generation = 0;
    TextureRef texture;
};

struct Frame {
    std::vector<Command> commands;
    std::optional<OutputAnnouncement> output;
    // The bytes of the frame's uploads.
    std::uint64_t bytes = 0;
};

// The hand-over record between the two sides, always used under its mutex.
struct Shared {
    std::mutex mutex;
    std::vector<Frame> frames;
    std::optional<OutputAnnouncement> current;
    std::uint64_t submitted = 0;
    std::uint64_t pending_bytes = 0;
    std::function<void()> wake;
    bool wake_outstanding = false;
};

// The UI thread's side.
class GfxOutput {
  public:
    explicit GfxOutput(std::shared_ptr<Shared> shared, bool bgra)
        : shared_(std::move(shared)), bgra_(bgra) {}
    // Releases every QRhi texture it made: the QRhi must still exist.
    ~GfxOutput();
    GfxOutput(const GfxOutput&) = delete;
    GfxOutput& operator=(const GfxOutput&) = delete;

    // Replays every waiting frame on `cb` (outside any pass), oldest first,
    // and makes the newest announced output current. The number of frames
    // taken.
    std::uint64_t submit_pending(QRhi& rhi, QRhiCommandBuffer& cb);

    struct Current {
        std::uint64_t generation = 0;
        TextureRef texture;
        std::uint64_t submitted = 0;
    };
    // The output to show, after `submit_pending` made its texture.
    std::optional<Current> current();
    // Called (on the engine's thread, or here) when frames start waiting;
    // it must only post to the UI thread. An empty function removes it.
    void set_wake(std::function<void()> wake);
    // Whether frames wait for `submit_pending`.
    bool has_pending();
    // The QRhi texture behind a texture of this output, once replayed.
    QRhiTexture* rhi_texture(const Texture& texture) const { return texture.rhi_; }
    // The QRhi textures alive, for tests.
    std::size_t live_textures() const { return made_.size(); }
    // Called after a submission that gave the current output another QRhi
    // texture (a new output, or the first replay on a new device): the
    // picture must take it. Frames that only drew into the shown texture
    // need no call: the window frame that submitted them shows them, and
    // asking the picture to redraw from inside that frame would draw the
    // window a second time.
    void set_submitted_hook(std::function<void()> hook) { submitted_hook_ = std::move(hook); }
    void notify_submitted() {
        if (!output_changed_) return;
        output_changed_ = false;
        if (submitted_hook_) submitted_hook_();
    }
    // The device went away with every texture on it: forget them without
    // releasing; what is replayed later makes them anew.
    void forget_device();

  private:
    QRhiTexture* realize(QRhi& rhi, const TextureRef& texture);
    // Records one AVC draw: the batch so far goes first.
    void draw_avc(QRhi& rhi, QRhiCommandBuffer& cb, QRhiResourceUpdateBatch*& batch,
                  const AvcDraw& draw);
    // The pipeline of the regions of one mode.
    QRhiGraphicsPipeline* make_avc_pipeline(QRhi& rhi, QRhiRenderPassDescriptor& pass,
                                            QRhiShaderResourceBindings& layout, AvcDraw::Mode mode);
    void release_avc_pipeline();
    // Releases the QRhi textures whose Texture is gone.
    void sweep();

    std::shared_ptr<Shared> shared_;
    bool bgra_;
    // Every QRhi texture made, with the texture it belongs to.
    struct Made {
        std::weak_ptr<Texture> owner;
        QRhiTexture* texture = nullptr;
        QRhiTextureRenderTarget* target = nullptr;
        QRhiRenderPassDescriptor* pass = nullptr;
    };
    std::vector<Made> made_;
    std::function<void()> submitted_hook_;
    // The current output's QRhi texture at the last submission, and whether
    // the hook is owed a call for a change of it.
    QRhiTexture* shown_output_ = nullptr;
    bool output_changed_ = false;
    // The "gfx avc" pipelines (4:2:0 and 4:4:4), made at the first AVC
    // draw.
    std::array<QRhiGraphicsPipeline*, 2> avc_pipelines_{};
    QRhiShaderResourceBindings* avc_layout_ = nullptr;
    QRhiRenderPassDescriptor* avc_pass_ = nullptr;
    // Bilinear for the main chroma planes, nearest for every other plane.
    QRhiSampler* avc_sampler_ = nullptr;
    QRhiSampler* avc_nearest_ = nullptr;
    QRhiBuffer* avc_layout_sizes_ = nullptr;
    bool avc_failed_ = false;
};

class GfxCompositor final : public rdp_engine::compositor::SurfaceCompositor {
  public:
    struct Options {
        // The device's largest texture side.
        std::uint32_t max_texture_size = 16384;
        // The textures' byte order (BGRA where the device has it).
        gpu::PixelOrder order = gpu::PixelOrder::Bgra;
        // Convert AVC pictures on the engine's thread instead of in the
        // "gfx avc" pass: for a device that rasterises on the CPU anyway.
        bool convert_avc_on_cpu = false;
        // AVC is offered to the host (off with the developer switch).
        bool avc = true;
    };
    // The compositor for the engine, and the output for the UI thread.
    static std::pair<std::unique_ptr<GfxCompositor>, std::unique_ptr<GfxOutput>> create(
        Options options);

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
    bool supports_avc() override;
    Status write_avc(std::uint16_t surface,
                     const rdp_engine::compositor::AvcUpdate& update) override;

    // For tests: the commands recorded since the last accepted frame.
    std::size_t recorded() const { return commands_.size(); }

  private:
    struct Surface {
        TextureRef texture;
        std::optional<std::uint64_t> stamp;
        std::uint32_t x = 0, y = 0;
    };
    // The upload bytes of one plane texture: a few buffers, each written
    // again once the UI side let go of it, so that a steady stream of
    // pictures allocates nothing.
    struct PlaneBytes {
        std::array<QByteArray, 3> buffers;
        std::size_t latest = 0;
        // A buffer of `bytes` that no one else holds, which becomes the
        // latest; its contents are undefined.
        QByteArray& next(qsizetype bytes);
        const QByteArray& last() const { return buffers[latest]; }
    };
    // The latest decoded main picture: Y', Cb, Cr.
    using Planes = std::array<TextureRef, 3>;
    struct AvcPicture {
        // Kept while the plane sizes stay.
        std::optional<Planes> planes;
        std::array<PlaneBytes, 3> bytes;
    };
    // The full-resolution Cb and Cr rebuilt from the auxiliary pictures, of
    // the main luma texture's size.
    struct FullChroma {
        std::array<TextureRef, 2> planes;
        std::array<PlaneBytes, 2> bytes;
    };
    struct AvcSurface {
        std::unique_ptr<media_linux::H264Decoder> decoder =
            std::make_unique<media_linux::H264Decoder>();
        AvcPicture main;
        FullChroma full;
        // The converted regions' pixels, when the engine's thread converts.
        PlaneBytes converted;
    };

    GfxCompositor(Options options, std::shared_ptr<Shared> shared)
        : options_(options), shared_(std::move(shared)) {}
    TextureRef texture(std::uint32_t width, std::uint32_t height, const char* label);
    void upload(const TextureRef& target, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                std::uint32_t h, QByteArray pixels);
    void copy(const TextureRef& from, const TextureRef& to, std::uint32_t fx, std::uint32_t fy,
              std::uint32_t w, std::uint32_t h, std::uint32_t tx, std::uint32_t ty);
    // A solid block of w × h pixels in the textures' order.
    QByteArray solid(std::uint32_t w, std::uint32_t h, std::uint32_t color) const;
    std::vector<Command> composition() const;
    void uncover(const Surface& surface);
    // Decodes one access unit: a 4:2:0 picture with no empty plane.
    static runtime::Result<std::unique_ptr<media_linux::YuvPicture>, std::string> decode(
        media_linux::H264Decoder& decoder, const rdp_engine::compositor::AvcView& view);
    // Keeps a main picture's planes, and uploads them into their kept
    // textures when the pass converts.
    void keep_main(AvcPicture& picture, const media_linux::YuvPicture& yuv);
    // Rebuilds the full chroma of the update's auxiliary regions from the
    // main picture and `aux`, and uploads it when the pass converts.
    void rebuild(AvcSurface& avc, const media_linux::YuvPicture& aux,
                 const rdp_engine::compositor::AvcUpdate& update);
    // Converts the draw's regions here and uploads their pixels into the
    // surface, in the draw's order.
    void convert(AvcSurface& avc, const AvcDraw& draw);

    Options options_;
    std::shared_ptr<Shared> shared_;
    std::map<std::uint16_t, Surface> surfaces_;
    std::map<std::uint16_t, TextureRef> cache_;
    std::map<std::uint16_t, AvcSurface> avc_;
    TextureRef scratch_;
    TextureRef output_;
    TextureRef blank_;
    std::optional<OutputAnnouncement> pending_output_;
    std::vector<Command> commands_;
    std::uint64_t bytes_ = 0;
    std::uint64_t map_counter_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace vellicast::gfx
