/*
 * Cuts ClearCodec byte spans into records and hands each one to a callback. Each walker takes
 * records off the front of its own copy of the span until it is empty, so leftover bytes too few
 * for a record are an error. For codec 2, walk_subcodecs runs parse_rlex before its callback, and
 * parse_rlex walks the segments once with an empty callback, so a returned Rlex has segments
 * already known to be well formed. A callback sees its record before later ones are checked, so
 * acting on a whole stream takes a checking walk first.
 */
#pragma once
// The record walkers of clearcodec/stream.hpp.

#include <algorithm>
#include <bit>

#include "clearcodec/stream.hpp"
#include "remotefx/le_bytes.hpp"

namespace rdp_codec::clearcodec {

namespace detail {

inline runtime::Err<ParseError> fail(const char* what) {
    return runtime::Err{ParseError{what}};
}

// A run length: one byte, 0xFF then two bytes, 0xFFFF then four bytes.
inline bool run_length(std::span<const std::uint8_t>& rest, std::uint32_t& out) {
    if (rest.empty()) return false;
    out = rest[0];
    rest = rest.subspan(1);
    // A value below the marker is the length itself: 05 gives 5. The bytes FF 00 01 give 256, and
    // a length of 255 needs FF FF 00. On failure the marker bytes are already gone from `rest`.
    if (out < 0xFF) return true;
    if (rest.size() < 2) return false;
    out = remotefx::le16(rest.data());
    rest = rest.subspan(2);
    if (out < 0xFFFF) return true;
    if (rest.size() < 4) return false;
    out = remotefx::le32(rest.data());
    rest = rest.subspan(4);
    return true;
}

}  // namespace detail

template <class F>
ParseResult<void> walk_residual(std::span<const std::uint8_t> rest, F&& f) {
    while (!rest.empty()) {
        // Three colour bytes and the first length byte; run_length checks for the longer forms
        // itself.
        if (rest.size() < 4) return detail::fail("residual run cut short");
        const Bgr colour{rest[0], rest[1], rest[2]};
        rest = rest.subspan(3);
        std::uint32_t length = 0;
        if (!detail::run_length(rest, length)) return detail::fail("residual run cut short");
        VC_TRY(f(ResidualRun{colour, length}));
    }
    return {};
}

template <class BandFn, class VBarFn>
ParseResult<void> walk_bands(std::span<const std::uint8_t> rest, BandFn&& band, VBarFn&& vbar) {
    using remotefx::le16;
    while (!rest.empty()) {
        if (rest.size() < 11) return detail::fail("band cut short");
        const Band b{le16(rest.data()), le16(rest.data() + 2), le16(rest.data() + 4),
                     le16(rest.data() + 6), Bgr{rest[8], rest[9], rest[10]}};
        rest = rest.subspan(11);
        // Both ends are inclusive, so equal values mean one column or one row.
        if (b.x_end < b.x_start) return detail::fail("band ends before it starts");
        if (b.y_end < b.y_start) return detail::fail("band ends above its start");
        // With inclusive ends, rows 10 to 61 make 52 and pass, while 10 to 62 make 53 and fail.
        if (std::uint32_t{b.y_end} - b.y_start + 1 > kMaxBandHeight)
            return detail::fail("band taller than a V-bar");
        // The band is announced before its V-bars, so `band` can set up what `vbar` then uses.
        VC_TRY(band(b));
        const std::uint32_t count = std::uint32_t{b.x_end} - b.x_start + 1;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (rest.size() < 2) return detail::fail("V-bar cut short");
            const std::uint16_t h = le16(rest.data());
            rest = rest.subspan(2);
            VBarRef ref{};
            // The top bits choose the kind: 0x8005 is a Hit on index 5, 0x4003 a ShortHit on index
            // 3 with y_on in the next byte. 0x0A02 is a ShortMiss from row 2 up to but excluding
            // row 10, so 8 pixels or 24 bytes follow.
            if (h & 0x8000) {
                ref.kind = VBarRef::Kind::Hit;
                ref.index = h & 0x7FFF;
            } else if (h & 0x4000) {
                ref.kind = VBarRef::Kind::ShortHit;
                ref.index = h & 0x3FFF;
                if (rest.empty()) return detail::fail("V-bar cut short");
                ref.y_on = rest[0];
                rest = rest.subspan(1);
            } else {
                ref.kind = VBarRef::Kind::ShortMiss;
                ref.y_on = static_cast<std::uint8_t>(h & 0xFF);
                const unsigned y_off = (h >> 8) & 0x3F;
                // Keeps the subtraction below from going negative; equal values are allowed and
                // carry no pixels.
                if (y_off < ref.y_on) return detail::fail("short V-bar ends above its start");
                const std::size_t bytes = std::size_t{y_off - ref.y_on} * 3;
                if (rest.size() < bytes) return detail::fail("short V-bar pixels cut short");
                ref.pixels = rest.first(bytes);
                rest = rest.subspan(bytes);
            }
            VC_TRY(vbar(b, i, ref));
        }
    }
    return {};
}

template <class F>
ParseResult<void> walk_subcodecs(std::span<const std::uint8_t> rest, F&& f) {
    using remotefx::le16;
    while (!rest.empty()) {
        if (rest.size() < 13) return detail::fail("subcodec header cut short");
        Subcodec s{le16(rest.data()),
                   le16(rest.data() + 2),
                   le16(rest.data() + 4),
                   le16(rest.data() + 6),
                   rest[12],
                   {}};
        // The data length sits between the rectangle and the codec byte, at offset 8.
        const std::uint32_t bytes = remotefx::le32(rest.data() + 8);
        rest = rest.subspan(13);
        if (bytes > rest.size()) return detail::fail("subcodec data cut short");
        if (s.codec > 2) return detail::fail("unknown subcodec");
        s.data = rest.first(bytes);
        rest = rest.subspan(bytes);
        if (s.codec == 2) VC_TRY(parse_rlex(s.data));
        VC_TRY(f(s));
    }
    return {};
}

inline ParseResult<Rlex> parse_rlex(std::span<const std::uint8_t> data) {
    if (data.empty()) return detail::fail("RLEX palette missing");
    const std::size_t count = data[0];
    // A count of zero would make walk_rlex's `palette_count - 1` wrap around.
    if (count == 0 || count > 127) return detail::fail("RLEX palette count outside 1 to 127");
    if (data.size() - 1 < count * 3) return detail::fail("RLEX palette cut short");
    Rlex r{data.subspan(1, count * 3), count, data.subspan(1 + count * 3)};
    VC_TRY(walk_rlex(r, [](const RlexSegment&) -> ParseResult<void> { return {}; }));
    return r;
}

template <class F>
ParseResult<void> walk_rlex(const Rlex& rlex, F&& f) {
    // The stop index takes as many low bits as the largest palette index
    // needs (at least one); the suite depth the bits above.
    const unsigned bits = std::max(1, static_cast<int>(std::bit_width(rlex.palette_count - 1)));
    std::span<const std::uint8_t> rest = rlex.segments;
    while (!rest.empty()) {
        const std::uint8_t packed = rest[0];
        rest = rest.subspan(1);
        std::uint32_t run = 0;
        if (!detail::run_length(rest, run)) return detail::fail("RLEX segment cut short");
        // With 5 palette entries, `bits` is 3: packed 0x13 gives stop 3 and depth 2, so the
        // segment starts at 1.
        const std::uint32_t stop = packed & ((1u << bits) - 1);
        const std::uint32_t depth = packed >> bits;
        if (depth > stop) return detail::fail("RLEX segment starts after it stops");
        VC_TRY(f(RlexSegment{stop - depth, stop, run}));
    }
    return {};
}

}  // namespace rdp_codec::clearcodec
