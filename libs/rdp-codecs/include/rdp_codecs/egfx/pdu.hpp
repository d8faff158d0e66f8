#pragma once
// The Graphics Pipeline's PDUs: every one of them as a value, read from the
// host's bytes without trusting any length or count in them, and written
// back byte for byte (the client sends a few, tests and tools the rest).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace rdp_codec::egfx {

using Bytes = std::vector<std::uint8_t>;

namespace cmd {
inline constexpr std::uint16_t WireToSurface1 = 0x0001;
inline constexpr std::uint16_t WireToSurface2 = 0x0002;
inline constexpr std::uint16_t DeleteEncodingContext = 0x0003;
inline constexpr std::uint16_t SolidFill = 0x0004;
inline constexpr std::uint16_t SurfaceToSurface = 0x0005;
inline constexpr std::uint16_t SurfaceToCache = 0x0006;
inline constexpr std::uint16_t CacheToSurface = 0x0007;
inline constexpr std::uint16_t EvictCacheEntry = 0x0008;
inline constexpr std::uint16_t CreateSurface = 0x0009;
inline constexpr std::uint16_t DeleteSurface = 0x000A;
inline constexpr std::uint16_t StartFrame = 0x000B;
inline constexpr std::uint16_t EndFrame = 0x000C;
inline constexpr std::uint16_t FrameAcknowledge = 0x000D;
inline constexpr std::uint16_t ResetGraphics = 0x000E;
inline constexpr std::uint16_t MapSurfaceToOutput = 0x000F;
inline constexpr std::uint16_t CacheImportOffer = 0x0010;
inline constexpr std::uint16_t CacheImportReply = 0x0011;
inline constexpr std::uint16_t CapabilitiesAdvertise = 0x0012;
inline constexpr std::uint16_t CapabilitiesConfirm = 0x0013;
inline constexpr std::uint16_t MapSurfaceToWindow = 0x0015;
inline constexpr std::uint16_t QoeFrameAcknowledge = 0x0016;
inline constexpr std::uint16_t MapSurfaceToScaledOutput = 0x0017;
inline constexpr std::uint16_t MapSurfaceToScaledWindow = 0x0018;
}  // namespace cmd

// "WireToSurface1" … "MapSurfaceToScaledWindow"; null for an id that
// names no PDU.
const char* pdu_name(std::uint16_t cmd_id) noexcept;

namespace codec {
inline constexpr std::uint16_t Uncompressed = 0x0000;
inline constexpr std::uint16_t CaVideo = 0x0003;
inline constexpr std::uint16_t ClearCodec = 0x0008;
inline constexpr std::uint16_t CaProgressive = 0x0009;
inline constexpr std::uint16_t Planar = 0x000A;
inline constexpr std::uint16_t Avc420 = 0x000B;
inline constexpr std::uint16_t Alpha = 0x000C;
inline constexpr std::uint16_t Avc444 = 0x000E;
inline constexpr std::uint16_t Avc444v2 = 0x000F;
}  // namespace codec

namespace capversion {
inline constexpr std::uint32_t V8 = 0x00080004;
inline constexpr std::uint32_t V81 = 0x00080105;
inline constexpr std::uint32_t V10 = 0x000A0002;
inline constexpr std::uint32_t V101 = 0x000A0100;
inline constexpr std::uint32_t V102 = 0x000A0200;
inline constexpr std::uint32_t V103 = 0x000A0301;
inline constexpr std::uint32_t V104 = 0x000A0400;
inline constexpr std::uint32_t V105 = 0x000A0502;
inline constexpr std::uint32_t V106 = 0x000A0600;
// The value the standard first printed for 10.6; some hosts send it.
inline constexpr std::uint32_t V106Old = 0x000A0601;
inline constexpr std::uint32_t V107 = 0x000A0701;
}  // namespace capversion

// "8.0", "10.6" and the like; null for a version this client does not know.
const char* capability_version_name(std::uint32_t version) noexcept;

inline constexpr std::uint32_t kCapsFlagSmallCache = 0x00000002;
inline constexpr std::uint32_t kCapsFlagAvc420Enabled = 0x00000010;

// The error of a PDU or a channel message: where (a PDU name, or "egfx"
// for the channel) and what, with the text of the error behind it.
struct PduError {
    std::string context;
    std::string description;
    std::optional<std::string> source;

    // "EndFrame: the compositor refused the frame: <source>".
    std::string text() const;
    bool operator==(const PduError&) const = default;
};

struct Rect16 {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t right = 0;
    std::uint16_t bottom = 0;
    bool operator==(const Rect16&) const = default;
};

struct Point16 {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Point16&) const = default;
};

struct Color32 {
    std::uint8_t b = 0;
    std::uint8_t g = 0;
    std::uint8_t r = 0;
    std::uint8_t xa = 0;
    bool operator==(const Color32&) const = default;
};

struct CapabilitySet {
    std::uint32_t version = 0;
    Bytes data;
    // The flags word the versions since 8.0 open their data with.
    std::optional<std::uint32_t> flags() const;
    bool operator==(const CapabilitySet&) const = default;
};

struct MonitorDef {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::uint32_t flags = 0;
    bool operator==(const MonitorDef&) const = default;
};

struct CacheEntryMetadata {
    std::uint64_t cache_key = 0;
    std::uint32_t bitmap_length = 0;
    bool operator==(const CacheEntryMetadata&) const = default;
};

namespace pdu {
// Bitmap data points into the decoded message.
struct WireToSurface1 {
    std::uint16_t surface_id = 0;
    std::uint16_t codec_id = 0;
    std::uint8_t pixel_format = 0;
    Rect16 dest_rect;
    std::span<const std::uint8_t> bitmap_data;
    bool operator==(const WireToSurface1& o) const {
        return surface_id == o.surface_id && codec_id == o.codec_id &&
               pixel_format == o.pixel_format && dest_rect == o.dest_rect &&
               std::ranges::equal(bitmap_data, o.bitmap_data);
    }
};
struct WireToSurface2 {
    std::uint16_t surface_id = 0;
    std::uint16_t codec_id = 0;
    std::uint32_t codec_context_id = 0;
    std::uint8_t pixel_format = 0;
    std::span<const std::uint8_t> bitmap_data;
    bool operator==(const WireToSurface2& o) const {
        return surface_id == o.surface_id && codec_id == o.codec_id &&
               codec_context_id == o.codec_context_id && pixel_format == o.pixel_format &&
               std::ranges::equal(bitmap_data, o.bitmap_data);
    }
};
struct DeleteEncodingContext {
    std::uint16_t surface_id = 0;
    std::uint32_t codec_context_id = 0;
    bool operator==(const DeleteEncodingContext&) const = default;
};
struct SolidFill {
    std::uint16_t surface_id = 0;
    Color32 fill_pixel;
    std::vector<Rect16> fill_rects;
    bool operator==(const SolidFill&) const = default;
};
struct SurfaceToSurface {
    std::uint16_t surface_id_src = 0;
    std::uint16_t surface_id_dest = 0;
    Rect16 rect_src;
    std::vector<Point16> dest_pts;
    bool operator==(const SurfaceToSurface&) const = default;
};
struct SurfaceToCache {
    std::uint16_t surface_id = 0;
    std::uint64_t cache_key = 0;
    std::uint16_t cache_slot = 0;
    Rect16 rect_src;
    bool operator==(const SurfaceToCache&) const = default;
};
struct CacheToSurface {
    std::uint16_t cache_slot = 0;
    std::uint16_t surface_id = 0;
    std::vector<Point16> dest_pts;
    bool operator==(const CacheToSurface&) const = default;
};
struct EvictCacheEntry {
    std::uint16_t cache_slot = 0;
    bool operator==(const EvictCacheEntry&) const = default;
};
struct CreateSurface {
    std::uint16_t surface_id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t pixel_format = 0;
    bool operator==(const CreateSurface&) const = default;
};
struct DeleteSurface {
    std::uint16_t surface_id = 0;
    bool operator==(const DeleteSurface&) const = default;
};
struct StartFrame {
    std::uint32_t timestamp = 0;
    std::uint32_t frame_id = 0;
    bool operator==(const StartFrame&) const = default;
};
struct EndFrame {
    std::uint32_t frame_id = 0;
    bool operator==(const EndFrame&) const = default;
};
struct FrameAcknowledge {
    std::uint32_t queue_depth = 0;
    std::uint32_t frame_id = 0;
    std::uint32_t total_frames_decoded = 0;
    bool operator==(const FrameAcknowledge&) const = default;
};
struct ResetGraphics {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<MonitorDef> monitors;
    bool operator==(const ResetGraphics&) const = default;
};
struct MapSurfaceToOutput {
    std::uint16_t surface_id = 0;
    std::uint16_t reserved = 0;
    std::uint32_t output_origin_x = 0;
    std::uint32_t output_origin_y = 0;
    bool operator==(const MapSurfaceToOutput&) const = default;
};
struct CacheImportOffer {
    std::vector<CacheEntryMetadata> cache_entries;
    bool operator==(const CacheImportOffer&) const = default;
};
struct CacheImportReply {
    std::vector<std::uint16_t> cache_slots;
    bool operator==(const CacheImportReply&) const = default;
};
struct CapabilitiesAdvertise {
    std::vector<CapabilitySet> caps_sets;
    bool operator==(const CapabilitiesAdvertise&) const = default;
};
struct CapabilitiesConfirm {
    CapabilitySet caps_set;
    bool operator==(const CapabilitiesConfirm&) const = default;
};
struct MapSurfaceToWindow {
    std::uint16_t surface_id = 0;
    std::uint64_t window_id = 0;
    std::uint32_t mapped_width = 0;
    std::uint32_t mapped_height = 0;
    bool operator==(const MapSurfaceToWindow&) const = default;
};
struct QoeFrameAcknowledge {
    std::uint32_t frame_id = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t time_diff_se = 0;
    std::uint16_t time_diff_edr = 0;
    bool operator==(const QoeFrameAcknowledge&) const = default;
};
struct MapSurfaceToScaledOutput {
    std::uint16_t surface_id = 0;
    std::uint16_t reserved = 0;
    std::uint32_t output_origin_x = 0;
    std::uint32_t output_origin_y = 0;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    bool operator==(const MapSurfaceToScaledOutput&) const = default;
};
struct MapSurfaceToScaledWindow {
    std::uint16_t surface_id = 0;
    std::uint64_t window_id = 0;
    std::uint32_t mapped_width = 0;
    std::uint32_t mapped_height = 0;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    bool operator==(const MapSurfaceToScaledWindow&) const = default;
};
}  // namespace pdu

// In command-id order; `index()` + 1 is the id, except for the last four
// (0x0015 to 0x0018).
using Pdu =
    std::variant<pdu::WireToSurface1, pdu::WireToSurface2, pdu::DeleteEncodingContext,
                 pdu::SolidFill, pdu::SurfaceToSurface, pdu::SurfaceToCache, pdu::CacheToSurface,
                 pdu::EvictCacheEntry, pdu::CreateSurface, pdu::DeleteSurface, pdu::StartFrame,
                 pdu::EndFrame, pdu::FrameAcknowledge, pdu::ResetGraphics, pdu::MapSurfaceToOutput,
                 pdu::CacheImportOffer, pdu::CacheImportReply, pdu::CapabilitiesAdvertise,
                 pdu::CapabilitiesConfirm, pdu::MapSurfaceToWindow, pdu::QoeFrameAcknowledge,
                 pdu::MapSurfaceToScaledOutput, pdu::MapSurfaceToScaledWindow>;

std::uint16_t cmd_id(const Pdu& pdu) noexcept;

// Reads the PDU at the front of `rest` (its RDPGFX_HEADER and body) and
// moves `rest` past it. Spans in the PDU point into `rest`'s bytes.
runtime::Result<Pdu, PduError> decode_pdu(std::span<const std::uint8_t>& rest);
// Appends the PDU with its header.
void encode_pdu(const Pdu& pdu, Bytes& out);
Bytes encode_pdu(const Pdu& pdu);

// The region rectangles of an AVC420 bitmap stream's metablock and its
// H.264 data.
struct Avc420Stream {
    std::vector<Rect16> regions;
    std::span<const std::uint8_t> bitstream;
};
// LC 0: both streams; 1: the first only (luma); 2: the first only
// (chroma).
struct Avc444Stream {
    std::uint8_t lc = 0;
    Avc420Stream first;
    std::optional<Avc420Stream> second;
};
runtime::Result<Avc420Stream, std::string> parse_avc420(std::span<const std::uint8_t> data);
runtime::Result<Avc444Stream, std::string> parse_avc444(std::span<const std::uint8_t> data);
// Writes what the parsers read (the quantization values as 22, 100).
void encode_avc420(const Avc420Stream& stream, Bytes& out);
void encode_avc444(const Avc444Stream& stream, Bytes& out);

}  // namespace rdp_codec::egfx
