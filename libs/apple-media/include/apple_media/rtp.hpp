#pragma once
// RTP packets and the video payload formats of the media legs: HEVC
// (payload type 100) and H.264 (123) with a decoding-order number in every
// packet, the host's H.264 parameter-set packet, and small NAL unit helpers.
// Everything returns views into the input or owned copies.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "apple_media/error.hpp"
#include "runtime/result.hpp"

namespace apple_media::rtp {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kHevcPayloadType = 100;
inline constexpr std::uint8_t kAudioPayloadType = 101;
inline constexpr std::uint8_t kH264PayloadType = 123;

struct RtpHeader {
    std::size_t header_length = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;
    bool padding = false;
    bool marker = false;
    bool operator==(const RtpHeader&) const = default;

    static runtime::Result<RtpHeader, MediaError> parse(View packet);
};

// The payload without its RTP padding.
runtime::Result<View, MediaError> strip_padding(const RtpHeader& header, View payload);

namespace hevc {
struct Single {
    std::uint8_t nal_header[2];
    std::uint16_t donl;
    View body;
};
struct Aggregation {
    std::uint16_t donl;
    View body;  // from the first unit's size field on
};
struct Fragment {
    bool start, end;
    std::uint16_t donl;
    std::uint8_t nal_header[2];
    View body;
};
}  // namespace hevc
using HevcPayload = std::variant<hevc::Single, hevc::Aggregation, hevc::Fragment>;
runtime::Result<HevcPayload, MediaError> parse_hevc_payload(View payload);

namespace h264 {
struct Config {
    View body;
};
struct Single {
    std::uint8_t nal_header;
    std::uint16_t don;
    View body;
};
struct Fragment {
    std::uint8_t nal_header;
    bool start, end;
    std::uint16_t don;
    View body;
};
}  // namespace h264
using H264Payload = std::variant<h264::Config, h264::Single, h264::Fragment>;
runtime::Result<H264Payload, MediaError> parse_h264_payload(View payload);

struct AvcConfig {
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;
    bool operator==(const AvcConfig&) const = default;
};
// An avc1 sample entry holding an avcC box.
runtime::Result<AvcConfig, MediaError> parse_avc_config(View body);

inline bool is_vcl(std::uint8_t first_header_byte) {
    return (first_header_byte & 0x40) == 0;
}
inline bool h264_is_vcl(std::uint8_t header) {
    const unsigned t = header & 0x1F;
    return t >= 1 && t <= 5;
}
// The units, each after its length in `width` big-endian bytes; none when
// a length does not fit or the total overflows.
std::optional<Bytes> length_prefixed_nalus(std::span<const View> units, std::size_t width);

}  // namespace apple_media::rtp
