#pragma once
// ClearCodec bitmaps of the Graphics Pipeline: one BGRA picture of the
// command's rectangle built from a residual layer (colour runs), a bands
// layer (columns of pixels, "V-bars", most of them from caches) and a
// subcodec layer (uncompressed, NSCodec and RLEX rectangles), or a copy of
// a cached glyph. The decoder keeps the V-bar, short V-bar and glyph
// caches for the life of the Graphics Pipeline.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace rdp_codec::clearcodec {

inline constexpr std::size_t kVBarEntries = 32768;
inline constexpr std::size_t kShortVBarEntries = 16384;
inline constexpr std::size_t kGlyphEntries = 4000;
// Widest and tallest rectangle decoded.
inline constexpr std::uint32_t kMaxSide = 8192;
// Largest glyph kept, in pixels.
inline constexpr std::uint32_t kMaxGlyphPixels = 1024;

struct ClearCodecError {
    const char* detail = "";  // a fixed text
    // "ClearCodec stream: {}"
    std::string text() const;
    bool operator==(const ClearCodecError& other) const;
};

struct ShortVBar {
    std::vector<std::uint8_t> pixels;  // BGR triples
    bool used = false;
};

class ClearCodec {
  public:
    ClearCodec();

    // Decodes a width x height rectangle; on success `out` holds its
    // pixels as BGRA rows of width x 4 bytes.
    runtime::Result<void, ClearCodecError> decode(std::span<const std::uint8_t> data,
                                                  std::uint16_t width, std::uint16_t height,
                                                  std::vector<std::uint8_t>& out);

    // For tests.
    std::size_t vbar_cursor() const { return vbar_cursor_; }
    std::size_t short_vbar_cursor() const { return short_cursor_; }
    const std::vector<std::uint8_t>& vbar(std::size_t i) const { return vbars_[i]; }
    const std::vector<std::uint8_t>& glyph(std::size_t i) const { return glyphs_[i].pixels; }

  private:
    struct Painter;

    std::vector<std::vector<std::uint8_t>> vbars_;
    std::vector<ShortVBar> short_vbars_;
    // A glyph keeps its shape: a hit of the same area in another shape
    // would scramble the picture.
    struct Glyph {
        std::vector<std::uint8_t> pixels;  // BGRA
        std::uint16_t width = 0, height = 0;
    };
    std::vector<Glyph> glyphs_;
    // One row of each NSCodec plane (luma, orange, green, alpha): planes
    // are read a row at a time.
    std::array<std::vector<std::uint8_t>, 4> rows_;
    std::vector<std::uint8_t> vbar_scratch_;
    std::size_t vbar_cursor_ = 0;
    std::size_t short_cursor_ = 0;
};

// Decodes one NSCodec plane (run-length coded unless its byte count is its
// raw size) into `plane`, which ends up holding `raw_size` bytes.
runtime::Result<void, ClearCodecError> nsc_plane(std::span<const std::uint8_t> bytes,
                                                 std::size_t raw_size,
                                                 std::vector<std::uint8_t>& plane);

}  // namespace rdp_codec::clearcodec
