/*
 * Converts protocol byte buffers to typed values and back: the version banner, the pixel format
 * with single-pixel decoding, and Apple session records. Parsers first compare the buffer with
 * their minimum size and return need_more with the number of missing bytes; only a long enough
 * buffer has its content judged and can fail as invalid or malformed. A pixel format returned by
 * parse has already passed is_acceptable, so its components fit inside the pixel. No state is kept
 * between calls.
 */
#include "rfb_protocol/types.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "text.hpp"
#include "wire.hpp"

namespace rfb_protocol {

using runtime::Err;

runtime::Result<RfbVersion, ProtocolError> RfbVersion::parse_banner(
    std::span<const std::uint8_t> b) {
    // Length comes before content, so a wrong first byte is reported only once 12 bytes are
    // present. With 5 bytes the result is need_more(7).
    if (b.size() < 12) return Err{ProtocolError::need_more(12 - b.size())};
    auto digit = [&](std::size_t i) { return b[i] >= '0' && b[i] <= '9'; };
    if (b[0] != 'R' || b[1] != 'F' || b[2] != 'B' || b[3] != ' ' || b[7] != '.' || b[11] != '\n')
        return Err{ProtocolError::of(ProtocolErrorKind::InvalidBanner)};
    for (std::size_t i : {4, 5, 6, 8, 9, 10})
        if (!digit(i)) return Err{ProtocolError::of(ProtocolErrorKind::InvalidBanner)};
    auto number = [&](std::size_t i) {
        // The digits were checked above, so each subtraction gives 0 to 9 and the sum stays within
        // 999. "RFB 003.008\n" yields major 3 from offset 4 and minor 8 from offset 8.
        return static_cast<std::uint16_t>((b[i] - '0') * 100 + (b[i + 1] - '0') * 10 +
                                          (b[i + 2] - '0'));
    };
    return RfbVersion{number(4), number(8)};
}

std::array<std::uint8_t, 12> RfbVersion::banner(std::uint16_t major, std::uint16_t minor) {
    std::array<std::uint8_t, 12> out{'R', 'F', 'B', ' ', 0, 0, 0, '.', 0, 0, 0, '\n'};
    auto put = [&](std::size_t at, std::uint16_t v) {
        // The field holds exactly three digits. Without the clamp, 1234 / 100 would give 12 and
        // '0' + 12 is not a digit; with it, 1234 is written as 999.
        v = std::min<std::uint16_t>(v, 999);
        out[at] = static_cast<std::uint8_t>('0' + v / 100);
        out[at + 1] = static_cast<std::uint8_t>('0' + v / 10 % 10);
        out[at + 2] = static_cast<std::uint8_t>('0' + v % 10);
    };
    put(4, major);
    put(8, minor);
    return out;
}

std::string RfbVersion::to_string() const {
    std::string m = std::to_string(minor);
    // Only the minor part is padded, so 3 and 8 print as "3.008". The size test also keeps 3 -
    // m.size() from wrapping when the minor number has more than three digits.
    if (m.size() < 3) m.insert(0, 3 - m.size(), '0');
    return std::to_string(major) + "." + m;
}

}  // namespace rfb_protocol

namespace rfb_protocol::types {

using runtime::Err;
using wire::be16;
using wire::be32;

namespace {

ProtocolError invalid_format() {
    return ProtocolError::of(ProtocolErrorKind::InvalidPixelFormat);
}

bool component_fits(std::uint16_t max, std::uint8_t shift, std::uint8_t bpp) {
    // Counts the bits up to the highest set bit of the maximum. A maximum of 31 needs 5 bits, so
    // shift 11 just fits a 16-bit pixel (11 + 5 = 16) while shift 12 does not. A zero maximum is
    // refused.
    const unsigned bits = static_cast<unsigned>(std::bit_width(max));
    return max != 0 && unsigned{shift} + bits <= bpp;
}

}  // namespace

bool WirePixelFormat::is_acceptable() const {
    const bool bpp_ok =
        bits_per_pixel == 8 || bits_per_pixel == 16 || bits_per_pixel == 24 || bits_per_pixel == 32;
    // Non-true-color formats are refused, since decode_bgra extracts components by shift and mask
    // and has no palette lookup. Overlap between components is not checked.
    return bpp_ok && true_color && depth >= 1 && depth <= bits_per_pixel &&
           component_fits(red_max, red_shift, bits_per_pixel) &&
           component_fits(green_max, green_shift, bits_per_pixel) &&
           component_fits(blue_max, blue_shift, bits_per_pixel);
}

Parsed<WirePixelFormat> WirePixelFormat::parse(Bytes b) {
    // The format occupies 16 bytes, but only the first 13 are read; to_wire leaves the last three
    // zero. Any nonzero flag byte counts as true and is written back as 1, so a round trip may
    // normalize the bytes.
    if (b.size() < 16) return Err{ProtocolError::need_more(16 - b.size())};
    WirePixelFormat f;
    f.bits_per_pixel = b[0];
    f.depth = b[1];
    f.big_endian = b[2] != 0;
    f.true_color = b[3] != 0;
    f.red_max = be16(&b[4]);
    f.green_max = be16(&b[6]);
    f.blue_max = be16(&b[8]);
    f.red_shift = b[10];
    f.green_shift = b[11];
    f.blue_shift = b[12];
    if (!f.is_acceptable()) return Err{invalid_format()};
    return f;
}

std::array<std::uint8_t, 16> WirePixelFormat::to_wire() const {
    std::array<std::uint8_t, 16> out{};
    out[0] = bits_per_pixel;
    out[1] = depth;
    out[2] = big_endian ? 1 : 0;
    out[3] = true_color ? 1 : 0;
    wire::put16(&out[4], red_max);
    wire::put16(&out[6], green_max);
    wire::put16(&out[8], blue_max);
    out[10] = red_shift;
    out[11] = green_shift;
    out[12] = blue_shift;
    return out;
}

// Loads one pixel into an integer in the format's byte order, then scales each component to 8 bits
// and sets alpha to 255. Bytes after the first pixel are ignored.
Parsed<Bgra> WirePixelFormat::decode_bgra(Bytes p) const {
    const std::size_t n = bytes_per_pixel();
    if (p.size() < n) return Err{ProtocolError::need_more(n - p.size())};
    std::uint32_t v;
    switch (n) {
        case 1:
            v = p[0];
            break;
        case 2:
            v = big_endian ? (std::uint32_t{p[0]} << 8 | p[1]) : (std::uint32_t{p[1]} << 8 | p[0]);
            break;
        case 3:
            v = big_endian ? wire::be24(p.data())
                           : (std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
            break;
        case 4:
            v = big_endian ? be32(p.data())
                           : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                              std::uint32_t{p[1]} << 8 | p[0]);
            break;
        default:
            return Err{invalid_format()};
    }
    auto comp = [v](std::uint16_t max, std::uint8_t shift) -> std::uint8_t {
        if (max == 0) return 0;
        // Scaling maps the component's maximum to 255: with max 31, a value of 16 becomes 16 * 255
        // / 31 = 131. The modulo keeps the shift count below the width of v, because a shift by 32
        // or more is undefined; the product fits in 32 bits even for max 65535.
        const std::uint32_t c = ((v >> (shift % 32u)) & max) * 255u / max;
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(c, 255));
    };
    return Bgra{comp(blue_max, blue_shift), comp(green_max, green_shift), comp(red_max, red_shift),
                255};
}

Parsed<std::pair<AppleServerInitCapabilities, Bytes>> AppleServerInitCapabilities::parse_prefix(
    Bytes b) {
    if (b.size() < 22) return Err{ProtocolError::need_more(22 - b.size())};
    if (b[0] != 0 || b[1] != 0)
        return Err{ProtocolError::malformed("Apple Extra ServerInit prefix")};
    AppleServerInitCapabilities caps;
    caps.flags = be32(&b[2]);
    std::memcpy(caps.capabilities.data(), &b[6], 16);
    // The second element is a view of what follows the 22-byte prefix, not a copy, so the caller's
    // buffer must outlive it.
    return std::pair{caps, b.subspan(22)};
}

Parsed<AppleSessionInfo> AppleSessionInfo::parse(Bytes b) {
    if (b.size() < kWireSize) return Err{ProtocolError::need_more(kWireSize - b.size())};
    if (be16(&b[0]) != 0x004A) return Err{ProtocolError::malformed("Apple session info length")};
    AppleSessionInfo info;
    info.info_word = be16(&b[2]);
    info.allowed = be32(&b[4]);
    // The name sits in a fixed 64-byte field and ends at the first zero byte, or fills the whole
    // field if there is none.
    const Bytes field = b.subspan(12, 64);
    std::size_t len = 0;
    while (len < field.size() && field[len] != 0) ++len;
    info.console_user = text::utf8_lossy(field.first(len));
    // At least one of the two low bits must be set, otherwise the whole record is rejected even
    // though its other fields parsed.
    if ((info.allowed & 3u) == 0)
        return Err{ProtocolError::malformed("Apple session info permits no console command")};
    return info;
}

Parsed<AppleSessionSelectAck> AppleSessionSelectAck::parse_payload(Bytes b) {
    if (b.size() < 4) return Err{ProtocolError::need_more(4 - b.size())};
    AppleSessionSelectAck ack;
    // The session record is optional: a payload of 4 to 79 bytes is still a valid acknowledgement
    // and leaves session_info at its default.
    if (b.size() >= 80) {
        const Bytes rec = b.subspan(4, AppleSessionInfo::kWireSize);
        // An all-zero record counts as absent. Passing it to AppleSessionInfo::parse would fail
        // the length-word check and lose the acknowledgement; a nonzero record that fails to parse
        // does fail the whole call.
        if (std::any_of(rec.begin(), rec.end(), [](std::uint8_t v) { return v != 0; })) {
            auto info = AppleSessionInfo::parse(rec);
            if (!info) return Err{info.error()};
            ack.session_info = std::move(*info);
        }
    }
    ack.silent = (b[1] & 1u) != 0;
    ack.status = b[2];
    ack.accepted = ack.status == 0;
    return ack;
}

std::array<std::uint8_t, 74> encode_apple_session_select(std::uint8_t choice,
                                                         std::string_view user_name) {
    std::array<std::uint8_t, 74> out{};
    wire::put16(&out[0], 0x0048);
    wire::put16(&out[2], 1);
    out[8] = choice;
    // The name starts at offset 10, so a length capped at 63 ends before offset 73, and that last
    // byte keeps its zero from the initializer as a terminator.
    const std::size_t n = text::utf8_prefix_length(user_name, 63);
    std::memcpy(&out[10], user_name.data(), n);
    return out;
}

}  // namespace rfb_protocol::types
