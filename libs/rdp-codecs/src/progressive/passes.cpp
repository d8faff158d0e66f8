// Tile passes of the progressive codec: the quantization lookup, the first
// pass (RLGR1, DC differences, signs, scaling), the upgrade pass (SRL and
// raw bits refining the coefficients) and the rebuilding of a tile's
// picture.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "progressive/layout.hpp"
#include "rdp_codecs/progressive/progressive.hpp"
#include "rdp_codecs/simd/kernels.hpp"
#include "rdp_codecs/wavelet/wavelet.hpp"
#include "remotefx/bits.hpp"
#include "remotefx/rlgr.hpp"

namespace rdp_codec::progressive {

namespace {

constexpr std::size_t kValues = simd::kTileValues;
constexpr std::uint8_t kMinQuant = 6;
constexpr std::uint8_t kSimpleQuality = 0xFF;

inline std::uint8_t code(TileError e) {
    return static_cast<std::uint8_t>(e);
}

inline std::int16_t sat(std::int64_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}
// v << shift, saturated; shifts past 40 cannot change a saturated result.
inline std::int16_t scaled(std::int64_t v, unsigned shift) {
    // At the cap any nonzero value is already far outside 16 bits, while the product of a 16-bit
    // value still fits in 64. For example 3 shifted by 4 gives 48, and 1 shifted by 15 gives
    // 32768, held at 32767.
    return sat(v * (std::int64_t{1} << std::min(shift, 40u)));
}

// The shift of a band: quant + BitPos (at most 255) less one, or 0.
inline unsigned band_shift(unsigned quant, unsigned bit_pos) {
    // For example quant 6 with BitPos 3 gives a shift of 8.
    const unsigned s = std::min(quant + bit_pos, 255u);
    return s == 0 ? 0 : s - 1;
}

}  // namespace

// One value stream of an upgrade pass: runs of zeros with an adaptive
// length code, each run followed by one value of sign and magnitude.
class Srl {
  public:
    explicit Srl(std::span<const std::uint8_t> data) : bits_(data) {}

    // Returns one coefficient per call and keeps its place in the run between calls. From the
    // start state k is 1, so the bits 0, 1, 1 make a run of 2 + 1 = 3: this call and the next two
    // return 0, and the fourth reads the value. A run of length 0 goes straight to its value in
    // the same call.
    std::int32_t read(unsigned num_bits) {
        if (ended_) return 0;
        if (pending_ > 0) {
            --pending_;
            return 0;
        }
        if (!value_next_) {
            std::uint64_t run = 0;
            for (;;) {
                if (bits_.exhausted()) {
                    // From here on each call returns 0, so the coefficients still to come stay as
                    // they are.
                    ended_ = true;  // the data ended inside a run
                    return 0;
                }
                const unsigned k = static_cast<unsigned>(kp_ / 8);
                if (!bits_.bit()) {
                    run += std::uint64_t{1} << k;
                    // Each full chunk lengthens the next ones and each run's end shortens them;
                    // the bounds 0 and 80 keep k between 0 and 10.
                    kp_ = std::min(kp_ + 4, 80);
                } else {
                    run += bits_.read(k);
                    kp_ = std::max(kp_ - 6, 0);
                    break;
                }
            }
            if (run > 0) {
                // This call already returns the first zero of the run, so one less is pending.
                pending_ = run - 1;
                value_next_ = true;
                return 0;
            }
        }
        value_next_ = false;
        const bool negative = bits_.bit();
        std::int32_t magnitude = 1;
        if (num_bits > 1) {
            // The magnitude is a count of zero bits ended by a one, except that the largest count
            // has no ending bit. With 3 bits the limit is 6, so the bits 0, 0, 1 give 3, and six
            // zeros give 7 with nothing more read. With 1 bit the magnitude is 1 and only the sign
            // is read.
            const std::uint32_t most = (std::uint32_t{1} << std::min(num_bits, 16u)) - 2;
            std::uint32_t zeros = 0;
            while (zeros < most && !bits_.bit()) ++zeros;
            magnitude += static_cast<std::int32_t>(zeros);
        }
        return negative ? -magnitude : magnitude;
    }

  private:
    remotefx::BitReader bits_;
    std::uint64_t pending_ = 0;
    int kp_ = 8;
    bool value_next_ = false;
    bool ended_ = false;
};

// Both arrays hold the three components one after another, kValues each, and start at zero.
Tile::Tile()
    : coefficients(new std::int16_t[3 * kValues]()), signs(new std::int8_t[3 * kValues]()) {}

// coefficients_ serves first_pass for decoding a difference and rebuild for the transform, so one
// Scratch must not serve two threads at once.
Scratch::Scratch(const simd::Kernels& kernels)
    : kernels_(kernels),
      coefficients_(new std::int16_t[3 * kValues]()),
      work_(new std::int16_t[kValues]()) {}

// Gives another lane its own copy of the region's tables; assign can reuse the storage kept from
// earlier regions.
void Scratch::copy_tables(const Scratch& from) {
    rects.assign(from.rects.begin(), from.rects.end());
    quant.assign(from.quant.begin(), from.quant.end());
    progressive_quant.assign(from.progressive_quant.begin(), from.progressive_quant.end());
    reduce_extrapolate = from.reduce_extrapolate;
}

// Resolves a pass's table indices into values and checks them. On an error `out` may be partly
// filled and must not be used.
std::uint8_t Scratch::tables(const std::array<std::uint8_t, 3>& quant_idx, std::uint8_t quality,
                             Lookup& out) const {
    for (std::size_t c = 0; c < 3; ++c) {
        if (quant_idx[c] >= quant.size()) return code(TileError::QuantIndex);
        const BandValues& entry = quant[quant_idx[c]];
        if (std::any_of(entry.begin(), entry.end(), [](std::uint8_t v) { return v < kMinQuant; }))
            return code(TileError::QuantTooSmall);
        out.quant[c] = entry;
    }
    // This quality names no table entry: all bits come in one pass, so each BitPos is 0.
    if (quality == kSimpleQuality) {
        out.bit_pos.fill(0);
    } else {
        if (quality >= progressive_quant.size()) return code(TileError::Quality);
        out.bit_pos = progressive_quant[quality];
    }
    return kPassOk;
}

// Decodes a tile's first pass, or a difference on top of an existing tile. The tables are checked
// before a slot is filled, so a refused pass creates no tile.
std::uint8_t Scratch::first_pass(Surface& surface, const FirstPass& pass) {
    if (pass.x_idx >= surface.grid_width || pass.y_idx >= surface.grid_height)
        return code(TileError::OutsideGrid);
    Lookup lookup;
    if (const std::uint8_t r = tables(pass.quant_idx, pass.quality, lookup); r != kPassOk) return r;
    std::unique_ptr<Tile>& slot =
        surface.slots[std::size_t{pass.y_idx} * surface.grid_width + pass.x_idx];
    if (pass.difference) {
        if (!slot) return code(TileError::DifferenceWithoutTile);
        // Coefficients of the two layouts lie at different offsets, so adding them would mix
        // bands.
        if (slot->reduce_extrapolate != reduce_extrapolate) return code(TileError::LayoutDiffers);
    } else if (!slot) {
        slot = std::make_unique<Tile>();
    }
    Tile& tile = *slot;
    const Layout& layout = band_layout(reduce_extrapolate);
    // A difference is decoded apart and added; a new pass replaces the
    // tile's coefficients in place.
    std::int16_t* target = pass.difference ? coefficients_.get() : tile.coefficients.get();
    for (std::size_t c = 0; c < 3; ++c) {
        std::int16_t* values = target + c * kValues;
        // The buffer may still hold an earlier tile or difference.
        std::fill_n(values, kValues, std::int16_t{0});
        remotefx::rlgr_decode(remotefx::Rlgr::Rlgr1, pass.data[c], {values, kValues});
        // LL3 is the last band, and its values after the first are stored as differences. 5, 2, -1
        // becomes 5, 7, 6. The sum has to come before the signs and the scaling, which work on the
        // real values.
        const BandLayout ll3 = layout[kBands - 1];
        for (std::size_t i = ll3.offset + 1u; i < std::size_t{ll3.offset} + ll3.count; ++i)
            values[i] = static_cast<std::int16_t>(values[i] + values[i - 1]);
        // Taken before scaling; upgrade later uses them to choose between the raw and the SRL
        // stream.
        kernels_.signs(values, tile.signs.get() + c * kValues, kValues);
        for (std::size_t b = 0; b < kBands; ++b) {
            const unsigned shift = band_shift(lookup.quant[c][b], lookup.bit_pos[c * kBands + b]);
            if (shift >= 1) kernels_.shift_left(values + layout[b].offset, layout[b].count, shift);
        }
    }
    if (pass.difference) {
        kernels_.add(tile.coefficients.get(), coefficients_.get(), 3 * kValues);
    } else {
        tile.reduce_extrapolate = reduce_extrapolate;
    }
    // The next upgrade measures its bit counts against these positions.
    tile.bit_pos = lookup.bit_pos;
    tile.touched = true;
    return kPassOk;
}

// Refines an existing tile in place with the bits between its stored BitPos and the lower one of
// this pass. A slot without a tile gives kPassIgnored, not an error.
std::uint8_t Scratch::upgrade(Surface& surface, const Upgrade& pass) {
    if (pass.x_idx >= surface.grid_width || pass.y_idx >= surface.grid_height)
        return code(TileError::OutsideGrid);
    std::unique_ptr<Tile>& slot =
        surface.slots[std::size_t{pass.y_idx} * surface.grid_width + pass.x_idx];
    if (!slot) return kPassIgnored;
    Tile& tile = *slot;
    if (tile.reduce_extrapolate != reduce_extrapolate) return code(TileError::LayoutDiffers);
    Lookup lookup;
    if (const std::uint8_t r = tables(pass.quant_idx, pass.quality, lookup); r != kPassOk) return r;
    std::array<std::uint8_t, 3 * kBands> num_bits{};
    for (std::size_t b = 0; b < num_bits.size(); ++b) {
        // All bands of all components are compared before a coefficient changes. A band going from
        // 5 to 2 gets 3 more bits; a rise would make the count negative.
        if (tile.bit_pos[b] < lookup.bit_pos[b]) return code(TileError::BitPosRaised);
        num_bits[b] = static_cast<std::uint8_t>(tile.bit_pos[b] - lookup.bit_pos[b]);
    }
    const Layout& layout = band_layout(reduce_extrapolate);
    for (std::size_t c = 0; c < 3; ++c) {
        Srl srl(pass.srl[c]);
        remotefx::BitReader raw(pass.raw[c]);
        std::int16_t* values = tile.coefficients.get() + c * kValues;
        std::int8_t* signs = tile.signs.get() + c * kValues;
        for (std::size_t b = 0; b < kBands; ++b) {
            const unsigned bits = num_bits[c * kBands + b];
            // Such a band has no bits in either stream, so reading for it would shift all that
            // follows.
            if (bits == 0) continue;
            // The shift uses the new BitPos: with quant 6 and BitPos 2 it is 7, so a raw value of
            // 5 adds 640.
            const unsigned shift = band_shift(lookup.quant[c][b], lookup.bit_pos[c * kBands + b]);
            const std::size_t begin = layout[b].offset;
            const std::size_t end = begin + layout[b].count;
            if (b == kBands - 1) {
                // LL3 refines every value by unsigned bits.
                for (std::size_t i = begin; i < end; ++i)
                    values[i] = sat(std::int64_t{values[i]} + scaled(raw.read(bits), shift));
                continue;
            }
            for (std::size_t i = begin; i < end; ++i) {
                // A coefficient with a known sign takes plain magnitude bits from the raw stream;
                // one that is still zero takes a signed value from SRL.
                if (signs[i] != 0) {
                    const std::int64_t v = std::int64_t{signs[i]} * raw.read(bits);
                    values[i] = sat(std::int64_t{values[i]} + scaled(v, shift));
                } else {
                    const std::int32_t v = srl.read(bits);
                    values[i] = sat(std::int64_t{values[i]} + scaled(v, shift));
                    // Once nonzero, the sign sends this coefficient to the raw stream in later
                    // passes.
                    signs[i] = static_cast<std::int8_t>((v > 0) - (v < 0));
                }
            }
        }
        std::copy_n(lookup.bit_pos.begin() + c * kBands, kBands, tile.bit_pos.begin() + c * kBands);
    }
    tile.touched = true;
    return kPassOk;
}

// Turns the coefficients into a BGRA picture of one tile. The transforms work in place, so they
// run on a copy and the tile stays ready for further upgrades.
void Scratch::rebuild(const Tile& tile, std::uint8_t* bgra) {
    std::memcpy(coefficients_.get(), tile.coefficients.get(), 3 * kValues * sizeof(std::int16_t));
    for (std::size_t c = 0; c < 3; ++c) {
        std::int16_t* values = coefficients_.get() + c * kValues;
        if (tile.reduce_extrapolate) {
            for (const wavelet::Level& level : wavelet::kLevels)
                kernels_.reduce_extrapolate_level(values + level.offset, work_.get(), level.nl,
                                                  level.nh);
        } else {
            kernels_.classic_dwt(values, work_.get());
        }
    }
    kernels_.progressive_colour(coefficients_.get(), coefficients_.get() + kValues,
                                coefficients_.get() + 2 * kValues, bgra);
}

}  // namespace rdp_codec::progressive
