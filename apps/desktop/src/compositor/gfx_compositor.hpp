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
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>

#include "compositor/gfx_handover.hpp"
#include "compositor/gfx_output.hpp"
#include "media_linux/h264_decoder.hpp"
#include "picture/pixels.hpp"
#include "rdp_engine/compositor.hpp"

namespace vellicast::gfx {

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
    // The bytes of the upload itself: the decoder writes them, and the
    // commit only makes them opaque and records the upload.
    rdp_engine::compositor::LentPixels lend_bgra(std::uint16_t surface, SurfaceRect rect) override;
    void commit_bgra() override;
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
    std::optional<OutputAnnouncement> pending_output_;
    // The piece lent and not yet committed.
    std::optional<Upload> lent_;
    std::vector<Command> commands_;
    std::uint64_t bytes_ = 0;
    std::uint64_t map_counter_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace vellicast::gfx
