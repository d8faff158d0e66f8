/*
 * Gives tests a SurfaceCompositor whose answers and observations are plain public members. A test
 * fills in the errors and the end_frame answers before the code under test runs, then reads the
 * call log and the last payloads. The class holds no mutex, so a test that shares it between
 * threads has to order the accesses itself.
 */
#pragma once
// A compositor for tests that writes down every call as one line of text
// ("create_surface 1 64x32") and answers as the test tells it to.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rdp_engine/compositor.hpp"

namespace rdp_test {

class RecordingCompositor final : public rdp_engine::compositor::SurfaceCompositor {
  public:
    using CompositorError = rdp_engine::compositor::CompositorError;
    using Status = rdp_engine::compositor::Status;
    using SurfaceRect = rdp_engine::compositor::SurfaceRect;
    using SurfaceCopy = rdp_engine::compositor::SurfaceCopy;

    std::vector<std::string> calls;
    // Pixels of the last write_bgra, rows packed.
    std::vector<std::uint8_t> last_pixels;
    // Optional, so a test can tell that no AVC update came from one that came with nothing in it.
    std::optional<rdp_engine::compositor::AvcUpdate> last_avc;

    // Returned as it stands by supports_avc, so it has to be set before the code under test asks.
    bool avc = false;
    // Empty by default: an error is set up where the test puts one.
    std::optional<CompositorError> reset_error;
    std::optional<CompositorError> create_error;
    std::optional<CompositorError> avc_error;
    // Answers of end_frame, in order; once used up, no queue depth.
    std::deque<runtime::Result<std::optional<std::uint32_t>, CompositorError>> end_frames;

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
    // The answer has three shapes: an error, success with a queue depth, and success without one.
    runtime::Result<std::optional<std::uint32_t>, CompositorError> end_frame(
        std::uint32_t frame) override;
    // Answered inline from the flag and leaves no line in `calls`, so a test that compares the
    // whole log must not expect one.
    bool supports_avc() override { return avc; }
    Status write_avc(std::uint16_t surface,
                     const rdp_engine::compositor::AvcUpdate& update) override;
};

// "1,2-3,4".
std::string text(const rdp_engine::compositor::SurfaceRect& r);

}  // namespace rdp_test
