#pragma once
// RTCP packets of the media legs: what the client sends (reports, keyframe
// requests, the host's own tile request, LTR acknowledgement and "RCTL"
// receiver control) and the sender reports it reads.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace apple_media::rtcp {

using Bytes = std::vector<std::uint8_t>;

struct ReportBlock {
    std::uint32_t ssrc = 0;
    std::uint32_t extended_highest_sequence = 0;
    std::uint32_t lsr = 0;
    std::uint32_t dlsr = 0;
};

struct SenderReport {
    std::uint32_t ssrc = 0;
    std::uint32_t ntp_msw = 0;
    std::uint32_t ntp_lsw = 0;
    std::uint32_t rtp_timestamp = 0;
    bool operator==(const SenderReport&) const = default;
};

struct RctlParams {
    std::uint32_t packet_counter = 0;  // low 12 bits sent
    std::uint16_t timestamp_word = 0;
    std::uint16_t age_word = 0;
    std::uint16_t clock_word = 0;
    std::uint16_t delay_word = 0;
    std::uint16_t constant_word = 0;
    std::uint8_t flags = 0;  // low 4 bits sent
};

inline constexpr std::size_t kMaxReportBlocks = 31;

Bytes build_rr(std::uint32_t sender, std::span<const ReportBlock> blocks);
Bytes build_empty_rr(std::uint32_t sender);
Bytes build_empty_sr(std::uint32_t sender, std::uint32_t ntp_seconds, std::uint32_t ntp_fraction,
                     std::uint32_t rtp_timestamp);
Bytes build_pli(std::uint32_t sender, std::uint32_t media);
Bytes build_fir_avpf(std::uint32_t sender, std::uint32_t media, std::uint8_t sequence);
Bytes build_fir_legacy(std::uint32_t ssrc);
Bytes build_keyframe_compound(std::uint32_t sender, std::uint32_t media, std::uint8_t sequence);
std::array<std::uint8_t, 12> build_tile_keyframe_request(std::uint32_t video_ssrc,
                                                         std::uint8_t tile);
Bytes build_ltr_ack(std::uint32_t sender, std::uint16_t ltr);
Bytes build_rctl(std::uint32_t sender, const RctlParams& params);

// The sender reports of a plain compound; a malformed tail ends the walk.
std::vector<SenderReport> parse_sender_reports(std::span<const std::uint8_t> compound);

}  // namespace apple_media::rtcp
