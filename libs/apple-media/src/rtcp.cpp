// RTCP builders and the sender-report reader.

#include "apple_media/rtcp.hpp"

#include <algorithm>

namespace apple_media::rtcp {

namespace {

void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
// Writes the first eight bytes shared by the builders. words is the RTCP length field, the packet
// size in 32-bit words minus one, so a packet that is only this header has 1. A builder that
// appends more must pass a matching count.
Bytes head(std::uint8_t first, std::uint8_t type, std::uint16_t words, std::uint32_t ssrc) {
    Bytes out = {first, type};
    put16(out, words);
    put32(out, ssrc);
    return out;
}

}  // namespace

Bytes build_rr(std::uint32_t sender, std::span<const ReportBlock> blocks) {
    // Blocks beyond the maximum are left out, and the count in the first byte and the length both
    // use the capped number.
    const std::size_t n = std::min(blocks.size(), kMaxReportBlocks);
    Bytes out = head(static_cast<std::uint8_t>(0x80 | n), 201,
                     static_cast<std::uint16_t>(6 * n + 1), sender);
    for (std::size_t i = 0; i < n; ++i) {
        put32(out, blocks[i].ssrc);
        // Loss figures are sent as zero, and so is the jitter two words later.
        put32(out, 0);
        put32(out, blocks[i].extended_highest_sequence);
        put32(out, 0);
        put32(out, blocks[i].lsr);
        put32(out, blocks[i].dlsr);
    }
    return out;
}

Bytes build_empty_rr(std::uint32_t sender) {
    return head(0x80, 201, 1, sender);
}

Bytes build_empty_sr(std::uint32_t sender, std::uint32_t ntp_seconds, std::uint32_t ntp_fraction,
                     std::uint32_t rtp_timestamp) {
    Bytes out = head(0x80, 200, 6, sender);
    // The two trailing zeros are the packet and octet counts.
    for (std::uint32_t v : {ntp_seconds, ntp_fraction, rtp_timestamp, 0u, 0u}) put32(out, v);
    return out;
}

Bytes build_pli(std::uint32_t sender, std::uint32_t media) {
    Bytes out = head(0x81, 206, 2, sender);
    put32(out, media);
    return out;
}

Bytes build_fir_avpf(std::uint32_t sender, std::uint32_t media, std::uint8_t sequence) {
    Bytes out = head(0x84, 206, 4, sender);
    // In this FIR form the media source field is zero, and the target SSRC goes into the entry
    // that follows.
    put32(out, 0);
    put32(out, media);
    out.insert(out.end(), {sequence, 0, 0, 0});
    return out;
}

Bytes build_fir_legacy(std::uint32_t ssrc) {
    return head(0x80, 192, 1, ssrc);
}

// The empty receiver report comes first because a compound RTCP packet has to start with a report.
// The same keyframe request then follows in three forms.
Bytes build_keyframe_compound(std::uint32_t sender, std::uint32_t media, std::uint8_t sequence) {
    Bytes out = build_empty_rr(sender);
    for (const Bytes& part : {build_fir_avpf(sender, media, sequence), build_pli(sender, media),
                              build_fir_legacy(media)})
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::array<std::uint8_t, 12> build_tile_keyframe_request(std::uint32_t video_ssrc,
                                                         std::uint8_t tile) {
    // Tiles use consecutive SSRCs from video_ssrc, with the addition wrapping at 32 bits.
    const std::uint32_t ssrc = video_ssrc + tile;
    return {0x80,
            192,
            0,
            2,
            static_cast<std::uint8_t>(ssrc >> 24),
            static_cast<std::uint8_t>(ssrc >> 16),
            static_cast<std::uint8_t>(ssrc >> 8),
            static_cast<std::uint8_t>(ssrc),
            0x0F,
            0x00,
            0x02,
            0x20};
}

Bytes build_ltr_ack(std::uint32_t sender, std::uint16_t ltr) {
    Bytes out = head(0x80, 208, 3, sender);
    put32(out, 5);
    put16(out, 0);
    put16(out, ltr);
    return out;
}

Bytes build_rctl(std::uint32_t sender, const RctlParams& p) {
    Bytes out = head(0x80, 204, 7, sender);
    out.insert(out.end(), {'R', 'C', 'T', 'L', 0x85, 0x00, 0x00, 0x04});
    put16(out, p.timestamp_word);
    put32(out, 0);
    put16(out, p.age_word);
    put16(out, p.clock_word);
    put16(out, p.delay_word);
    // Flags fill the top four bits and the counter the lower twelve: flags 3 with counter 0x1234
    // gives 0x3234, so the counter repeats every 4096 packets.
    put16(out, ((std::uint32_t{p.flags} & 0x0F) << 12) | (p.packet_counter & 0x0FFF));
    put16(out, p.constant_word);
    return out;
}

// Walks the packets of a compound by their length fields and collects the sender reports. A bad
// version or a length beyond the buffer ends the walk, and reports found until then are still
// returned.
std::vector<SenderReport> parse_sender_reports(std::span<const std::uint8_t> c) {
    std::vector<SenderReport> out;
    std::size_t pos = 0;
    // pos advances only to an end already checked against the size, so the subtraction cannot
    // wrap.
    while (c.size() - pos >= 4 && (c[pos] >> 6) == 2) {
        const std::size_t words = (std::size_t{c[pos + 2]} << 8) | c[pos + 3];
        const std::size_t end = pos + 4 * (words + 1);
        if (end > c.size()) break;
        // Six words mean a packet of 28 bytes, which covers the reads below up to offset 19.
        if (c[pos + 1] == 200 && words >= 6) {
            const std::uint8_t* p = c.data() + pos;
            out.push_back({be32(p + 4), be32(p + 8), be32(p + 12), be32(p + 16)});
        }
        pos = end;
    }
    return out;
}

}  // namespace apple_media::rtcp
