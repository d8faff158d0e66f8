/*
 * Gathers the media counters, presence flags and ages in one plain value that can be copied and
 * compared field by field, together with an addition helper that stops at the 64-bit maximum. The
 * fields are ordinary integers and nothing in the struct enforces saturation, so code that counts
 * has to add through the helper. There is no locking either, so sharing one instance between
 * threads needs synchronisation outside it.
 */
#pragma once
// MediaStats: what the media task counts and publishes for the session
// actor and the statistics panel.

#include <cstdint>
#include <optional>

namespace apple_media::stats {

enum class PayloadCodec : std::uint8_t { Hevc = 0, H264 = 1 };
enum class MediaStall : std::uint8_t { Decode = 0, Dead = 1 };

// Counters saturate; ages are milliseconds.
struct MediaStats {
    PayloadCodec codec = PayloadCodec::Hevc;
    std::uint64_t video_packets = 0;
    std::uint64_t video_bytes = 0;
    std::uint64_t video_auth_failures = 0;
    std::uint64_t access_units_decoded = 0;
    std::uint64_t incomplete_access_units = 0;
    std::uint64_t keyframe_requests = 0;
    std::uint64_t decode_failures = 0;
    bool have_vps = false;
    bool have_sps = false;
    std::uint32_t pps_count = 0;
    std::uint64_t configure_calls = 0;
    std::uint64_t configure_failures = 0;
    std::uint64_t idr_access_units = 0;
    std::uint64_t unmapped_access_units = 0;
    std::uint64_t ltr_acks = 0;
    std::uint64_t rctl_reports = 0;
    // A static text.
    const char* last_decoder_error = nullptr;
    std::uint64_t pinhole_sends = 0;
    std::uint64_t adoptions = 0;
    std::uint64_t last_progress_age_ms = 0;
    std::uint64_t frames_presented = 0;
    std::uint64_t last_presented_age_ms = 0;
    std::uint64_t video_packet_age_ms = 0;
    std::uint64_t video_report_age_ms = 0;
    // Empty means no stall; Decode has the value 0, so test the optional itself and not the number
    // inside.
    std::optional<MediaStall> stall;
    std::uint32_t backing_width = 0;
    std::uint32_t backing_height = 0;
    std::uint32_t tile_count = 0;
    std::uint64_t audio_packets = 0;
    std::uint64_t audio_bytes = 0;
    std::uint64_t audio_auth_failures = 0;
    std::uint64_t audio_decode_failures = 0;
    std::uint64_t audio_late_drops = 0;
    std::uint64_t video_sender_reports = 0;
    std::uint64_t audio_sender_reports = 0;

    // last_decoder_error takes part as a pointer, so it is compared by address and not by its
    // characters.
    bool operator==(const MediaStats&) const = default;
};

// Unsigned addition wraps, so a sum below an operand shows an overflow: the maximum plus 2 wraps
// to 1, and the maximum is returned instead.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a + b < a ? ~std::uint64_t{0} : a + b;
}

}  // namespace apple_media::stats
