#pragma once
// The High Performance media offer (client message 28: two property lists
// with the SRTP key material of both legs) and the parser of the host's
// answer.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apple_media/error.hpp"
#include "runtime/random.hpp"
#include "runtime/result.hpp"
#include "runtime/secret.hpp"

namespace apple_media::offer {

using Bytes = std::vector<std::uint8_t>;

enum class OfferedCodec : std::uint8_t {
    Hevc = 0,  // HEVC and H.264
    H264Only = 1,
};
const char* to_string(OfferedCodec codec) noexcept;

inline constexpr std::size_t kKeyBlob = 46;  // 32-byte master key, 14-byte salt
inline constexpr std::uint64_t kDefaultResolution = 50'115;

struct OfferParams {
    std::optional<std::uint64_t> video_field4;
    std::optional<std::uint64_t> resolution;
    std::string client_name = "Drevanholt 0.1.0";
    std::string platform = "Mac";
    std::string version = "1.0.0";
    std::string build = "0";
    std::uint64_t blob_field13 = 0;
    std::uint64_t video_field6 = 4;
    bool audio = false;
    bool long_term_references = true;
    OfferedCodec codec = OfferedCodec::Hevc;
};

// The offer of one media run. Its bytes carry the keys, so everything is
// held in buffers that are wiped when the offer goes.
struct MediaOffer {
    runtime::SecretBuffer message;
    std::uint32_t video_ssrc = 0;
    std::uint32_t audio_ssrc = 0;
    // X, Y (before the audio list), Z, W (before the video list).
    std::array<runtime::SecretBuffer, 4> keys;
};

struct MediaAnswer {
    std::optional<std::uint64_t> field7;
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
    std::uint32_t tiles = 0;
    bool operator==(const MediaAnswer&) const = default;
};

// The builder's steps.
Bytes audio_descriptor(std::uint32_t ssrc, bool audio);
Bytes codec_bank(std::uint64_t payload_type, std::string_view format, std::uint64_t field4,
                 std::span<const std::uint64_t> list, std::uint64_t resolution);
Bytes video_descriptor(std::uint32_t ssrc, const OfferParams& params);
Bytes media_blob(std::uint32_t descriptor_field, std::span<const std::uint8_t> descriptor,
                 const OfferParams& params);
runtime::Result<Bytes, MediaError> offer_plist(std::uint64_t mode,
                                               std::span<const std::uint8_t> blob,
                                               const OfferParams& params,
                                               runtime::RandomSource& random);
// 16 random bytes as an RFC 4122 version 4 UUID in upper-case hex.
runtime::Result<std::string, MediaError> random_uuid(runtime::RandomSource& random);

runtime::Result<MediaOffer, MediaError> build_offer(const OfferParams& params,
                                                    runtime::RandomSource& random);

// Inflates a zlib stream, failing once the output would pass `limit`.
runtime::Result<Bytes, MediaError> bounded_zlib_decompress(std::span<const std::uint8_t> data,
                                                           std::size_t limit);

// The canvas of the host's answer; none when the payload holds no answer.
runtime::Result<std::optional<MediaAnswer>, MediaError> parse_answer(
    std::span<const std::uint8_t> payload, const MediaLimits& limits);

}  // namespace apple_media::offer
