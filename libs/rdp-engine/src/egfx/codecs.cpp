// The Graphics Pipeline's bitmap codecs: the engine's RemoteFX and
// progressive decoders, built with the pipeline, and its ClearCodec
// decoder, built on the first ClearCodec rectangle (its caches are large
// and most hosts never send one).

#include "egfx/codecs.hpp"

#include <optional>

#include "rdp_codecs/clearcodec/clearcodec.hpp"
#include "rdp_codecs/progressive/progressive.hpp"
#include "rdp_codecs/remotefx/remotefx.hpp"

namespace rdp_engine::egfx {

namespace {

// The decoders' sink is a reference to a callable; this one hands each
// piece to the channel's sink, and lends what the channel's sink lends.
struct Forward {
    PieceSink& sink;
    void operator()(const SurfaceRect& rect, std::span<const std::uint8_t> pixels,
                    std::size_t stride) {
        sink.piece(rect, pixels, stride);
    }
    compositor::LentPixels lend(const SurfaceRect& rect) { return sink.lend(rect); }
    void commit() { sink.commit(); }
};

Forward forward(PieceSink& sink) {
    return Forward{sink};
}

class DecodingCodecs final : public SurfaceCodecs {
  public:
    explicit DecodingCodecs(std::shared_ptr<tiles::TileWorkers> workers)
        : workers_(std::move(workers)) {
        remotefx_.set_workers(workers_.get());
        progressive_.set_workers(workers_.get());
    }

    runtime::Result<std::uint64_t, std::string> remotefx(std::span<const std::uint8_t> data,
                                                         SurfaceRect destination,
                                                         std::uint16_t surface_width,
                                                         std::uint16_t surface_height,
                                                         PieceSink& sink) override {
        auto pieces =
            remotefx_.decode(data, destination, surface_width, surface_height, forward(sink));
        if (!pieces) return runtime::Err{pieces.error().text()};
        return std::uint64_t{*pieces};
    }

    runtime::Result<std::uint64_t, std::string> progressive(std::uint16_t surface,
                                                            std::span<const std::uint8_t> data,
                                                            std::uint16_t surface_width,
                                                            std::uint16_t surface_height,
                                                            PieceSink& sink) override {
        auto pieces =
            progressive_.decode(surface, surface_width, surface_height, data, forward(sink));
        if (!pieces) return runtime::Err{pieces.error().text()};
        return std::uint64_t{*pieces};
    }

    void forget_surface(std::uint16_t surface) override { progressive_.delete_surface(surface); }
    void begin_frame() override { progressive_.begin_frame(); }
    void end_frame() override { progressive_.end_frame(); }

    runtime::Result<void, std::string> clearcodec(std::span<const std::uint8_t> data,
                                                  std::uint32_t width, std::uint32_t height,
                                                  std::vector<std::uint8_t>& bgra) override {
        // The channel's rectangles are 16-bit; the decoder refuses sides
        // past its own limit.
        if (width > 0xFFFF || height > 0xFFFF) {
            return runtime::Err{
                std::string("ClearCodec stream: rectangle larger than the decoder takes")};
        }
        if (!clear_) clear_.emplace();
        auto decoded = clear_->decode(data, static_cast<std::uint16_t>(width),
                                      static_cast<std::uint16_t>(height), bgra);
        if (!decoded) return runtime::Err{decoded.error().text()};
        return {};
    }

  private:
    std::shared_ptr<tiles::TileWorkers> workers_;
    rdp_codec::remotefx::RemoteFx remotefx_;
    rdp_codec::progressive::Progressive progressive_;
    std::optional<rdp_codec::clearcodec::ClearCodec> clear_;
};

}  // namespace

std::unique_ptr<SurfaceCodecs> decoding_codecs(std::shared_ptr<tiles::TileWorkers> workers) {
    return std::make_unique<DecodingCodecs>(std::move(workers));
}

}  // namespace rdp_engine::egfx
