#pragma once
// RemoteFX bitmaps of the Graphics Pipeline: an encode message of header
// blocks and frames, each frame a region of rectangles and a tile set of
// 64 x 64 tiles. `RemoteFx` checks the block order, places every tile
// relative to the command's destination rectangle, clips it against the
// region's rectangles and the surface, decodes each tile that shows at
// least one piece (once, however many rectangles cut it) and hands every
// visible piece to a sink as opaque BGRA rows.
//
// One decoder serves a Graphics Pipeline; it keeps only its buffers
// between calls, allocated at construction, and allocates nothing while
// decoding except when its buffers grow to a larger frame or piece. Given
// workers, it decodes the tiles of a frame side by side, each lane with
// its own buffers, and hands out the same pieces in the same order as on
// its own.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "rdp_codecs/lent_pixels.hpp"
#include "rdp_codecs/surface_rect.hpp"
#include "rdp_codecs/tiles/workers.hpp"
#include "runtime/result.hpp"

namespace rdp_codec::simd {
struct Kernels;
}

namespace rdp_codec::remotefx {

struct Tile;

// Where decoded pieces go: the rectangle on the surface, the BGRA bytes of
// its top row first and the bytes from one row to the next. A non-owning
// reference to a callable, valid for the call it is passed to. A callable
// that also has `lend(rect)` (giving `LentPixels`) and `commit()` lends
// storage for each piece: the decoder writes the piece's rows there and
// commits it, and passes its own bytes only when nothing was lent.
class PieceSink {
  public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, PieceSink>>>
    PieceSink(F&& f)  // NOLINT: implicit on purpose, lambdas are passed directly
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, const SurfaceRect& r, std::span<const std::uint8_t> px,
                   std::size_t stride) {
              (*static_cast<std::remove_reference_t<F>*>(o))(r, px, stride);
          }) {
        using T = std::remove_reference_t<F>;
        if constexpr (requires(T & t, const SurfaceRect& r) {
                          { t.lend(r) } -> std::same_as<LentPixels>;
                          t.commit();
                      }) {
            lend_ = [](void* o, const SurfaceRect& r) { return static_cast<T*>(o)->lend(r); };
            commit_ = [](void* o) { static_cast<T*>(o)->commit(); };
        }
    }

    void operator()(const SurfaceRect& rect, std::span<const std::uint8_t> pixels,
                    std::size_t stride) const {
        call_(object_, rect, pixels, stride);
    }
    // Storage for the piece at `rect`, when the sink lends it; the decoder
    // fills it and calls `commit`.
    LentPixels lend(const SurfaceRect& rect) const {
        return lend_ ? lend_(object_, rect) : LentPixels{};
    }
    void commit() const {
        if (commit_) commit_(object_);
    }
    // Copies the piece at `rect`, whose rows lie in `rows` (`stride` bytes
    // apart), into storage the sink lends and commits it; false when the
    // sink lends none, and the caller passes the bytes instead.
    bool write_lent(const SurfaceRect& rect, const std::uint8_t* rows, std::size_t stride) const {
        if (!lend_) return false;
        const std::uint32_t w = rect.width(), h = rect.height();
        const LentPixels lent = lend_(object_, rect);
        if (!lent.fits(w, h)) return false;
        for (std::uint32_t row = 0; row < h; ++row) {
            std::memcpy(lent.pixels.data() + row * lent.stride, rows + row * stride,
                        std::size_t{w} * 4);
        }
        commit_(object_);
        return true;
    }

  private:
    void* object_;
    void (*call_)(void*, const SurfaceRect&, std::span<const std::uint8_t>, std::size_t);
    LentPixels (*lend_)(void*, const SurfaceRect&) = nullptr;
    void (*commit_)(void*) = nullptr;
};

struct RemoteFxError {
    enum class Kind : std::uint8_t { Block, Tile, Colour, Stream };
    Kind kind = Kind::Stream;
    const char* detail = "";  // a fixed text

    // "RemoteFX block: {}", "RemoteFX tile: {}",
    // "RemoteFX colour conversion: {}" or "RemoteFX stream: {}".
    std::string text() const;
    bool operator==(const RemoteFxError& other) const;
};

class RemoteFx {
  public:
    RemoteFx();
    // With a given kernel table, so that tests can hold the tables to each
    // other.
    explicit RemoteFx(const simd::Kernels& kernels);
    ~RemoteFx();
    RemoteFx(const RemoteFx&) = delete;
    RemoteFx& operator=(const RemoteFx&) = delete;

    // Decodes one command's bitmap data onto a surface of the given size;
    // `destination` is the command's rectangle (right and bottom
    // exclusive). Returns the number of pieces passed to `sink`.
    runtime::Result<std::size_t, RemoteFxError> decode(std::span<const std::uint8_t> data,
                                                       SurfaceRect destination,
                                                       std::uint16_t surface_width,
                                                       std::uint16_t surface_height,
                                                       PieceSink sink);

    // Where tiles are decoded: the caller's workers (kept alive by the
    // caller while the decoder uses them), or null for this thread alone.
    void set_workers(tiles::TileWorkers* workers);

  private:
    struct Frame;
    // One lane's buffers for one tile: Y, Cb, Cr and the DWT's work area.
    struct Lane {
        Lane();
        std::unique_ptr<std::int16_t[]> y, cb, cr, work;
    };
    struct Planned;
    struct Piece {
        std::uint32_t x0, y0, x1, y1;
    };
    runtime::Result<std::size_t, RemoteFxError> draw(const Frame& frame, PieceSink sink);
    void decode_tile(const Frame& frame, const Tile& tile, Lane& lane, std::uint8_t* bgra) const;
    std::size_t emit(const Planned& tile, const std::uint8_t* bgra, PieceSink sink);

    const simd::Kernels& kernels_;
    tiles::TileWorkers* workers_ = nullptr;
    tiles::InlineWorkers inline_;
    std::vector<Lane> lanes_;
    // Decoded tiles of one batch, 64 x 64 BGRA each (rows of 256 bytes).
    std::unique_ptr<std::uint8_t[]> batch_;
    std::size_t batch_tiles_ = 0;
    std::vector<Planned> planned_;
    std::vector<Piece> pieces_;
    std::vector<std::uint8_t> piece_;
};

}  // namespace rdp_codec::remotefx
