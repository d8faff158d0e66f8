// Graphics Pipeline messages from the host, carried out against the
// software compositor: messages are cut at 0xFF 0xFE 0xFD, and each is
// given as it is (ZGFX and all) when its first byte is odd, else wrapped in
// a raw ZGFX segment so that the PDUs themselves are reached. Surfaces and
// outputs larger than 256 pixels a side are refused to keep memory small.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "egfx/pipeline.hpp"
#include "link/bitmap_codecs.hpp"
#include "logging/filter.hpp"
#include "logging/setup.hpp"
#include "rdp_engine/compositor.hpp"

namespace {

using namespace rdp_engine::compositor;

// Sends graphics messages through a GraphicsPipeline into a compositor that mostly forwards to a
// SoftwareCompositor. The wrapper refuses large sizes, reports a backlog for some frames and
// accepts AVC updates without using them. The pipeline is started once, then gets the messages in
// order; after each one the held frames are retried and the tallies taken. Pipeline and compositor
// are built anew for each input, so state carries over between messages but not between inputs.
class SmallCompositor final : public SurfaceCompositor {
  public:
    Status reset(std::uint32_t w, std::uint32_t h) override {
        // A side of 256 still passes and 257 does not; a refused reset leaves the inner compositor
        // as it was.
        if (w > 256 || h > 256) return runtime::Err{CompositorError{TooLarge{w, h}}};
        return inner_.reset(w, h);
    }
    Status create_surface(std::uint16_t s, std::uint16_t w, std::uint16_t h) override {
        if (w > 256 || h > 256) return runtime::Err{CompositorError{TooLarge{w, h}}};
        return inner_.create_surface(s, w, h);
    }
    void delete_surface(std::uint16_t s) override { inner_.delete_surface(s); }
    void map_to_output(std::uint16_t s, std::uint32_t x, std::uint32_t y) override {
        inner_.map_to_output(s, x, y);
    }
    void write_bgra(std::uint16_t s, SurfaceRect r, std::span<const std::uint8_t> p,
                    std::size_t stride) override {
        inner_.write_bgra(s, r, p, stride);
    }
    void solid_fill(std::uint16_t s, std::uint32_t c, std::span<const SurfaceRect> r) override {
        inner_.solid_fill(s, c, r);
    }
    void surface_to_surface(std::uint16_t a, std::uint16_t b,
                            std::span<const SurfaceCopy> c) override {
        inner_.surface_to_surface(a, b, c);
    }
    void surface_to_cache(std::uint16_t s, SurfaceRect r, std::uint16_t slot) override {
        inner_.surface_to_cache(s, r, slot);
    }
    void cache_to_surface(std::uint16_t slot, std::uint16_t s,
                          std::span<const SurfaceCopy> c) override {
        inner_.cache_to_surface(slot, s, c);
    }
    void evict_cache_entry(std::uint16_t slot) override { inner_.evict_cache_entry(slot); }
    runtime::Result<std::optional<std::uint32_t>, CompositorError> end_frame(
        std::uint32_t f) override {
        // Frames 3, 10, 17 and so on report a backlog without reaching the inner compositor, which
        // gives the pipeline a failed frame end to handle. The answer depends on the number alone,
        // so asking again for the same frame fails again.
        if (f % 7 == 3) return runtime::Err{CompositorError{Backlog{64, 1}}};
        return inner_.end_frame(f);
    }
    bool supports_avc() override { return true; }
    // Reports success and drops the update, so AVC messages can be carried out here without a
    // video decoder.
    Status write_avc(std::uint16_t, const AvcUpdate&) override { return {}; }

  private:
    SoftwareCompositor inner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The initializer of a function static runs once per process, so later inputs do not parse and
    // set the filter again.
    static const bool quiet = [] {
        logging::set_filter(logging::Filter::parse("off").value());
        return true;
    }();
    (void)quiet;
    auto holder = std::make_shared<rdp_engine::CompositorHolder>();
    holder->compositor = std::make_unique<SmallCompositor>();
    rdp_engine::egfx::GraphicsPipeline pipeline(holder, nullptr, nullptr, std::nullopt,
                                                rdp_engine::link::graphics_planar_codec());
    pipeline.start(1);
    std::size_t start = 0;
    // Going up to and including size lets the last message through without a separator after it;
    // an empty input still gives one empty message.
    for (std::size_t i = 0; i <= size; ++i) {
        const bool cut =
            i + 2 < size && data[i] == 0xFF && data[i + 1] == 0xFE && data[i + 2] == 0xFD;
        if (i != size && !cut) continue;
        std::span<const std::uint8_t> message(data + start, i - start);
        // The first byte only chooses the route and is dropped on both: 02 AA BB reaches the
        // pipeline as E0 04 AA BB, while 03 AA BB arrives as AA BB.
        if (!message.empty() && (message[0] & 1)) {
            (void)pipeline.process(1, message.subspan(1));
        } else {
            std::vector<std::uint8_t> wrapped{0xE0, 0x04};
            if (!message.empty()) wrapped.insert(wrapped.end(), message.begin() + 1, message.end());
            (void)pipeline.process(1, wrapped);
        }
        (void)pipeline.retry_held_frames();
        (void)pipeline.take_tallies();
        // The separator is three bytes long: one at 10 sets start to 13, and adding 2 here plus
        // the loop's own step brings i to 13 as well.
        start = i + 3;
        i += 2;
    }
    return 0;
}
