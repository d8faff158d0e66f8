#pragma once
// Where the Graphics Pipeline hands the bitmap codecs it does not decode
// itself: RemoteFX tiles, progressive RemoteFX and ClearCodec. The channel
// checks the command, gives the codec the data with the surface's size and
// takes back decoded pieces; the codec never sees the compositor.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rdp_codecs/tiles/workers.hpp"
#include "rdp_engine/compositor.hpp"
#include "runtime/result.hpp"

namespace rdp_engine::egfx {

using compositor::SurfaceRect;
namespace tiles = rdp_codec::tiles;

// Takes each piece a codec decodes: BGRA rows `stride` bytes apart for a
// rectangle of the surface (at least (height - 1) × stride + width × 4
// bytes). Pieces that do not lie inside the surface are dropped. A sink
// may lend the storage a piece is to be written into: the codec fills it
// and commits it instead of passing its own bytes to `piece`.
class PieceSink {
  public:
    virtual ~PieceSink() = default;
    virtual void piece(SurfaceRect rect, std::span<const std::uint8_t> pixels,
                       std::size_t stride) = 0;
    // Storage for the piece at `rect`; empty when none is lent (the piece
    // then comes to `piece`).
    virtual compositor::LentPixels lend(SurfaceRect rect) {
        (void)rect;
        return {};
    }
    // The piece last lent is written.
    virtual void commit() {}
};

// The codecs' errors are texts that begin with the codec's name
// ("RemoteFX stream: …").
class SurfaceCodecs {
  public:
    virtual ~SurfaceCodecs() = default;

    // One RemoteFX message for `destination` on a surface of the given size;
    // the number of pieces written.
    virtual runtime::Result<std::uint64_t, std::string> remotefx(std::span<const std::uint8_t> data,
                                                                 SurfaceRect destination,
                                                                 std::uint16_t surface_width,
                                                                 std::uint16_t surface_height,
                                                                 PieceSink& sink) = 0;
    // One progressive message for a surface; the number of pieces written.
    virtual runtime::Result<std::uint64_t, std::string> progressive(
        std::uint16_t surface, std::span<const std::uint8_t> data, std::uint16_t surface_width,
        std::uint16_t surface_height, PieceSink& sink) = 0;
    // The progressive codec keeps tiles per surface and per frame.
    virtual void forget_surface(std::uint16_t surface) = 0;
    virtual void begin_frame() = 0;
    virtual void end_frame() = 0;
    // A width × height ClearCodec rectangle into `bgra` (width × 4 bytes a
    // row).
    virtual runtime::Result<void, std::string> clearcodec(std::span<const std::uint8_t> data,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::vector<std::uint8_t>& bgra) = 0;
};

// The RDP 6.0 planar codec, which the protocol library decodes: the link
// hands the pipeline its decoder, so that the channel never calls the
// library itself.
class PlanarCodec {
  public:
    virtual ~PlanarCodec() = default;
    // A width × height stream, its top row first, into `bgra` (rows of
    // its stride; it fits the picture), every alpha 255; false when it
    // does not decode, with `bgra` written in part.
    virtual bool decode(std::span<const std::uint8_t> data, std::uint32_t width,
                        std::uint32_t height, compositor::LentPixels bgra) = 0;
};

// The engine's own decoders: RemoteFX, progressive RemoteFX (with its
// tiles per surface) and ClearCodec (with its caches), for one pipeline.
// With `workers` the tiled decoders spread their tiles over them (the
// codecs keep them alive); without, they decode on the calling thread.
std::unique_ptr<SurfaceCodecs> decoding_codecs(
    std::shared_ptr<tiles::TileWorkers> workers = nullptr);

}  // namespace rdp_engine::egfx
