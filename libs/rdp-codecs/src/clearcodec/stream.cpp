/*
 * Splits a stream into its flags, sequence number, optional glyph index and three layers, checking
 * each length before reading. The layers are views into the caller's bytes, which must outlive the
 * header.
 */
#include "clearcodec/stream.hpp"

namespace rdp_codec::clearcodec {

ParseResult<Header> parse_header(std::span<const std::uint8_t> data) {
    if (data.size() < 2) return detail::fail("header cut short");
    Header h;
    h.flags = data[0];
    h.sequence = data[1];
    std::span<const std::uint8_t> rest = data.subspan(2);
    if (h.flags & kFlagGlyphIndex) {
        if (rest.size() < 2) return detail::fail("glyph index cut short");
        h.glyph_index = remotefx::le16(rest.data());
        rest = rest.subspan(2);
    }
    // A glyph hit carries no payload; so may any other stream.
    if ((h.flags & kFlagGlyphHit) || rest.empty()) return h;
    if (rest.size() < 12) return detail::fail("composite header cut short");
    // Widened to 64 bits so that the sum of three 32-bit lengths cannot wrap past the check; bytes
    // left over after the layers are accepted.
    const std::uint64_t residual = remotefx::le32(rest.data());
    const std::uint64_t bands = remotefx::le32(rest.data() + 4);
    const std::uint64_t subcodecs = remotefx::le32(rest.data() + 8);
    rest = rest.subspan(12);
    if (residual + bands + subcodecs > rest.size())
        return detail::fail("composite layers longer than the stream");
    h.composite = true;
    h.residual = rest.first(residual);
    h.bands = rest.subspan(residual, bands);
    h.subcodecs = rest.subspan(residual + bands, subcodecs);
    return h;
}

}  // namespace rdp_codec::clearcodec
