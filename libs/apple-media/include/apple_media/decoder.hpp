#pragma once
// The media task's decoder interfaces, the records that cross them, the
// queue through which decoded pictures are reported back, and the PPS id
// reader the task keys its parameter sets with.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apple_media/error.hpp"
#include "runtime/result.hpp"

namespace apple_media::decoder {

using Bytes = std::vector<std::uint8_t>;
using Status = runtime::Result<void, MediaError>;

struct CanvasGeometry {
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
    std::uint32_t backing_width = 0;
    std::uint32_t backing_height = 0;
    // Horizontal bands of the full width, tile 0 at the top; at least 1.
    std::uint32_t tiles = 1;
    bool operator==(const CanvasGeometry&) const = default;
};

struct HevcParameterSets {
    Bytes vps;
    Bytes sps;
    std::vector<std::pair<std::uint64_t, Bytes>> pps;
    bool operator==(const HevcParameterSets&) const = default;
};

// One coded picture of one tile: NAL units with their headers, without
// start codes or length prefixes, in decoding order.
struct TileAccessUnit {
    std::vector<std::span<const std::uint8_t>> nal_units;
    std::optional<std::uint16_t> donl;
    bool idr = false;
    std::uint8_t tile = 0;
};

struct PresentedUnit {
    std::uint8_t tile = 0;
    std::uint16_t donl = 0;
    bool operator==(const PresentedUnit&) const = default;
};

// Filled on the platform decoder's thread, drained by the media task.
class PresentedQueue {
  public:
    static constexpr std::size_t kCapacity = 256;
    // When full, the oldest entry goes first.
    void push(std::uint8_t tile, std::uint16_t donl);
    // Moves every entry, oldest first, to the end of `out`.
    void drain_into(std::vector<PresentedUnit>& out);

  private:
    std::mutex mutex_;
    std::deque<PresentedUnit> queue_;
};

// Decodes the tiles of one media task (HEVC, or H.264 in that mode); used
// from the media task only.
class HevcTileDecoder {
  public:
    virtual ~HevcTileDecoder() = default;
    virtual Status configure(const HevcParameterSets& sets) = 0;
    virtual void set_canvas(const CanvasGeometry& geometry) = 0;
    virtual Status submit(const TileAccessUnit& unit) = 0;
    virtual Status restart() = 0;
    // Appends what was presented since the last call, oldest first.
    virtual void take_presented(std::vector<PresentedUnit>& out) = 0;
};

class AudioDecoder {
  public:
    virtual ~AudioDecoder() = default;
    // Decodes one access unit and plays it.
    virtual Status submit(std::span<const std::uint8_t> access_unit) = 0;
};

// A decoded tile picture on its way to the screen; the platform layer
// defines what it holds.
class DecodedPicture {
  public:
    virtual ~DecodedPicture() = default;
};

class MediaPresenter {
  public:
    virtual ~MediaPresenter() = default;
    // Called on the decoder's thread; a tile that cannot be used is dropped.
    virtual void present_tile(std::uint8_t tile, std::unique_ptr<DecodedPicture> picture,
                              const CanvasGeometry& geometry) = 0;
};

// The application's source of decoders, shared by the session's
// configuration.
class MediaDecoderFactory {
  public:
    virtual ~MediaDecoderFactory() = default;
    virtual runtime::Result<std::unique_ptr<HevcTileDecoder>, std::string> create(
        const CanvasGeometry& geometry) = 0;
    virtual runtime::Result<std::unique_ptr<HevcTileDecoder>, std::string> create_video(
        const CanvasGeometry& geometry, bool h264) = 0;
    // None when this computer cannot decode or play the audio.
    virtual std::unique_ptr<AudioDecoder> create_audio() = 0;
};

// The id of an HEVC PPS (its first Exp-Golomb element), or none.
std::optional<std::uint64_t> pps_id(std::span<const std::uint8_t> nal);

}  // namespace apple_media::decoder
