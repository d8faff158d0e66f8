#pragma once
// Reading a ClearCodec bitmap stream: the header (glyph flags, sequence
// number, glyph index), the composite payload's three layers and the
// records inside them (residual colour runs, bands with their V-bar
// references, subcodec records, RLEX palettes and segments). The layers
// are walked with a callback per record, first to check the whole stream
// and then to paint it, so nothing is allocated for them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "runtime/result.hpp"

namespace rdp_codec::clearcodec {

inline constexpr std::uint8_t kFlagGlyphIndex = 0x01;
inline constexpr std::uint8_t kFlagGlyphHit = 0x02;
inline constexpr std::uint8_t kFlagCacheReset = 0x04;

// Rows a band may have: a V-bar is at most this tall.
inline constexpr std::uint32_t kMaxBandHeight = 52;

struct ParseError {
    const char* what;
};
template <class T>
using ParseResult = runtime::Result<T, ParseError>;

struct Header {
    std::uint8_t flags = 0;
    std::uint8_t sequence = 0;
    std::optional<std::uint16_t> glyph_index;
    bool composite = false;
    std::span<const std::uint8_t> residual, bands, subcodecs;
};
ParseResult<Header> parse_header(std::span<const std::uint8_t> data);

struct Bgr {
    std::uint8_t b, g, r;
};

struct ResidualRun {
    Bgr colour;
    std::uint32_t length;
};

struct Band {
    std::uint16_t x_start, x_end, y_start, y_end;
    Bgr background;
};

struct VBarRef {
    enum class Kind : std::uint8_t { Hit, ShortHit, ShortMiss };
    Kind kind;
    std::uint16_t index = 0;               // Hit, ShortHit
    std::uint8_t y_on = 0;                 // ShortHit, ShortMiss
    std::span<const std::uint8_t> pixels;  // ShortMiss: BGR triples
};

struct Subcodec {
    std::uint16_t x_start, y_start, width, height;
    std::uint8_t codec;
    std::span<const std::uint8_t> data;
};

struct RlexSegment {
    std::uint32_t start, stop, run;
};

// Walkers: `f` returns a ParseResult<void> too (the paint pass reports its
// own errors through it); the first failure ends the walk.
template <class F>
ParseResult<void> walk_residual(std::span<const std::uint8_t> data, F&& f);
template <class BandFn, class VBarFn>
ParseResult<void> walk_bands(std::span<const std::uint8_t> data, BandFn&& band, VBarFn&& vbar);
template <class F>
ParseResult<void> walk_subcodecs(std::span<const std::uint8_t> data, F&& f);

// An RLEX subcodec's palette and segments.
struct Rlex {
    std::span<const std::uint8_t> palette;  // BGR triples
    std::size_t palette_count = 0;
    std::span<const std::uint8_t> segments;
};
ParseResult<Rlex> parse_rlex(std::span<const std::uint8_t> data);
template <class F>
ParseResult<void> walk_rlex(const Rlex& rlex, F&& f);

}  // namespace rdp_codec::clearcodec

#include "clearcodec/stream_walk.hpp"
