/*
 * Builds RemoteFX Progressive streams piece by piece, so that a test decides about every pass,
 * table and block. forward_tile turns picture pixels into quantised coefficients;
 * first_pass_values cuts them to a first precision, and rlgr1_encode codes them for tile_simple or
 * tile_first. upgrade_streams codes the bits between two precisions for tile_upgrade. The finished
 * tiles go into a region, and ProgressiveWriter appends it among the other blocks in the order of
 * the calls, without checking that order. The `re` flag must be the same in all steps for a tile,
 * since it selects both the transform and the band layout.
 */
#include "rdp_codecs_testing/progressive_writer.hpp"

#include <freerdp/codec/rfx.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace codec_test {

namespace {

// A run of coefficients inside a 4096-value plane. Both tables below and the Bands arrays share
// one index order: HL1, LH1, HH1, HL2, LH2, HH2, HL3, LH3, HH3, LL3, which is why index 9 is
// treated apart throughout.
struct Band {
    std::uint16_t offset, count;
};
// Each level halves the side exactly, so the bands are squares of 32, 16 and 8.
constexpr std::array<Band, 10> kClassic{{{0, 1024},
                                         {1024, 1024},
                                         {2048, 1024},
                                         {3072, 256},
                                         {3328, 256},
                                         {3584, 256},
                                         {3840, 64},
                                         {3904, 64},
                                         {3968, 64},
                                         {4032, 64}}};
// Here a level keeps one or two more low values than high ones: 64 splits into 33 and 31, 33 into
// 17 and 16, 17 into 9 and 8. HL1 thus has 33 * 31 = 1023 values and LL3 9 * 9 = 81, and the total
// is again 4096.
constexpr std::array<Band, 10> kReduce{{{0, 1023},
                                        {1023, 1023},
                                        {2046, 961},
                                        {3007, 272},
                                        {3279, 272},
                                        {3551, 256},
                                        {3807, 72},
                                        {3879, 72},
                                        {3951, 64},
                                        {4015, 81}}};
const std::array<Band, 10>& layout(bool re) {
    return re ? kReduce : kClassic;
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Low byte first. Higher bits of `v` are dropped, so counts and sizes written with this must
    // stay within 65535.
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void block(std::vector<std::uint8_t>& out, std::uint16_t type, std::span<const std::uint8_t> body) {
    put16(out, type);
    // The length counts its own header, two bytes of type and four of length, so an empty body
    // gives 6.
    put32(out, static_cast<std::uint32_t>(body.size() + 6));
    out.insert(out.end(), body.begin(), body.end());
}

// Forward lifting of one line of n samples into nl low and nh high values:
// close to the inverse of the decoder's line rules.
void forward_line(const std::int32_t* x, unsigned n, std::int32_t* low, std::int32_t* high,
                  bool re) {
    // The high part gets 31 of 64 samples with `re`, against 32 without.
    const unsigned nh = re ? (n - 1) / 2 : n / 2;
    const unsigned nl = n - nh;
    auto X = [&](int i) { return x[std::min<int>(i, static_cast<int>(n) - 1)]; };
    for (unsigned j = 0; j < nh; ++j) {
        // The high value is half of what the odd sample differs from the mean of its even
        // neighbours: 10, 20, 14 gives (20 - 12) / 2 = 4. At the end of an even line the right
        // neighbour is missing and the left one counts twice.
        const std::int32_t e0 = X(2 * j);
        const std::int32_t e1 = 2 * j + 2 < n ? X(2 * j + 2) : e0;
        // The two modes round negative values differently: a difference of -3 becomes -1 by
        // division but -2 by the shift.
        high[j] = re ? (X(2 * j + 1) - (e0 + e1) / 2) / 2 : (X(2 * j + 1) - ((e0 + e1) >> 1)) >> 1;
    }
    for (unsigned j = 0; j < nl; ++j) {
        if (re) {
            if (j == 0) {
                low[0] = X(0) + high[0];
            } else if (j < nh) {
                low[j] = X(2 * j) + (high[j - 1] + high[j]) / 2;
            } else if (j == nh) {
                // At j == nh no high value is left on the right. Odd lines (33, 17) have nl == nh
                // + 1 and take the left one whole; a line of 64 takes half of it.
                low[j] = nl == nh + 1 ? X(2 * j) + high[nh - 1] : X(2 * j) + high[nh - 1] / 2;
            } else {
                // Reached only for a line of 64, at j = 32: a sample beyond the end is
                // extrapolated from the last two. Samples 50 and 53 give 56, so sample 63 is the
                // midpoint of its neighbours and needs no high value.
                low[j] = 2 * X(2 * j - 1) - X(2 * j - 2);
            }
        } else {
            // The first low value has no high value on its left and uses its own twice, which adds
            // exactly high[0].
            const std::int32_t hp = high[j == 0 ? 0 : j - 1];
            low[j] = X(2 * j) + ((hp + high[j] + 1) >> 1);
        }
    }
}

// One forward level over an n x n picture (row-major, stride n) into the
// block layout HL, LH, HH, LL.
void forward_level(std::vector<std::int32_t>& pic, unsigned n, bool re, std::int32_t* block) {
    const unsigned nh = re ? (n - 1) / 2 : n / 2;
    const unsigned nl = n - nh;
    std::vector<std::int32_t> lrows(nl * n), hrows(nh * n);
    std::vector<std::int32_t> col(n), lo(nl), hi(nh);
    // Columns are split first, giving nl low and nh high rows of full width; the loops below then
    // split each of those rows horizontally.
    for (unsigned c = 0; c < n; ++c) {
        for (unsigned r = 0; r < n; ++r) col[r] = pic[r * n + c];
        forward_line(col.data(), n, lo.data(), hi.data(), re);
        for (unsigned r = 0; r < nl; ++r) lrows[r * n + c] = lo[r];
        for (unsigned r = 0; r < nh; ++r) hrows[r * n + c] = hi[r];
    }
    std::int32_t* hl = block;
    std::int32_t* lh = hl + nl * nh;
    std::int32_t* hh = lh + nh * nl;
    // LL comes last so that the next level can write its own block over it.
    std::int32_t* ll = hh + nh * nh;
    for (unsigned r = 0; r < nl; ++r) {
        forward_line(&lrows[r * n], n, lo.data(), hi.data(), re);
        std::copy(lo.begin(), lo.end(), ll + r * nl);
        std::copy(hi.begin(), hi.end(), hl + r * nh);
    }
    for (unsigned r = 0; r < nh; ++r) {
        forward_line(&hrows[r * n], n, lo.data(), hi.data(), re);
        std::copy(lo.begin(), lo.end(), lh + r * nl);
        std::copy(hi.begin(), hi.end(), hh + r * nh);
    }
}

std::int16_t quantise(std::int32_t v, unsigned q) {
    // The step is 2^(q - 1), so q = 6 divides by 32 and 100 becomes 3. Halves round away from
    // zero: -48 becomes -2.
    const double d = std::ldexp(1.0, static_cast<int>(q) - 1);
    const double r = std::round(v / d);
    return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

// Most-significant-bit-first writer.
struct BitWriter {
    std::vector<std::uint8_t> bytes;
    // Number of bits taken in the last byte. Starting at 8 makes the first bit open a byte, so a
    // writer that got no bits yields no bytes.
    unsigned used = 8;
    void bit(unsigned b) {
        if (used == 8) {
            bytes.push_back(0);
            used = 0;
        }
        // Unused low bits of the last byte stay 0: writing 1, 0, 1 gives 0xA0.
        if (b) bytes.back() |= static_cast<std::uint8_t>(0x80 >> used);
        ++used;
    }
    void bits(std::uint32_t v, unsigned n) {
        // Only the low n bits of `v` are written, the highest of them first; n = 0 writes nothing.
        for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
    }
};

// The SRL encoder: zero runs with an adaptive length code, values as a
// sign and a unary magnitude.
struct SrlWriter {
    BitWriter out;
    // Eight times the run-length exponent: a 0 bit stands for 2^(kp / 8) zeros. It grows by 4
    // after a full run, shrinks by 6 when a value ends one, and stays between 0 and 80.
    int kp = 8;
    std::uint64_t zeros = 0;
    // Trailing zeros as whole runs of 0 bits (a reader past the data sees
    // zeros anyway; this keeps readers that look ahead in step).
    void finish() {
        while (zeros > 0) {
            const unsigned k = static_cast<unsigned>(kp / 8);
            out.bit(0);
            // The last run may be longer than the zeros that remain, so the subtraction is capped
            // to keep the unsigned count from wrapping.
            zeros -= std::min<std::uint64_t>(zeros, std::uint64_t{1} << k);
            kp = std::min(kp + 4, 80);
        }
    }
    void value(std::int32_t v, unsigned num_bits) {
        // Zeros are only counted here; they reach the output with the next non-zero value or in
        // finish().
        if (v == 0) {
            ++zeros;
            return;
        }
        for (;;) {
            const unsigned k = static_cast<unsigned>(kp / 8);
            // Ends the run with a 1 bit and the leftover count in k bits. Five zeros at kp = 8
            // give 0 (two zeros, kp 12), 0 (two more, kp 16), then 1 and 01 for the last one,
            // leaving kp at 10.
            if (zeros < (std::uint64_t{1} << k)) {
                out.bit(1);
                out.bits(static_cast<std::uint32_t>(zeros), k);
                kp = std::max(kp - 6, 0);
                break;
            }
            out.bit(0);
            zeros -= std::uint64_t{1} << k;
            kp = std::min(kp + 4, 80);
        }
        zeros = 0;
        out.bit(v < 0 ? 1 : 0);
        const std::uint32_t mag = static_cast<std::uint32_t>(std::abs(v));
        if (num_bits > 1) {
            // The magnitude must be from 1 to 2^num_bits - 1. It is sent as mag - 1 zeros and a
            // closing 1, which the largest magnitude omits because nothing longer can follow: with
            // two bits, 1, 2 and 3 become 1, 01 and 00. With one bit the magnitude can only be 1,
            // so the sign is enough.
            const std::uint32_t most = (1u << num_bits) - 2;
            for (std::uint32_t i = 0; i + 1 < mag; ++i) out.bit(0);
            if (mag - 1 < most) out.bit(1);
        }
    }
};

RFX_CONTEXT* rlgr_context() {
    // One decoder context, made on first use and shared by all calls; only its entropy decoder is
    // used, for the check in rlgr1_encode.
    static RFX_CONTEXT* c = rfx_context_new(FALSE);
    return c;
}

// RLGR1 with the MS-RDPRFX constants. A Golomb-Rice code of `value`:
// value >> kr as 1 bits ended by a 0 bit, then its kr low bits; krp adapts
// to the prefix.
void gr_code(BitWriter& out, int& krp, std::uint32_t value) {
    // With krp = 8, kr is 1 and value 5 gives the prefix 110 and the low bit 1; krp then rises by
    // 2 to 10.
    const unsigned kr = static_cast<unsigned>(krp >> 3);
    const std::uint32_t vk = value >> kr;
    for (std::uint32_t i = 0; i < vk; ++i) out.bit(1);
    out.bit(0);
    out.bits(value & ((1u << kr) - 1), kr);
    // A prefix of exactly one 1 bit means that the parameter fits, so krp stays as it is.
    if (vk == 0) {
        krp = std::max(krp - 2, 0);
    } else if (vk > 1) {
        krp = std::min<int>(krp + static_cast<int>(vk), 80);
    }
}

}  // namespace

std::array<std::uint8_t, 5> pack_bands(const Bands& v) {
    // HL1 HL1 ... in band order; the bytes pair LL3|HL3, LH3|HH3, HL2|LH2,
    // HH2|HL1, LH1|HH1, low nibble first.
    auto nib = [](std::uint8_t lo, std::uint8_t hi) {
        // Four bits are kept of each value, so 6 and 7 pack to 0x76 and anything above 15 loses
        // its upper bits.
        return static_cast<std::uint8_t>((lo & 0x0F) | ((hi & 0x0F) << 4));
    };
    return {nib(v[9], v[6]), nib(v[7], v[8]), nib(v[3], v[4]), nib(v[5], v[0]), nib(v[1], v[2])};
}

TileCoefficients forward_tile(const Picture& picture, std::uint32_t x0, std::uint32_t y0, bool re,
                              const std::array<Bands, 3>& quant) {
    std::array<std::vector<std::int32_t>, 3> pic;
    for (auto& p : pic) p.assign(64 * 64, 0);
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            // Pixels beyond the right or bottom edge repeat the last column or row, so a tile may
            // stick out of the picture. The picture must not be empty, since width - 1 or height -
            // 1 would wrap.
            const std::uint8_t* px = picture.at(std::min(x0 + x, picture.width - 1),
                                                std::min(y0 + y, picture.height - 1));
            const double b = px[0], g = px[1], r = px[2];
            // Values carry five fractional bits (times 32). Subtracting 4096, which is 128 * 32,
            // centres luma on zero: black gives -4096, white 4064. The chroma weights below add up
            // to about zero, so grey needs no offset there.
            pic[0][y * 64 + x] = static_cast<std::int32_t>(
                std::lround((0.299 * r + 0.587 * g + 0.114 * b) * 32 - 4096));
            pic[1][y * 64 + x] = static_cast<std::int32_t>(
                std::lround((-0.168935 * r - 0.331665 * g + 0.50059 * b) * 32));
            pic[2][y * 64 + x] = static_cast<std::int32_t>(
                std::lround((0.499813 * r - 0.418531 * g - 0.081282 * b) * 32));
        }
    }
    TileCoefficients out;
    for (int c = 0; c < 3; ++c) {
        std::vector<std::int32_t> coeff(4096, 0);
        std::vector<std::int32_t> level = pic[c];
        unsigned n = 64;
        // Where each level's block starts, which is also where the LL part of the level before it
        // lies.
        const std::size_t offsets_re[3] = {0, 3007, 3807};
        const std::size_t offsets_classic[3] = {0, 3072, 3840};
        for (int l = 0; l < 3; ++l) {
            std::int32_t* blockp = coeff.data() + (re ? offsets_re[l] : offsets_classic[l]);
            forward_level(level, n, re, blockp);
            const unsigned nl = re ? n - (n - 1) / 2 : n / 2;
            const std::size_t ll_at = static_cast<std::size_t>(n * n - nl * nl);
            // Takes LL out as the next level's input before that level overwrites the same place.
            // With `re`, LL of the first level starts at 4096 - 33 * 33 = 3007.
            level.assign(blockp + ll_at, blockp + ll_at + nl * nl);
            n = nl;
        }
        auto& plane = out.planes[c];
        plane.assign(4096, 0);
        const auto& bands = layout(re);
        for (int b = 0; b < 10; ++b)
            for (unsigned i = bands[b].offset; i < bands[b].offset + bands[b].count; ++i)
                plane[i] = quantise(coeff[i], quant[c][b]);
    }
    return out;
}

// Gives the values of a first pass: each band loses its lowest bit_pos bits, and LL3 is then
// turned into differences, ready for rlgr1_encode. `plane` itself stays whole, since
// upgrade_streams needs the full coefficients later.
std::vector<std::int16_t> first_pass_values(const std::vector<std::int16_t>& plane, bool re,
                                            const Bands& bit_pos) {
    std::vector<std::int16_t> v(plane);
    const auto& bands = layout(re);
    for (int b = 0; b < 10; ++b) {
        for (unsigned i = bands[b].offset; i < bands[b].offset + bands[b].count; ++i) {
            if (b == 9) {
                // LL3 is shifted as a signed number and rounds down, while the other bands shift
                // the magnitude and round towards zero: -5 by one bit gives -3 here and -2 there.
                // upgrade_streams relies on the same split.
                v[i] = static_cast<std::int16_t>(plane[i] >> bit_pos[b]);
            } else {
                const int m = std::abs(plane[i]) >> bit_pos[b];
                v[i] = static_cast<std::int16_t>(plane[i] < 0 ? -m : m);
            }
        }
    }
    const Band ll3 = bands[9];
    // Runs backwards so that v[i - 1] is still the plain value when it is subtracted: 5, 7, 6
    // becomes 5, 2, -1. The first LL3 value is left as it is.
    for (unsigned i = ll3.offset + ll3.count - 1u; i > ll3.offset; --i)
        v[i] = static_cast<std::int16_t>(v[i] - v[i - 1]);
    return v;
}

// The library's RLGR1 encoder cannot end a block inside a run of zeros: it
// closes the run as if a value followed, and every decoder then reads a 1
// in the last coefficient. This encoder ends such a run with whole 0 bits
// (a decoder stops a run at the end of its block), and the library's
// decoder checks that the stream reads back as the values.
std::vector<std::uint8_t> rlgr1_encode(std::span<const std::int16_t> values) {
    BitWriter out;
    int kp = 8, krp = 8;
    // The coder's mode follows from this: above 0 it codes runs of zeros, at 0 it codes single
    // values. It is read again after each change of kp, as a decoder would.
    auto k = [&] { return static_cast<unsigned>(kp >> 3); };
    std::size_t i = 0;
    while (i < values.size()) {
        if (k() != 0) {
            std::uint32_t zeros = 0;
            while (i < values.size() && values[i] == 0) {
                ++zeros;
                ++i;
            }
            while (zeros >= (1u << k())) {
                out.bit(0);
                zeros -= 1u << k();
                kp = std::min(kp + 4, 80);
            }
            if (i == values.size()) {
                if (zeros > 0) out.bit(0);
                break;
            }
            out.bit(1);
            out.bits(zeros, k());
            const std::int32_t v = values[i++];
            out.bit(v < 0 ? 1 : 0);
            // The value that ends a run can't be zero, so its magnitude is sent less one.
            gr_code(out, krp, static_cast<std::uint32_t>(std::abs(v)) - 1);
            kp = std::max(kp - 6, 0);
        } else {
            const std::int32_t v = values[i++];
            // Folds the sign into the lowest bit: 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4.
            const std::uint32_t two_ms =
                v < 0 ? static_cast<std::uint32_t>(-2 * v - 1) : static_cast<std::uint32_t>(2 * v);
            gr_code(out, krp, two_ms);
            // Zeros raise kp until the coder returns to run mode; other values hold it down.
            kp = two_ms == 0 ? std::min(kp + 3, 80) : std::max(kp - 3, 0);
        }
    }
    std::vector<std::int16_t> check(values.size(), 0);
    const int n =
        rlgr_context()->rlgr_decode(RLGR1, out.bytes.data(), static_cast<UINT32>(out.bytes.size()),
                                    check.data(), static_cast<UINT32>(check.size()));
    // A stream that doesn't decode to the given values is never returned, so a failing test can't
    // be blamed on this encoder's output.
    if (n < 0 || !std::equal(check.begin(), check.end(), values.begin())) {
        throw std::runtime_error("rlgr1_encode: the library reads the stream otherwise");
    }
    // A member of a local object is not moved by itself on return; the explicit move avoids
    // copying the bytes.
    return std::move(out.bytes);
}

// Codes what a decoder that holds `plane` at precision `from` lacks to reach precision `to`. The
// two streams are read in parallel, so both must follow the same band and coefficient order. No
// entry of `to` may exceed its entry in `from`, as the unsigned difference would wrap.
UpgradeStreams upgrade_streams(const std::vector<std::int16_t>& plane, bool re, const Bands& from,
                               const Bands& to) {
    SrlWriter srl;
    BitWriter raw;
    const auto& bands = layout(re);
    for (int b = 0; b < 10; ++b) {
        const unsigned nb = from[b] - to[b];
        // A band whose precision doesn't change adds nothing to either stream.
        if (nb == 0) continue;
        const std::uint32_t mask = (1u << nb) - 1;
        for (unsigned i = bands[b].offset; i < bands[b].offset + bands[b].count; ++i) {
            const int v = plane[i];
            if (b == 9) {
                // LL3 bits go out raw whatever the value, and the signed shift makes them fit: -5
                // was sent as -3 at one bit, and the bit 1 restores -3 * 2 + 1 = -5.
                raw.bits(static_cast<std::uint32_t>(v >> to[b]) & mask, nb);
                continue;
            }
            const int m = std::abs(v);
            // A coefficient that was non-zero in the earlier pass has a known sign and needs only
            // its next magnitude bits. With `from` 2 and `to` 0, -13 was sent as -3 and adds the
            // raw bits 01, while -3 was sent as 0 and goes to the SRL stream with its sign.
            const bool known = (m >> from[b]) != 0;
            if (known) {
                raw.bits(static_cast<std::uint32_t>(m >> to[b]) & mask, nb);
            } else {
                const int r = m >> to[b];
                srl.value(v < 0 ? -r : r, nb);
            }
        }
    }
    // Zeros still pending would be lost without this, so it must come before the bytes are taken.
    srl.finish();
    return {std::move(srl.out.bytes), std::move(raw.bytes)};
}

namespace {

TileBlock tile_with_data(std::uint16_t type, std::array<std::uint8_t, 3> q, std::uint16_t x,
                         std::uint16_t y, bool diff, int quality,
                         const std::array<std::vector<std::uint8_t>, 3>& data) {
    std::vector<std::uint8_t> body{q[0], q[1], q[2]};
    put16(body, x);
    put16(body, y);
    body.push_back(diff ? 1 : 0);
    // A negative quality means that the tile type has no such byte, as tile_simple asks; writing
    // it would shift every field after it.
    if (quality >= 0) body.push_back(static_cast<std::uint8_t>(quality));
    // All the sizes come before the data, each in 16 bits, so one plane's data may take at most
    // 65535 bytes.
    for (const auto& d : data) put16(body, static_cast<std::uint32_t>(d.size()));
    put16(body, 0);  // no tail
    for (const auto& d : data) body.insert(body.end(), d.begin(), d.end());
    TileBlock t;
    block(t.bytes, type, body);
    return t;
}

}  // namespace

TileBlock tile_simple(std::array<std::uint8_t, 3> q, std::uint16_t x, std::uint16_t y, bool diff,
                      const std::array<std::vector<std::uint8_t>, 3>& data) {
    return tile_with_data(0xCCC5, q, x, y, diff, -1, data);
}

TileBlock tile_first(std::array<std::uint8_t, 3> q, std::uint16_t x, std::uint16_t y, bool diff,
                     std::uint8_t quality, const std::array<std::vector<std::uint8_t>, 3>& data) {
    return tile_with_data(0xCCC6, q, x, y, diff, quality, data);
}

TileBlock tile_upgrade(std::array<std::uint8_t, 3> q, std::uint16_t x, std::uint16_t y,
                       std::uint8_t quality, const std::array<UpgradeStreams, 3>& s) {
    std::vector<std::uint8_t> body{q[0], q[1], q[2]};
    put16(body, x);
    put16(body, y);
    body.push_back(quality);
    // Six sizes come first, then the streams in the same order: SRL and raw of one plane, then the
    // next plane.
    for (const auto& c : s) {
        put16(body, static_cast<std::uint32_t>(c.srl.size()));
        put16(body, static_cast<std::uint32_t>(c.raw.size()));
    }
    for (const auto& c : s) {
        body.insert(body.end(), c.srl.begin(), c.srl.end());
        body.insert(body.end(), c.raw.begin(), c.raw.end());
    }
    TileBlock t;
    block(t.bytes, 0xCCC7, body);
    return t;
}

// Like the other methods of the writer, appends one complete block to `bytes` and returns the
// writer, so that calls can be chained.
ProgressiveWriter& ProgressiveWriter::sync() {
    std::vector<std::uint8_t> body;
    put32(body, 0xCACCACCA);
    put16(body, 0x0100);
    block(bytes, 0xCCC0, body);
    return *this;
}

ProgressiveWriter& ProgressiveWriter::context(bool subband_diffing) {
    std::vector<std::uint8_t> body{0};
    put16(body, 64);
    body.push_back(subband_diffing ? 1 : 0);
    block(bytes, 0xCCC3, body);
    return *this;
}

ProgressiveWriter& ProgressiveWriter::frame_begin(std::uint32_t index, std::uint16_t regions) {
    std::vector<std::uint8_t> body;
    put32(body, index);
    // The count is written as given; nothing compares it with the number of region() calls that
    // follow.
    put16(body, regions);
    block(bytes, 0xCCC1, body);
    return *this;
}

ProgressiveWriter& ProgressiveWriter::frame_end() {
    block(bytes, 0xCCC2, {});
    return *this;
}

ProgressiveWriter& ProgressiveWriter::region(const RegionBlock& r) {
    // Tiles are joined first because their total size in bytes stands in the region header, ahead
    // of the tiles themselves.
    std::vector<std::uint8_t> tiles;
    for (const TileBlock& t : r.tiles) tiles.insert(tiles.end(), t.bytes.begin(), t.bytes.end());
    std::vector<std::uint8_t> body{64};
    put16(body, static_cast<std::uint32_t>(r.rects.size()));
    // Both table counts take one byte, so a table can't have more than 255 entries.
    body.push_back(static_cast<std::uint8_t>(r.quant.size()));
    body.push_back(static_cast<std::uint8_t>(r.progressive.size()));
    body.push_back(r.reduce_extrapolate ? 1 : 0);
    put16(body, static_cast<std::uint32_t>(r.tiles.size()));
    put32(body, static_cast<std::uint32_t>(tiles.size()));
    for (const RfxRect& rect : r.rects) {
        put16(body, rect.x);
        put16(body, rect.y);
        put16(body, rect.width);
        put16(body, rect.height);
    }
    // These entries are copied as they stand, whereas the progressive ones below go through
    // pack_bands here.
    for (const auto& q : r.quant) body.insert(body.end(), q.begin(), q.end());
    for (std::size_t i = 0; i < r.progressive.size(); ++i) {
        // Each progressive entry starts with its own position in the list, followed by five packed
        // bytes for each Bands array it holds.
        body.push_back(static_cast<std::uint8_t>(i));
        for (const Bands& b : r.progressive[i]) {
            const auto packed = pack_bands(b);
            body.insert(body.end(), packed.begin(), packed.end());
        }
    }
    body.insert(body.end(), tiles.begin(), tiles.end());
    block(bytes, 0xCCC4, body);
    return *this;
}

// Lets a caller add a block of any type and content; only the length is worked out here.
ProgressiveWriter& ProgressiveWriter::raw_block(std::uint16_t type,
                                                std::span<const std::uint8_t> body) {
    block(bytes, type, body);
    return *this;
}

}  // namespace codec_test
