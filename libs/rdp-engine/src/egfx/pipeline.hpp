#pragma once
// GraphicsPipeline: the client side of the Graphics Pipeline channel. Each
// message from the host is inflated, optionally recorded, split into PDUs
// and carried out against the compositor, which holds every surface, cache
// tile and the output; the pipeline keeps only their sizes, under one
// memory ceiling, and answers with frame acknowledgements.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "egfx/codecs.hpp"
#include "egfx/frames.hpp"
#include "gfx_dump.hpp"
#include "rdp_codecs/egfx/pdu.hpp"
#include "rdp_codecs/zgfx.hpp"
#include "rdp_engine/compositor.hpp"
#include "rdp_engine/config.hpp"
#include "rdp_engine/stats.hpp"

namespace rdp_engine::egfx {

// The PDUs the pipeline reads and writes are the codecs library's.
using namespace rdp_codec::egfx;

inline constexpr const char* kChannelName = "Microsoft::Windows::RDS::Graphics";
// Surfaces and cache tiles together, at four bytes a pixel.
inline constexpr std::uint64_t kMemoryCeiling = 0x10000000;

struct SurfaceEntry {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool refused = false;
};

struct CacheEntry {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// What the pipeline drew since the active phase last asked.
struct Tallies {
    std::uint64_t rectangles = 0;
    std::uint64_t pixels = 0;
    stats::CodecPixels codecs;
    // Set by an accepted ResetGraphics.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> output_size;
};

class GraphicsPipeline {
  public:
    // `frames`: the connection's frame acknowledgements (null: the pipeline's
    // own); `codecs`: the bitmap codecs (null: the engine's decoders);
    // `version_limit`: the newest capability version to advertise;
    // `planar`: the protocol library's planar decoder (null: planar
    // rectangles are not decoded).
    explicit GraphicsPipeline(std::shared_ptr<CompositorHolder> compositor,
                              std::shared_ptr<FrameAcknowledgements> frames = nullptr,
                              std::unique_ptr<SurfaceCodecs> codecs = nullptr,
                              std::optional<std::uint32_t> version_limit = std::nullopt,
                              std::unique_ptr<PlanarCodec> planar = nullptr);
    ~GraphicsPipeline();
    GraphicsPipeline(const GraphicsPipeline&) = delete;
    GraphicsPipeline& operator=(const GraphicsPipeline&) = delete;

    static const char* channel_name() { return kChannelName; }
    void attach_dump(std::unique_ptr<gfx_dump::GfxDump> dump) { dump_ = std::move(dump); }

    // The capability advertisement.
    std::vector<Bytes> start(std::uint32_t channel_id);
    // One message from the host; the messages to send back (frame
    // acknowledgements, in command order).
    runtime::Result<std::vector<Bytes>, PduError> process(std::uint32_t channel_id,
                                                          std::span<const std::uint8_t> payload);
    void close(std::uint32_t channel_id);

    // Frames whose end the compositor could not take for its backlog wait
    // for their acknowledgements. This asks the compositor again to end the
    // latest of them: the acknowledgements of all of them once it does,
    // nothing while the backlog lasts.
    runtime::Result<std::vector<Bytes>, PduError> retry_held_frames();
    bool holds_frames() const;

    // Takes the tallies and the pending output size, zeroing them. Safe from
    // any thread.
    Tallies take_tallies();

    // For tests.
    const std::map<std::uint16_t, SurfaceEntry>& surfaces() const { return surfaces_; }
    const std::map<std::uint16_t, CacheEntry>& cache() const { return cache_; }
    std::uint64_t bytes_allocated() const { return allocated_; }
    std::uint32_t frames_decoded() const { return frames_decoded_; }

  private:
    class Sink;
    using Compositor = compositor::SurfaceCompositor;

    runtime::Result<void, PduError> handle(const Pdu& pdu, Compositor& c, std::vector<Bytes>& out);
    const SurfaceEntry* usable_entry(std::uint16_t surface, const char* command) const;
    void remove_surface(std::uint16_t surface, Compositor& c);
    void create_surface(const pdu::CreateSurface& p, Compositor& c);
    runtime::Result<void, PduError> reset_graphics(const pdu::ResetGraphics& p, Compositor& c);
    runtime::Result<void, PduError> end_frame(const pdu::EndFrame& p, Compositor& c,
                                              std::vector<Bytes>& out);
    static void acknowledge(const Acknowledgements& acks, std::vector<Bytes>& out);
    void solid_fill(const pdu::SolidFill& p, Compositor& c);
    void surface_to_surface(const pdu::SurfaceToSurface& p, Compositor& c);
    void surface_to_cache(const pdu::SurfaceToCache& p, Compositor& c);
    void cache_to_surface(const pdu::CacheToSurface& p, Compositor& c);
    void evict_cache_entry(const pdu::EvictCacheEntry& p, Compositor& c);
    void wire_to_surface_1(const pdu::WireToSurface1& p, Compositor& c);
    void wire_to_surface_2(const pdu::WireToSurface2& p, Compositor& c);
    void write_avc(const pdu::WireToSurface1& p, const SurfaceEntry& surface, Compositor& c);
    void capabilities_confirm(const pdu::CapabilitiesConfirm& p);
    void tally(stats::Codec codec, std::uint64_t rectangles, std::uint64_t pixels);
    void release(std::uint64_t bytes);
    void release_picture();

    std::shared_ptr<CompositorHolder> compositor_;
    std::unique_ptr<SurfaceCodecs> codecs_;
    std::optional<std::uint32_t> version_limit_;
    rdp_codec::zgfx::Inflater inflater_;
    Bytes message_;
    std::unique_ptr<PlanarCodec> planar_;
    std::vector<std::uint8_t> bgra_;
    std::vector<compositor::SurfaceCopy> copies_;
    std::vector<SurfaceRect> rects_;
    std::vector<SurfaceRect> chroma_rects_;
    std::map<std::uint16_t, SurfaceEntry> surfaces_;
    std::map<std::uint16_t, CacheEntry> cache_;
    std::unique_ptr<gfx_dump::GfxDump> dump_;

    // What this message drew; added to `tallies_` when it ends.
    Tallies drawn_;
    mutable std::mutex tally_mutex_;
    Tallies tallies_;

    std::uint64_t allocated_ = 0;
    std::uint64_t avc_writes_ = 0;
    std::uint32_t frames_decoded_ = 0;
    std::shared_ptr<FrameAcknowledgements> frames_;
    bool avc_offered_ = false;
    // The version the host confirmed; AVC444v2 comes with V10 and later.
    std::optional<std::uint32_t> confirmed_version_;
    bool avc_warned_ = false;
    bool alpha_noted_ = false;
    bool scaled_warned_ = false;
    bool backlog_noted_ = false;
};

}  // namespace rdp_engine::egfx
