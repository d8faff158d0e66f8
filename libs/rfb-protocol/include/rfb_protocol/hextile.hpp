#pragma once
// Hextile (encoding 5) tile rows painted apart from the decoder. The decoder
// measures whole rows of a rectangle's 16x16 tiles (every tile's bytes there
// and valid) before it paints them, and may hand them to its sink instead,
// which paints them later, on a thread of its own, with a `Painter`. Pure:
// bytes in, pixels out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "rfb_protocol/error.hpp"
#include "rfb_protocol/types.hpp"
#include "runtime/result.hpp"

namespace rfb_protocol::decoder::detail {
class PixelConverter;
}

namespace rfb_protocol::hextile {

template <class T>
using Result = runtime::Result<T, ProtocolError>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kTileSize = 16;
// The decoder paints a row of tiles in strips of at most this many tiles,
// one strip of damage each.
inline constexpr std::size_t kStripTiles = 128;

// The colours (BGRA words) a tile that names none inherits from the tile
// before it; a rectangle's first tile inherits opaque black.
struct Colours {
    std::uint32_t background = 0xFF000000u;
    std::uint32_t foreground = 0xFF000000u;
    bool operator==(const Colours&) const = default;
};

// Whole tile rows of one rectangle: `area` spans the rectangle's width, from
// the top of a tile row to the bottom of the last row it holds.
struct TileRows {
    types::Rect area;
    Colours start;
};

// Where painted pixels go: `area`'s first pixel at `data`, B, G, R, A, rows
// `stride` bytes apart, `length` bytes in all.
struct Target {
    std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    std::size_t length = 0;
};

// Paints the tile rows a decoder measured. Reusable: holds the pixel
// format's conversion tables.
class Painter {
  public:
    explicit Painter(const types::WirePixelFormat& format);
    ~Painter();
    Painter(Painter&&) noexcept;
    Painter& operator=(Painter&&) noexcept;

    const types::WirePixelFormat& format() const { return format_; }

    // Paints the tiles of `rows` from `bytes`, exactly their tiles' bytes,
    // into `target`, and answers the colours after the last tile. The
    // decoder checked them; here a tile that is not what it measured still
    // paints nothing outside its own pixels: a subencoding above 31 is
    // Malformed "Hextile", bytes that end inside a tile or go on after the
    // last are Malformed "Hextile tile rows" (both before the tile is
    // painted), and a subrectangle that passes its tile's edge is Malformed
    // "Hextile subrectangle", with the tile painted up to it. A target that
    // cannot hold the area is SinkRejected "Hextile target", before
    // anything is painted.
    Result<Colours> paint(ByteSpan bytes, const TileRows& rows, Target target) const;

  private:
    types::WirePixelFormat format_;
    std::unique_ptr<decoder::detail::PixelConverter> pixel_;
};

}  // namespace rfb_protocol::hextile
