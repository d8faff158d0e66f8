// The Graphics Pipeline for a window that draws in software: the engine's
// in-memory compositor composes the surfaces into the session's
// framebuffer (shown by the same picture as classic bitmaps), and H.264
// pictures are decoded and converted to BGRA here, on the engine's thread,
// into the surfaces they update.
//
// Only what changed reaches the framebuffer, as one damaged rectangle per
// frame; a frame that changed nothing publishes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "media_linux/h264_decoder.hpp"
#include "media_linux/yuv_picture.hpp"
#include "rdp_engine/compositor.hpp"

namespace vellicast::gfx {

class CpuCompositor final : public rdp_engine::compositor::SurfaceCompositor {
  public:
    // `avc`: whether H.264 is offered to the host.
    CpuCompositor(std::shared_ptr<rdp_engine::compositor::SoftwareOutput> output, bool avc);
    ~CpuCompositor() override;

    using Status = rdp_engine::compositor::Status;
    using SurfaceRect = rdp_engine::compositor::SurfaceRect;
    using SurfaceCopy = rdp_engine::compositor::SurfaceCopy;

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
    runtime::Result<std::optional<std::uint32_t>, rdp_engine::compositor::CompositorError>
    end_frame(std::uint32_t frame) override;
    bool supports_avc() override { return avc_; }
    Status write_avc(std::uint16_t surface,
                     const rdp_engine::compositor::AvcUpdate& update) override;

    // The composed output, for tests.
    const rdp_engine::compositor::SoftwareCompositor& composed() const { return inner_; }

  private:
    struct AvcSurface {
        std::unique_ptr<media_linux::H264Decoder> decoder =
            std::make_unique<media_linux::H264Decoder>();
        // The latest main (4:2:0) picture, kept while auxiliary ones refer to it.
        std::unique_ptr<media_linux::YuvPicture> main;
        // Full-resolution Cb and Cr rebuilt from an auxiliary picture, of
        // the main luma's size, rows of its width.
        std::vector<std::uint8_t> full_u, full_v;
        std::vector<std::uint8_t> converted;
    };

    rdp_engine::compositor::SoftwareCompositor inner_;
    bool avc_;
    std::map<std::uint16_t, AvcSurface> surfaces_;
};

}  // namespace vellicast::gfx
