// Random packet sequences through the reorder buffer and the assembly, in
// both codecs. Each record: SSRC (1 byte, few values), sequence (2), group
// key (1), flags (1: marker, time step), payload length (1), payload.
#include <cstddef>
#include <cstdint>

#include "apple_media/reorder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ro = apple_media::reorder;
    if (size < 1) return 0;
    apple_media::MediaLimits limits;
    // Small limits let short inputs reach them.
    limits.max_groups = 4;
    limits.max_group_packets = 16;
    limits.max_nal_units = 8;
    limits.max_access_unit_bytes = 512;
    // The low bit of the first byte picks the codec; records start at byte 1.
    ro::ReorderBuffer rb(limits, data[0] & 1 ? ro::PayloadCodec::H264 : ro::PayloadCodec::Hevc);
    std::uint64_t now = 0;
    std::size_t pos = 1;
    while (pos + 6 <= size) {
        const std::uint32_t ssrc = data[pos] & 3;
        // High byte first: 0x01, 0x02 gives 258.
        const std::uint16_t seq = static_cast<std::uint16_t>((data[pos + 1] << 8) | data[pos + 2]);
        const std::uint32_t key = data[pos + 3];
        const std::uint8_t flags = data[pos + 4];
        const std::size_t len = data[pos + 5];
        pos += 6;
        // A length past the end of the input is cut to what is left, so the last record may be
        // short.
        const std::size_t take = len < size - pos ? len : size - pos;
        // Time never runs backwards; flags 0x03 adds 7, and 0xFF adds 889.
        now += (flags >> 1) * 7;
        if (flags & 0x40)
            rb.note_consumed(ssrc, seq);
        else
            (void)rb.push(ssrc, seq, key, flags & 1,
                          std::span<const std::uint8_t>(data + pos, take), now);
        pos += take;
        // Drained after every record, so groups are taken at the time just set; an empty NAL unit
        // in one is a failure.
        while (auto g = rb.poll(now)) {
            for (const auto& u : g->nal_units)
                if (u.empty()) __builtin_trap();
        }
        if (flags == 0xFF) {
            // SSRCs run from 0 to 3, so this list leaves out 0 and 3.
            const std::uint32_t keep[] = {1, 2};
            rb.retain_ssrcs(keep);
        }
    }
    // Polls once more with the clock 1000 further on, for groups still waiting.
    while (rb.poll(now + 1000)) {
    }
    return 0;
}
