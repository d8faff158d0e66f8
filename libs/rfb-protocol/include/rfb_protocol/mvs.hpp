#pragma once
// MultiVariant (encoding 1011): Apple's tile codec for screen content.
//
// A rectangle carries one payload: an intra update (8x8 cells coded as
// white, copies, black-and-white, two-colour or solid, a coarse DCT or a
// cached coefficient block), an inter update (per cell: unchanged, a repeat
// of an intra copy, a cache reference or a refinement of the coarse DCT of
// the last intra update) or a quantisation update.
//
// `MvsDecoder` keeps what outlives a rectangle (tile records, coefficient
// cache, quantisers, update counter); `MvsTileState` is the position inside
// one rectangle and is complete between two cells, so decoding can stop
// after any cell and resume later. The server-message decoder frames the
// payload and drives it:
//
//     VC_TRY(mvs.prepare_payload(n));   // then append_payload(...) until n bytes
//     VC_TRY_ASSIGN(auto st, mvs.begin(rect, fb_width, fb_height));
//     for (;;) { VC_TRY_ASSIGN(auto op, mvs.step(st, scratch)); ... }
//
// Nothing here does I/O, allocates per cell or starts threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rfb_protocol/error.hpp"
#include "runtime/result.hpp"

namespace rfb_protocol::mvs {

template <class T>
using MvsResult = runtime::Result<T, ProtocolError>;

// Bytes of the tile scratch: 8 rows of 8 BGRA pixels, 32 bytes a row.
inline constexpr std::size_t kTileScratchBytes = 256;
inline constexpr std::size_t kTileScratchStride = 32;
using TileScratch = std::span<std::uint8_t, kTileScratchBytes>;

// Entries of the coefficient cache (0 .. 64999).
inline constexpr std::uint32_t kCacheEntries = 65000;
// Most 8x8 cells a framebuffer may have.
inline constexpr std::uint64_t kMaxTileRecords = 1'000'000;

// A rectangle of the framebuffer in pixels.
struct MvsRect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const MvsRect&) const = default;
};

// JPEG zig-zag order: natural (row-major) index of zig-zag position k.
extern const std::array<std::uint8_t, 64> kZigZag;
// Default quantisation tables (table bytes, natural order).
extern const std::array<std::uint8_t, 64> kDefaultLumaTable;
extern const std::array<std::uint8_t, 64> kDefaultChromaTable;

// MSB-first reader over a payload stream. A read that would pass the end of
// the payload, and the malformed codes found by the cell decoders, latch an
// error; from then on every read answers 0 and consumes nothing, so decoding
// loops run out quickly and the first failure is the one reported.
class BitReader {
  public:
    BitReader() = default;
    BitReader(std::span<const std::uint8_t> data, std::uint64_t bit_position)
        : data_(data), total_(static_cast<std::uint64_t>(data.size()) * 8), pos_(bit_position) {}

    // Points the reader at the same payload again (the payload buffer may
    // have moved between two steps); the position is kept.
    void attach(std::span<const std::uint8_t> data) {
        data_ = data;
        total_ = static_cast<std::uint64_t>(data.size()) * 8;
        valid_ = 0;
    }

    // The next `count` bits (0 .. 32), most significant first.
    std::uint32_t get(unsigned count) {
        if (count == 0 || error_ != nullptr) return 0;
        if (pos_ > total_ || total_ - pos_ < count) [[unlikely]] {
            fail("MultiVariant bitstream");
            return 0;
        }
        if (valid_ < count) refill();
        const auto v = static_cast<std::uint32_t>(window_ >> (64 - count));
        window_ <<= count;
        valid_ -= count;
        pos_ += count;
        return v;
    }
    bool bit() { return get(1) != 0; }

    // The next 16 or 32 bits without consuming them, zero past the
    // payload's end.
    std::uint32_t peek16() {
        if (error_ != nullptr) return 0;
        if (valid_ < 16) refill();
        return static_cast<std::uint32_t>(window_ >> 48);
    }
    std::uint32_t peek32() {
        if (error_ != nullptr) return 0;
        if (valid_ < 32) refill();
        return static_cast<std::uint32_t>(window_ >> 32);
    }

    // Loads the window from the 8 bytes at the current byte (zero-padded at
    // the payload's end) and drops the bits already read from that byte.
    void refill();

    // Latches a malformed-stream failure (the first one wins).
    void fail(const char* what) {
        if (error_ == nullptr) error_ = what;
        valid_ = 0;
    }
    bool failed() const { return error_ != nullptr; }
    const char* error() const { return error_; }
    MvsResult<void> status() const {
        if (error_ != nullptr) return runtime::Err{ProtocolError::malformed(error_)};
        return {};
    }

    std::uint64_t position() const { return pos_; }
    std::uint64_t bits_left() const { return pos_ < total_ ? total_ - pos_ : 0; }

  private:
    std::span<const std::uint8_t> data_{};
    std::uint64_t total_ = 0;
    std::uint64_t pos_ = 0;
    std::uint64_t window_ = 0;
    unsigned valid_ = 0;
    const char* error_ = nullptr;
};

// Three 8x8 planes of signed 16-bit values, natural orientation (row r,
// column c at index 8r + c). As coefficients, rows are vertical
// frequencies; as the pixel block, samples are the level x 64 before the
// level shift.
struct MvsBlock {
    alignas(16) std::array<std::int16_t, 64> y{};
    alignas(16) std::array<std::int16_t, 64> cb{};
    alignas(16) std::array<std::int16_t, 64> cr{};
    bool operator==(const MvsBlock&) const = default;
};
using MvsCoefficients = MvsBlock;
using MvsPixelBlock = MvsBlock;

// Quantiser of one plane: table byte x 16, natural order.
using MvsQuantiser = std::array<std::int16_t, 64>;

// What the decoder remembers of one 8x8 framebuffer cell.
struct MvsTileRecord {
    std::uint32_t copy_source = 0;     // record the intra copy came from
    std::uint32_t update_counter = 0;  // intra update that last wrote the cell
    std::uint16_t copy_x = 0, copy_y = 0;
    std::uint8_t copy_tag = 0;  // 1: last written by an intra copy
    std::uint8_t has_coefficients = 0;
    std::uint8_t threshold = 0;  // AC threshold T of the coarse coefficients
    std::int8_t coarse_cb_dc = 0;
    std::int8_t coarse_cr_dc = 0;
    std::array<std::int8_t, 64> coarse_luma{};  // zig-zag order, low 8 bits
    bool operator==(const MvsTileRecord&) const = default;
};

// One entry of the coefficient cache: low 8 bits of the 64 luma
// coefficients (zig-zag order), of Cb zig-zag positions 0..19 and of Cr 0..14.
struct MvsCacheEntry {
    std::uint8_t present = 0;
    std::array<std::int8_t, 64> luma{};
    std::array<std::int8_t, 20> cb{};
    std::array<std::int8_t, 15> cr{};
};

// Decoder state of one rectangle in the tile phase.
struct MvsTileState {
    enum class Mode : std::uint8_t {
        IntraNoDct,  // intra update, no DCT cell so far
        IntraDct,    // intra update; `last_dct_record` is its last DCT cell
        Inter,
        Finished,  // quantisation update: nothing to draw
    };
    Mode mode = Mode::Finished;
    MvsRect rect{};
    BitReader run_reader;                  // intra: run headers
    BitReader data_reader;                 // intra: cell data; inter: the single stream
    std::uint32_t cells_left = 0;          // intra: cells left in the current run
    std::uint8_t run_kind = 0;             // intra: the run's cell kind (0..7)
    std::uint16_t cell_x = 0, cell_y = 0;  // current cell within the rectangle
    std::uint16_t prev_x = 0, prev_y = 0;  // intra: previous cell
    bool finished = false;                 // every cell visited: the end marker comes next
    bool ended = false;                    // end answered
    std::uint8_t t1 = 0, t2 = 0;           // intra: AC thresholds
    std::uint8_t q1 = 0, q2 = 0;           // inter: Cr and Cb AC counts
    std::uint32_t last_dct_record = 0;
    // Intra colour slots, bytes in B, G, R, A order.
    std::array<std::uint8_t, 4> c0{}, c1{}, c2{};
    // Intra: coefficient block carrying DC prediction and repeat source.
    MvsCoefficients coefficients{};
};

// Result of one `MvsDecoder::step`.
struct MvsTileOp {
    enum class Kind : std::uint8_t {
        Write,      // the tile scratch holds the cell (stride 32)
        Copy,       // copy `rect` from (src_x, src_y) of the framebuffer
        Render,     // the decoder's pixel block holds the cell: call render()
        Unchanged,  // nothing to draw
        End,        // the rectangle is complete
    };
    Kind kind = Kind::End;
    MvsRect rect{};  // the cell rectangle (clipped to the rectangle)
    std::uint16_t src_x = 0, src_y = 0;
    bool operator==(const MvsTileOp&) const = default;
};

namespace detail {
struct FreeDeleter {
    void operator()(void* p) const;
};
}  // namespace detail

class MvsDecoder {
  public:
    MvsDecoder();
    MvsDecoder(const MvsDecoder& other);
    MvsDecoder& operator=(const MvsDecoder& other);
    MvsDecoder(MvsDecoder&&) noexcept = default;
    MvsDecoder& operator=(MvsDecoder&&) noexcept = default;
    ~MvsDecoder() = default;

    // Empties the payload buffer and makes room for `length` bytes.
    MvsResult<void> prepare_payload(std::uint64_t length);
    // Appends payload bytes; bytes beyond the prepared length are dropped.
    void append_payload(std::span<const std::uint8_t> bytes);
    std::span<const std::uint8_t> payload() const { return payload_; }

    // Parses the payload header (after rebuilding the tile records when the
    // framebuffer size changed) and answers the rectangle's initial state.
    MvsResult<MvsTileState> begin(MvsRect rect, std::uint32_t fb_width, std::uint32_t fb_height);

    // Decodes the next cell of the rectangle.
    MvsResult<MvsTileOp> step(MvsTileState& state, TileScratch tile_scratch);

    // Dequantises and inverse-transforms `block` into the pixel block.
    void transform(const MvsCoefficients& block);
    // Converts the pixel block into up to 8 BGRA rows of 32 bytes, `stride`
    // bytes apart, stopping when fewer than 32 bytes remain.
    void render(std::span<std::uint8_t> rows, std::size_t stride) const;
    void render(std::uint8_t* rows, std::size_t length, std::size_t stride) const {
        render(std::span<std::uint8_t>(rows, length), stride);
    }

    // Coefficient cache.
    MvsResult<void> ensure_cache();
    std::uint64_t store_cache(const MvsCoefficients& block);
    bool render_cache(std::uint64_t entry);

    // Inspection (tests, diagnostics).
    const MvsQuantiser& luma_quantiser() const { return luma_q_; }
    const MvsQuantiser& chroma_quantiser() const { return chroma_q_; }
    const MvsPixelBlock& pixel_block() const { return pixels_; }
    std::span<const MvsTileRecord> records() const { return records_; }
    std::uint32_t cells_per_row() const { return cells_per_row_; }
    std::uint32_t update_counter() const { return update_counter_; }
    std::uint64_t last_stored() const { return last_stored_; }
    std::uint64_t last_rendered() const { return last_rendered_; }
    bool has_cache() const { return cache_ != nullptr; }
    const MvsCacheEntry* cache_entry(std::uint64_t n) const {
        return cache_ != nullptr && n < kCacheEntries ? &cache_[n] : nullptr;
    }

  private:
    MvsResult<void> resize_records(std::uint32_t fb_width, std::uint32_t fb_height);
    MvsResult<MvsTileOp> step_intra(MvsTileState& st, TileScratch scratch, MvsRect cell,
                                    std::uint32_t index);
    MvsResult<MvsTileOp> step_inter(MvsTileState& st, MvsRect cell, std::uint32_t index);
    MvsResult<MvsTileOp> render_cache_op(MvsRect cell, std::uint64_t entry);

    std::vector<std::uint8_t> payload_;
    std::uint64_t payload_length_ = 0;
    std::vector<MvsTileRecord> records_;
    std::uint32_t cells_per_row_ = 0;
    std::uint32_t fb_width_ = 0, fb_height_ = 0;
    // Zeroed pages from calloc: entries cost memory only once used.
    std::unique_ptr<MvsCacheEntry[], detail::FreeDeleter> cache_;
    std::uint64_t last_stored_ = 0, last_rendered_ = 0;
    MvsQuantiser luma_q_{}, chroma_q_{};
    MvsPixelBlock pixels_{};
    std::uint32_t update_counter_ = 0;
};

// --- Cell decoders (read from the cell-data stream) ---

// Black-and-white cell into the tile scratch.
void decode_bw_tile(BitReader& reader, TileScratch scratch);
// Colour cell (two-colour or solid) into the tile scratch, with the
// rectangle's colour slots.
void decode_color_tile(BitReader& reader, std::array<std::uint8_t, 4>& c0,
                       std::array<std::uint8_t, 4>& c1, std::array<std::uint8_t, 4>& c2,
                       TileScratch scratch);
// 8-bit Y, 6-bit U and V; answers B, G, R, 255.
std::array<std::uint8_t, 4> read_ycc(BitReader& reader);

// --- Coefficient coding ---

// Bits of coarse scaling of zig-zag position k under AC threshold T.
constexpr unsigned shift_for(unsigned k, unsigned threshold) {
    if (threshold < 15) return k < threshold ? 3 : 4;
    return k < threshold ? 1 : 3;
}

// Signed value code (unary class, mantissa, sign).
std::int32_t expand_dc(BitReader& reader);
// Zero run after the code 0 01 1 at position k: the new position, or 64 or
// more when the run reaches past the block.
unsigned skip_zeroes(BitReader& reader, unsigned k);
// Chroma DC refinement from the coarse DC byte.
std::int16_t partial_chroma_dc(BitReader& reader, std::int8_t coarse);
// JPEG baseline AC decoding (luminance AC table) of up to `count` positions
// into a natural-order chroma plane.
void decode_huffman_ac(BitReader& reader, unsigned count, std::array<std::int16_t, 64>& plane);

// Intra DCT cell: updates `block` (DC prediction in, new block out) and,
// when a block is coded, the cell's record.
MvsResult<void> decode_normal_dct(BitReader& reader, std::uint8_t t1, std::uint8_t t2,
                                  MvsCoefficients& block, const MvsTileRecord* previous,
                                  MvsTileRecord& record);
// Inter refinement of a cell holding coarse coefficients.
MvsResult<MvsCoefficients> decode_partial_dct(BitReader& reader, std::uint8_t q1, std::uint8_t q2,
                                              const MvsTileRecord& record);

// --- Transform ---

// Dequantises one plane (wrapping 16-bit products) and applies the 8x8
// fixed-point inverse DCT; samples are 64 x the level before the shift.
void idct(const std::array<std::int16_t, 64>& coefficients, const MvsQuantiser& quantiser,
          std::array<std::int16_t, 64>& samples);

// Converts a pixel block into up to 8 BGRA rows of 32 bytes, `stride` bytes
// apart, stopping when fewer than 32 bytes remain; nothing when the stride
// is below 32 (`MvsDecoder::render` on the decoder's pixel block).
void render_pixels(const MvsPixelBlock& block, std::span<std::uint8_t> rows, std::size_t stride);

}  // namespace rfb_protocol::mvs
