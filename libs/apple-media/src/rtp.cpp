// RTP header, padding and the video payload formats.

#include "apple_media/rtp.hpp"

#include <cstring>
#include <limits>

namespace apple_media::rtp {

using runtime::Err;

namespace {
// Reads two bytes with no bounds check, so callers test the size first.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
}  // namespace

// header_length starts at the fixed 12 bytes and grows by the CSRC list and then the extension.
// Each growth is checked against the packet size before anything behind it is read, so on success
// header_length never exceeds p.size().
runtime::Result<RtpHeader, MediaError> RtpHeader::parse(View p) {
    if (p.size() < 12) return Err{MediaError::truncated("rtp header")};
    if ((p[0] >> 6) != 2) return Err{MediaError::malformed("rtp version")};
    RtpHeader h;
    // The low four bits of the first byte count 4-byte CSRC entries: 0x82 gives 12 + 4 * 2 = 20.
    h.header_length = 12 + 4 * std::size_t{p[0] & 0x0Fu};
    if (p.size() < h.header_length) return Err{MediaError::truncated("rtp csrc list")};
    if (p[0] & 0x10) {
        if (p.size() < h.header_length + 4)
            return Err{MediaError::truncated("rtp extension header")};
        const std::size_t words = be16(p.data() + h.header_length + 2);
        // The length field counts 32-bit words and leaves out the extension's own 4-byte header,
        // so a value of 2 adds 4 + 8 = 12 bytes.
        h.header_length += 4 + 4 * words;
        if (p.size() < h.header_length) return Err{MediaError::truncated("rtp extension body")};
    }
    h.sequence = be16(p.data() + 2);
    h.timestamp = be32(p.data() + 4);
    h.ssrc = be32(p.data() + 8);
    h.payload_type = p[1] & 0x7F;
    h.marker = (p[1] & 0x80) != 0;
    h.padding = (p[0] & 0x20) != 0;
    return h;
}

// The last payload byte holds the padding length and counts itself, which is why 0 is malformed. A
// count equal to the payload size is valid and leaves an empty view. For SRTP the payload must
// already be decrypted, since the padding is encrypted with it.
runtime::Result<View, MediaError> strip_padding(const RtpHeader& header, View payload) {
    if (!header.padding) return payload;
    if (payload.empty()) return Err{MediaError::truncated("rtp padding")};
    const std::size_t count = payload.back();
    if (count == 0 || count > payload.size())
        return Err{MediaError::malformed("rtp padding length")};
    return payload.first(payload.size() - count);
}

runtime::Result<HevcPayload, MediaError> parse_hevc_payload(View p) {
    if (p.size() < 4) return Err{MediaError::truncated("hevc payload header")};
    // The type is the six bits below the top bit: 0x62 >> 1 is 0x31, which is 49, a fragment.
    const unsigned type = (p[0] >> 1) & 0x3F;
    if (type == 48) return HevcPayload{hevc::Aggregation{be16(p.data() + 2), p.subspan(4)}};
    if (type == 49) {
        // The order number of a fragment sits at bytes 3 and 4, behind the one-byte fragment
        // header, so five bytes are needed here instead of four.
        if (p.size() == 4) return Err{MediaError::truncated("hevc fragmentation unit")};
        const std::uint8_t fu = p[2];
        // Rebuilds the NAL header of the unit that was split: the outer bits are kept and the type
        // comes from the fragment header. With p[0] = 0x62 and fu = 0x93, the type is 19 and the
        // new first byte is 19 << 1 = 0x26.
        hevc::Fragment f{(fu & 0x80) != 0,
                         (fu & 0x40) != 0,
                         be16(p.data() + 3),
                         {static_cast<std::uint8_t>((p[0] & 0x81) | ((fu & 0x3F) << 1)), p[1]},
                         p.subspan(5)};
        return HevcPayload{f};
    }
    return HevcPayload{hevc::Single{{p[0], p[1]}, be16(p.data() + 2), p.subspan(4)}};
}

runtime::Result<H264Payload, MediaError> parse_h264_payload(View p) {
    if (p.empty()) return Err{MediaError::truncated("h264 payload header")};
    const unsigned type = p[0] & 0x1F;
    if (type == 18) {
        // Leaves at least 8 bytes after the 4 skipped ones, the box header that parse_avc_config
        // needs.
        if (p.size() < 12) return Err{MediaError::truncated("h264 config packet")};
        return H264Payload{h264::Config{p.subspan(4)}};
    }
    if (type == 29) {
        if (p.size() < 4) return Err{MediaError::truncated("h264 fragmentation unit")};
        const std::uint8_t fu = p[1];
        // The rebuilt NAL header takes its type from the fragment header and its reference bits
        // from the first byte: p[0] = 0x7D and fu = 0x85 give 0x05 | 0x60 = 0x65.
        return H264Payload{h264::Fragment{static_cast<std::uint8_t>((fu & 0x1F) | (p[0] & 0x60)),
                                          (fu & 0x80) != 0, (fu & 0x40) != 0, be16(p.data() + 2),
                                          p.subspan(4)}};
    }
    // Type 18 was handled above, so it does not reach this range.
    if (type >= 1 && type <= 23) {
        if (p.size() < 3) return Err{MediaError::truncated("h264 single nal")};
        return H264Payload{h264::Single{p[0], be16(p.data() + 1), p.subspan(3)}};
    }
    return Err{MediaError::malformed("h264 payload type")};
}

namespace {

// The sets after a count: each a 16-bit length and its bytes, all of one
// NAL type.
runtime::Result<std::vector<Bytes>, MediaError> read_sets(View box, std::size_t& pos,
                                                          std::size_t count, unsigned nal_type) {
    std::vector<Bytes> sets;
    for (std::size_t i = 0; i < count; ++i) {
        // pos never passes box.size(), because it only advances after a check like this one, so
        // the subtraction cannot wrap.
        if (box.size() - pos < 2) return Err{MediaError::truncated("avcC set length")};
        const std::size_t n = be16(box.data() + pos);
        pos += 2;
        if (box.size() - pos < n) return Err{MediaError::truncated("avcC set body")};
        // The zero test must come first: an empty set at the end of the box would make box[pos]
        // read past it.
        if (n == 0 || (box[pos] & 0x1F) != nal_type)
            return Err{MediaError::malformed("avcC set type")};
        sets.emplace_back(box.begin() + static_cast<std::ptrdiff_t>(pos),
                          box.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    }
    return sets;
}

}  // namespace

// Walks the child boxes that follow the 86 fixed bytes of the avc1 entry until it meets avcC.
// Bytes of body beyond the entry's own size are ignored.
runtime::Result<AvcConfig, MediaError> parse_avc_config(View body) {
    if (body.size() < 8) return Err{MediaError::truncated("iso box header")};
    const std::size_t size = be32(body.data());
    if (size < 8 || size > body.size()) return Err{MediaError::malformed("iso box size")};
    if (std::memcmp(body.data() + 4, "avc1", 4) != 0)
        return Err{MediaError::malformed("avc1 sample entry")};
    if (size < 86) return Err{MediaError::truncated("avc1 sample entry")};
    if (size == 86) return Err{MediaError::malformed("missing avcC box")};
    const View entry = body.first(size);
    std::size_t pos = 86;
    for (;;) {
        const std::size_t left = entry.size() - pos;
        if (left < 8) return Err{MediaError::truncated("iso box header")};
        const std::size_t child = be32(entry.data() + pos);
        // A child of at least 8 bytes makes every round advance, and one no larger than what is
        // left keeps pos inside the entry.
        if (child < 8 || child > left) return Err{MediaError::malformed("iso box size")};
        const bool avcc = std::memcmp(entry.data() + pos + 4, "avcC", 4) == 0;
        if (!avcc) {
            if (pos + child >= entry.size()) return Err{MediaError::malformed("missing avcC box")};
            pos += child;
            continue;
        }
        const View box = entry.subspan(pos, child);
        // Byte 8 is the record version and byte 13 holds the SPS count, so the box needs at least
        // 14 bytes.
        if (box.size() <= 13 || box[8] != 1) return Err{MediaError::malformed("avcC record")};
        std::size_t at = 14;
        AvcConfig config;
        // The upper three bits of the count byte are reserved: 0xE1 means one SPS. read_sets moves
        // at to the PPS count.
        VC_TRY_ASSIGN(config.sps, read_sets(box, at, box[13] & 0x1F, 7));
        if (box.size() - at < 1) return Err{MediaError::truncated("avcC count")};
        const std::size_t pps_count = box[at++];
        VC_TRY_ASSIGN(config.pps, read_sets(box, at, pps_count, 8));
        if (config.sps.empty() || config.pps.empty())
            return Err{MediaError::malformed("avcC without parameter sets")};
        return config;
    }
}

std::optional<Bytes> length_prefixed_nalus(std::span<const View> units, std::size_t width) {
    // Keeps 8 * width below 2^32, so the shift counts below cannot overflow even a 32-bit
    // std::size_t.
    if (width >= (std::size_t{1} << 29)) return std::nullopt;
    std::size_t total = 0;
    for (const auto& u : units) {
        // A unit must fit its prefix: with width 2, 65536 >> 16 is 1 and the call gives up. Width
        // 0 writes no prefix, so it has nothing to check.
        if (width > 0 && width < 8 && (u.size() >> (8 * width)) != 0) return std::nullopt;
        if (total > std::numeric_limits<std::size_t>::max() - width - u.size()) return std::nullopt;
        total += width + u.size();
    }
    Bytes out;
    out.reserve(total);
    for (const auto& u : units) {
        // Writes the length big-endian: width 4 and 300 bytes give 00 00 01 2C. Positions from 8
        // up are zero, as a 64-bit value cannot be shifted that far.
        for (std::size_t i = width; i-- > 0;)
            out.push_back(i < 8 ? static_cast<std::uint8_t>(std::uint64_t{u.size()} >> (8 * i))
                                : 0);
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

}  // namespace apple_media::rtp
