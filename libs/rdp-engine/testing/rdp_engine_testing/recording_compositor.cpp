/*
 * Stands in for a compositor by turning each call into a line of text in `calls`, so a test can
 * compare the order and arguments of what it was asked to do. Nothing is drawn; only the last
 * pixels and the last AVC update are kept besides the text. Results come from fields the test sets
 * beforehand, and a call is recorded even when it is made to fail.
 */
#include "rdp_engine_testing/recording_compositor.hpp"

#include <fmt/format.h>

namespace rdp_test {

// Left, top, right and bottom in that order: edges 10, 20, 30 and 40 give 10,20-30,40.
std::string text(const rdp_engine::compositor::SurfaceRect& r) {
    return fmt::format("{},{}-{},{}", r.left, r.top, r.right, r.bottom);
}

namespace {
std::string copies_text(std::span<const rdp_engine::compositor::SurfaceCopy> copies) {
    std::string t;
    // Each copy brings its own leading space, so the result can be appended as it is and an empty
    // list adds nothing. A source of 0,0-16,16 copied to 100,50 adds " 0,0-16,16@100,50".
    for (const auto& c : copies) t += fmt::format(" {}@{},{}", text(c.source), c.x, c.y);
    return t;
}
}  // namespace

RecordingCompositor::Status RecordingCompositor::reset(std::uint32_t width, std::uint32_t height) {
    calls.push_back(fmt::format("reset {}x{}", width, height));
    // The error is copied, not used up, so each later reset fails as well until the test clears
    // the field.
    if (reset_error) return runtime::Err{*reset_error};
    return {};
}

RecordingCompositor::Status RecordingCompositor::create_surface(std::uint16_t surface,
                                                                std::uint16_t width,
                                                                std::uint16_t height) {
    calls.push_back(fmt::format("create_surface {} {}x{}", surface, width, height));
    if (create_error) return runtime::Err{*create_error};
    return {};
}

void RecordingCompositor::delete_surface(std::uint16_t surface) {
    calls.push_back(fmt::format("delete_surface {}", surface));
}

void RecordingCompositor::map_to_output(std::uint16_t surface, std::uint32_t x, std::uint32_t y) {
    calls.push_back(fmt::format("map_to_output {} {},{}", surface, x, y));
}

void RecordingCompositor::write_bgra(std::uint16_t surface, SurfaceRect rect,
                                     std::span<const std::uint8_t> pixels, std::size_t stride) {
    calls.push_back(fmt::format("write_bgra {} {} stride {}", surface, text(rect), stride));
    // Keeps the rows without their padding: a rectangle 2 wide and 3 high with stride 16 takes 8
    // bytes at offsets 0, 16 and 32, 24 bytes in all. `pixels` has to reach the end of the last
    // row; its size is not checked here.
    last_pixels.clear();
    for (std::uint32_t row = 0; row < rect.height(); ++row) {
        const auto* p = pixels.data() + row * stride;
        last_pixels.insert(last_pixels.end(), p, p + rect.width() * 4);
    }
}

void RecordingCompositor::solid_fill(std::uint16_t surface, std::uint32_t color,
                                     std::span<const SurfaceRect> rects) {
    // The colour is padded to eight hex digits, so 0xff is written 0x000000ff.
    std::string t = fmt::format("solid_fill {} {:#010x}", surface, color);
    for (const auto& r : rects) t += " " + text(r);
    calls.push_back(t);
}

void RecordingCompositor::surface_to_surface(std::uint16_t source, std::uint16_t destination,
                                             std::span<const SurfaceCopy> copies) {
    calls.push_back(fmt::format("surface_to_surface {} {}", source, destination) +
                    copies_text(copies));
}

void RecordingCompositor::surface_to_cache(std::uint16_t surface, SurfaceRect rect,
                                           std::uint16_t slot) {
    calls.push_back(fmt::format("surface_to_cache {} {} {}", surface, text(rect), slot));
}

void RecordingCompositor::cache_to_surface(std::uint16_t slot, std::uint16_t surface,
                                           std::span<const SurfaceCopy> copies) {
    calls.push_back(fmt::format("cache_to_surface {} {}", slot, surface) + copies_text(copies));
}

void RecordingCompositor::evict_cache_entry(std::uint16_t slot) {
    calls.push_back(fmt::format("evict_cache_entry {}", slot));
}

runtime::Result<std::optional<std::uint32_t>, RecordingCompositor::CompositorError>
RecordingCompositor::end_frame(std::uint32_t frame) {
    calls.push_back(fmt::format("end_frame {}", frame));
    // Queued answers are handed out in order, one per call. Once the queue is empty a frame
    // succeeds with no value, so a test queues only the answers it cares about.
    if (end_frames.empty()) return std::optional<std::uint32_t>{};
    auto answer = std::move(end_frames.front());
    end_frames.pop_front();
    return answer;
}

RecordingCompositor::Status RecordingCompositor::write_avc(
    std::uint16_t surface, const rdp_engine::compositor::AvcUpdate& update) {
    std::string t = fmt::format("write_avc {}", surface);
    // A part is named only when the update carries it, so luma alone reads like "write_avc 1 luma
    // 2 regions 512 bytes".
    if (update.luma)
        t += fmt::format(" luma {} regions {} bytes", update.luma->regions.size(),
                         update.luma->bitstream.size());
    if (update.chroma) {
        t += fmt::format(" chroma {} regions {} bytes", update.chroma->regions.size(),
                         update.chroma->bitstream.size());
    }
    calls.push_back(t);
    // Stored before the error is looked at, so a test can inspect a refused update too.
    last_avc = update;
    if (avc_error) return runtime::Err{*avc_error};
    return {};
}

}  // namespace rdp_test
