/*
 * Draws on surfaces in memory: inner_ holds the pixels and carries out the plain commands, which
 * are passed straight on. AVC updates are handled here: write_avc decodes them, rebuilds full
 * chroma where an auxiliary picture came, converts each region to BGRA and gives it to inner_ as
 * an ordinary write. The decoder and the last main picture stay in surfaces_ between updates, so
 * an entry has to go whenever its surface is reset, created again or deleted.
 */
#include "logging/log.hpp"

#include "compositor/cpu_compositor.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "compositor/avc_chroma.hpp"
#include "compositor/avc_convert.hpp"
#include "compositor/avc_decode.hpp"

namespace vellicast::gfx {

namespace {

using rdp_engine::compositor::AvcView;
using rdp_engine::compositor::CompositorError;
using rdp_engine::compositor::SurfaceRect;
using rdp_engine::compositor::Unavailable;

CompositorError unavailable(std::string text) {
    return CompositorError{Unavailable{std::move(text)}};
}

// Borrows the samples without copying, so the picture has to outlive the view.
ChromaPlane view_of(const media_linux::Plane& p) {
    return ChromaPlane{p.data, p.stride, p.width, p.height};
}

// Shared edges count as inside, so a rectangle lies inside itself.
bool inside(const SurfaceRect& inner, const SurfaceRect& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

}  // namespace

CpuCompositor::CpuCompositor(std::shared_ptr<rdp_engine::compositor::SoftwareOutput> output,
                             bool avc)
    : inner_(std::move(output)), avc_(avc) {}

CpuCompositor::~CpuCompositor() = default;

CpuCompositor::Status CpuCompositor::reset(std::uint32_t width, std::uint32_t height) {
    surfaces_.clear();
    return inner_.reset(width, height);
}

CpuCompositor::Status CpuCompositor::create_surface(std::uint16_t surface, std::uint16_t width,
                                                    std::uint16_t height) {
    // A reused surface number must not inherit the old stream's decoder state or main picture.
    surfaces_.erase(surface);
    return inner_.create_surface(surface, width, height);
}

void CpuCompositor::delete_surface(std::uint16_t surface) {
    surfaces_.erase(surface);
    inner_.delete_surface(surface);
}

void CpuCompositor::map_to_output(std::uint16_t surface, std::uint32_t x, std::uint32_t y) {
    inner_.map_to_output(surface, x, y);
}

void CpuCompositor::write_bgra(std::uint16_t surface, SurfaceRect rect,
                               std::span<const std::uint8_t> pixels, std::size_t stride) {
    inner_.write_bgra(surface, rect, pixels, stride);
}

void CpuCompositor::solid_fill(std::uint16_t surface, std::uint32_t color,
                               std::span<const SurfaceRect> rects) {
    inner_.solid_fill(surface, color, rects);
}

void CpuCompositor::surface_to_surface(std::uint16_t source, std::uint16_t destination,
                                       std::span<const SurfaceCopy> copies) {
    inner_.surface_to_surface(source, destination, copies);
}

void CpuCompositor::surface_to_cache(std::uint16_t surface, SurfaceRect rect, std::uint16_t slot) {
    inner_.surface_to_cache(surface, rect, slot);
}

void CpuCompositor::cache_to_surface(std::uint16_t slot, std::uint16_t surface,
                                     std::span<const SurfaceCopy> copies) {
    inner_.cache_to_surface(slot, surface, copies);
}

void CpuCompositor::evict_cache_entry(std::uint16_t slot) {
    inner_.evict_cache_entry(slot);
}

runtime::Result<std::optional<std::uint32_t>, CompositorError> CpuCompositor::end_frame(
    std::uint32_t frame) {
    // The trace is written only on success, including when the returned optional is empty.
    auto ended = inner_.end_frame(frame);
    // As the GPU compositor traces its frames, for the trace and the
    // benchmarks that count them.
    if (ended)
        logging::trace("vellicast::gfx", "gfx frame recorded", logging::field("frame_id", frame));
    return ended;
}

CpuCompositor::Status CpuCompositor::write_avc(std::uint16_t surface,
                                               const rdp_engine::compositor::AvcUpdate& update) {
    // Tested before the lookup below, which would create an entry for a surface that has no
    // pixels. Such an update is dropped and still reported as success.
    if (inner_.surface_pixels(surface) == nullptr) return {};
    AvcSurface& avc = surfaces_[surface];
    // Both pictures go through the surface's single decoder, luma first. H.264 pictures can refer
    // to earlier ones, so the order matters.
    if (update.luma) {
        auto decoded = decode_avc420(*avc.decoder, *update.luma);
        if (!decoded) return runtime::Err{unavailable(std::move(decoded).error())};
        // Kept past this call, because a later update may bring only chroma. A failed decode
        // returns before this and leaves the earlier picture in place.
        avc.main = std::move(decoded).value();
    }
    bool rebuilt = false;
    if (update.chroma) {
        auto decoded = decode_avc420(*avc.decoder, *update.chroma);
        if (!decoded) return runtime::Err{unavailable(std::move(decoded).error())};
        if (avc.main) {
            // The views below point into this picture, which lives until the end of the block. The
            // rebuilt samples are written to full_u and full_v, so nothing needs it afterwards.
            const media_linux::YuvPicture& aux = **decoded;
            const media_linux::Plane luma = avc.main->plane(0);
            const std::size_t bytes = std::size_t{luma.width} * luma.height;
            // One byte per luma pixel, rows packed at luma.width. Only the update's chroma regions
            // are refreshed, so samples elsewhere may be stale, and just those regions are drawn
            // from these planes.
            avc.full_u.resize(bytes);
            avc.full_v.resize(bytes);
            ChromaSources sources;
            sources.main_u = view_of(avc.main->plane(1));
            sources.main_v = view_of(avc.main->plane(2));
            sources.aux_y = view_of(aux.plane(0));
            sources.aux_u = view_of(aux.plane(1));
            sources.aux_v = view_of(aux.plane(2));
            sources.layout = update.layout;
            // An auxiliary picture with 1920 luma and 960 chroma columns gives halves starting at
            // 960 and 480.
            sources.luma_half = aux.plane(0).width / 2;
            sources.chroma_half = aux.plane(1).width / 2;
            for (const SurfaceRect& r : update.chroma->regions) {
                rebuild_chroma(sources, r, avc.full_u.data(), avc.full_v.data(), luma.width,
                               luma.width, luma.height);
            }
            rebuilt = true;
        }
    }
    // A chroma picture that came first has been decoded by now, but without a main picture there
    // is no Y' to draw with.
    if (!avc.main)
        return runtime::Err{unavailable("an AVC444 chroma subframe before any luma subframe")};

    const media_linux::Plane luma = avc.main->plane(0);
    const ChromaPlane y = view_of(luma);
    // Converts one region into the surface's scratch buffer and writes it out. The buffer is
    // resized for each region to exactly its packed pixels: 64x16 takes 4096 bytes in rows of 256.
    auto draw = [&](const SurfaceRect& r, bool full) {
        const std::uint32_t w = r.width(), h = r.height();
        if (w == 0 || h == 0) return;
        avc.converted.resize(std::size_t{w} * h * 4);
        const BgraOut out{avc.converted.data(), std::size_t{w} * 4, gpu::PixelOrder::Bgra};
        if (full) {
            const ChromaPlane u{avc.full_u.data(), luma.width, luma.width, luma.height};
            const ChromaPlane v{avc.full_v.data(), luma.width, luma.width, luma.height};
            convert_yuv444(y, u, v, r, out);
        } else {
            convert_yuv420(y, view_of(avc.main->plane(1)), view_of(avc.main->plane(2)), r, out);
        }
        inner_.write_bgra(surface, r, avc.converted, std::size_t{w} * 4);
    };
    // An auxiliary region over a main one replaces its 4:2:0 result with
    // the 4:4:4 one: main regions that one covers whole are not drawn.
    std::span<const SurfaceRect> full_regions;
    // Stays empty unless the planes were rebuilt in this call, so a luma-only update is drawn
    // wholly as 4:2:0.
    if (rebuilt) full_regions = update.chroma->regions;
    if (update.luma) {
        for (const SurfaceRect& r : update.luma->regions) {
            // A main region 0 to 64 across is skipped under an auxiliary one 0 to 128 wide and at
            // least as tall. One covered only in part, or only by two regions together, is still
            // drawn.
            const bool covered = std::any_of(full_regions.begin(), full_regions.end(),
                                             [&](const SurfaceRect& f) { return inside(r, f); });
            if (!covered) draw(r, false);
        }
    }
    // These come last so that the 4:4:4 pixels win where regions overlap.
    for (const SurfaceRect& r : full_regions) draw(r, true);
    return {};
}

}  // namespace vellicast::gfx
