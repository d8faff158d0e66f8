/*
 * Builds MVS test messages bit by bit and computes the coefficients a decoder should arrive at.
 * Each message opens with a type byte: 0 from encode_intra, 1 from encode_inter and 2 from
 * encode_quantisation. The intra and inter encoders walk their cells in order and pass them to the
 * put_ helpers, which append variable-length codes to a BitWriter. Values that a code cannot
 * express end in std::invalid_argument instead of a wrong stream. expected_block takes the same
 * DctCell that put_dct writes, so the two must change together.
 */
#include "rfb_protocol_testing/mvs_encoder.hpp"

#include <cstdlib>
#include <stdexcept>

namespace mvs_test {

using rfb_protocol::mvs::kZigZag;
using rfb_protocol::mvs::MvsCoefficients;
using rfb_protocol::mvs::shift_for;

namespace {

[[noreturn]] void bad(const char* what) {
    throw std::invalid_argument(what);
}

std::int16_t s16(int v) {
    return static_cast<std::int16_t>(v);
}

// JPEG luminance AC table (ITU T.81 Table K.5).
constexpr std::uint8_t kBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

// Assigns canonical Huffman codes: consecutive numbers within a length, doubled when the length
// grows by one. Length 2 gets 00 and 01 for symbols 0x01 and 0x02; the counter is then 2, doubles
// to 4, and symbol 0x03 gets 100. A length of 0 marks a byte that has no code.
struct Codes {
    std::uint32_t code[256]{};
    std::uint8_t length[256]{};
    Codes() {
        std::uint32_t c = 0;
        int index = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < kBits[len - 1]; ++i, ++c, ++index) {
                code[kValues[index]] = c;
                length[kValues[index]] = static_cast<std::uint8_t>(len);
            }
            c <<= 1;
        }
    }
};
// Built once, on first use.
const Codes& codes() {
    static const Codes c;
    return c;
}

void put_symbol(BitWriter& w, std::uint8_t rs) {
    if (codes().length[rs] == 0) bad("no Huffman code for symbol");
    w.put(codes().code[rs], codes().length[rs]);
}

// put() keeps only the low bits it is asked for, so u and v must be below 64.
void put_ycc(BitWriter& w, const Ycc& c) {
    w.put(c.y, 8);
    w.put(c.u, 6);
    w.put(c.v, 6);
}

// A set flag, row 0 in the top bit, stands for a row of 0xFF, which is then left out. If only row
// 1 differs and holds 0x0F, the output is 0xBF 0x0F.
void put_rows(BitWriter& w, const std::array<std::uint8_t, 8>& rows) {
    std::uint32_t flags = 0;
    for (int r = 0; r < 8; ++r)
        if (rows[r] == 0xFF) flags |= 0x80u >> r;
    w.put(flags, 8);
    for (int r = 0; r < 8; ++r)
        if (rows[r] != 0xFF) w.put(rows[r], 8);
}

// Unary prefix: n = 2 gives 110.
void put_ones(BitWriter& w, unsigned n) {
    for (unsigned i = 0; i < n; ++i) w.bit(true);
    w.bit(false);
}

// Magnitude code of a coarse level (|level| >= 2) at position k.
void put_level(BitWriter& w, unsigned k, int level) {
    // The leading 1 sets these codes apart from those for 0, 1, -1, runs and end of block, which
    // begin with 0. A unary prefix then picks a range of magnitudes, and the offset in that range
    // and the sign follow. Level -7 at position 3 has n = 2 and offset 1, giving 1 10 01 1.
    const unsigned sign = level < 0 ? 1 : 0;
    const unsigned m = static_cast<unsigned>(std::abs(level));
    w.bit(true);
    if (k <= 5) {
        if (m <= 17) {
            const unsigned n = (m - 2) / 4 + 1;
            put_ones(w, n - 1);
            w.put(((m - (4 * n - 2)) << 1) | sign, 3);
        } else {
            const unsigned n = (m - 18) / 8 + 5;
            // The limit of 34 makes 257 the largest magnitude here.
            if (n > 34) bad("level too large for positions 1..5");
            put_ones(w, n - 1);
            w.put(((m - (8 * n - 22)) << 1) | sign, 4);
        }
    } else if (m <= 3) {
        put_ones(w, 0);
        w.put(((m - 2) << 1) | sign, 2);
    } else if (m <= 7) {
        put_ones(w, 1);
        w.put(((m - 4) << 1) | sign, 3);
    } else {
        // Level 20 at position 10 has n = 4 and offset 4, written as 1 1110 100 0. The limit of 20
        // allows magnitudes up to 151.
        const unsigned n = (m - 8) / 8 + 3;
        if (n > 20) bad("level too large for positions 6..63");
        put_ones(w, n - 1);
        w.put(((m - (8 * n - 16)) << 1) | sign, 4);
    }
}

// Zero run of `zeros` positions from k (code 0 01 1 already written).
void put_run(BitWriter& w, unsigned k, unsigned zeros) {
    // Two bits hold runs of 3 to 5 as 0 to 2; the value 3 means at least 6.
    if (zeros < 6) {
        w.put(zeros - 3, 2);
        return;
    }
    w.put(3, 2);
    unsigned run = 6;
    unsigned remaining = zeros - 6;
    for (;;) {
        // A group of 7 means another group follows, unless the run has reached the block's end. 15
        // zeros from position 2 give 7 and 2 after the first 6; 13 zeros give 7 and 0.
        const unsigned g = remaining < 7 ? remaining : 7;
        w.put(g, 3);
        remaining -= g;
        run += g;
        if (g != 7 || k + run >= 64) break;
    }
    if (remaining != 0) bad("zero run cut short by the block's end");
}

// A repeated block is a single bit. Otherwise the flags, the chroma differences unless kept, and
// the luma difference come before the levels for positions 1 to 63.
void put_dct(BitWriter& w, const DctCell& c) {
    w.bit(c.repeat);
    if (c.repeat) return;
    w.bit(c.keep_chroma);
    w.bit(c.second_threshold);
    if (!c.keep_chroma) {
        put_signed(w, c.d_cb);
        put_signed(w, c.d_cr);
    }
    put_signed(w, c.d_y);
    // Stays 0 when no level is set, so the chosen ending is written at once. If position 63 is
    // set, no ending is written.
    unsigned last = 0;
    for (unsigned k = 1; k < 64; ++k)
        if (c.levels[k] != 0) last = k;
    unsigned k = 1;
    while (k < 64) {
        if (k > last && c.end == DctCell::End::Code) {
            w.put(0b0010, 4);  // 0 01 0: end of block
            return;
        }
        if (k > last && c.end == DctCell::End::RunPast) {
            w.put(0b0011, 4);  // 0 01 1: zero run
            w.put(3, 2);
            unsigned run = 6;
            for (;;) {
                // The run has to reach position 64 or pass it. From k = 50 the first 6 leave 8,
                // written as groups 7 and 1; from k = 60 the 6 already overshoot and a group of 0
                // closes the run.
                const unsigned need = k + run >= 64 ? 0 : 64 - k - run;
                const unsigned g = need < 7 ? need : 7;
                w.put(g, 3);
                run += g;
                if (g != 7 || k + run >= 64) break;
            }
            return;
        }
        const int level = c.levels[k];
        if (level == 0) {
            unsigned zeros = 0;
            while (k + zeros < 64 && c.levels[k + zeros] == 0) ++zeros;
            // Runs shorter than 3 have no run code, so such zeros are written one by one.
            if (c.use_runs && zeros >= 3) {
                w.put(0b0011, 4);
                put_run(w, k, zeros);
                k += zeros;
            } else {
                w.put(0b000, 3);
                ++k;
            }
        } else if (level == 1 || level == -1) {
            w.put(level > 0 ? 0b010 : 0b011, 3);
            ++k;
        } else {
            put_level(w, k, level);
            ++k;
        }
    }
}

// The count must be at least 1. A count of 1 is one bit, 2 to 16 use four bits, and 15 there
// announces count - 17 in groups of 7 bits, lowest first, whose top bit says that more follow. A
// count of 300 leaves 283, written as 0x9B 0x02.
void put_run_header(BitWriter& w, std::uint8_t kind, std::uint32_t count) {
    w.put(kind, 3);
    if (count == 1) {
        w.bit(false);
        return;
    }
    w.bit(true);
    if (count <= 16) {
        w.put(count - 2, 4);
        return;
    }
    w.put(15, 4);
    const std::uint32_t v = count - 17;
    if (v < 128) {
        w.put(v, 8);
    } else if (v < 128 * 128) {
        w.put(0x80 | (v & 127), 8);
        w.put(v >> 7, 8);
    } else {
        // The third byte has no continuation flag, so all of its 8 bits carry the count.
        if ((v >> 14) > 255) bad("run too long");
        w.put(0x80 | (v & 127), 8);
        w.put(0x80 | ((v >> 7) & 127), 8);
        w.put(v >> 14, 8);
    }
}

// The largest count put_run_header accepts, 4194320: seven bits in each of the first two bytes,
// eight in the third, plus the 17 taken off.
constexpr std::uint32_t kMaxRunCells = 127 + 128 * 127 + 16384 * 255 + 17;

}  // namespace

// Writes the highest of the `count` bits first and opens a zero byte at each byte boundary, so
// unused bits of the last byte are 0. Writing 101 to an empty writer gives 0xA0.
void BitWriter::put(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
        ++bits_;
    }
}

void put_ac_symbol(BitWriter& w, std::uint8_t run_size) {
    put_symbol(w, run_size);
}

// Zero and one have short codes of their own; larger magnitudes take a unary prefix, an offset and
// a sign. -13 has n = 3 and offset 5, giving 1110 101 1. With n below 40 the magnitude can be at
// most 303.
void put_signed(BitWriter& w, int value) {
    const unsigned sign = value < 0 ? 1 : 0;
    const unsigned m = static_cast<unsigned>(std::abs(value));
    if (m == 0) {
        w.put(0b00, 2);
    } else if (m == 1) {
        w.put(0b010 | sign, 3);
    } else if (m <= 3) {
        put_ones(w, 1);
        w.put(m - 2, 1);
        w.bit(sign != 0);
    } else if (m <= 7) {
        put_ones(w, 2);
        w.put(m - 4, 2);
        w.bit(sign != 0);
    } else {
        const unsigned n = (m + 16) / 8;
        if (n >= 40) bad("signed value too large");
        put_ones(w, n);
        w.put(m - (8 * n - 16), 3);
        w.bit(sign != 0);
    }
}

// Follows the JPEG scheme of a run and size symbol followed by the value's bits. A count of 0
// writes nothing, and either of its top two bits lifts the limit to 64.
void put_huffman_ac(BitWriter& w, const std::array<int, 64>& values, unsigned count) {
    const unsigned limit = (count & 0xC0) != 0 ? 64 : count;
    if (limit == 0) return;
    unsigned m = 0;
    for (unsigned k = 1; k < 64; ++k) {
        const int v = values[k];
        if (v == 0) continue;
        if (k > limit) bad("chroma AC beyond the count");
        unsigned run = k - m - 1;
        // A symbol has room for a run of at most 15, so 0xF0 stands for 16 zeros. A value at
        // position 20 with nothing before it gives one 0xF0 and then a run of 3.
        while (run >= 16) {
            put_symbol(w, 0xF0);
            m += 16;
            run -= 16;
        }
        unsigned size = 0;
        while ((std::abs(v) >> size) != 0) ++size;
        if (size > 10) bad("chroma AC too large");
        put_symbol(w, static_cast<std::uint8_t>((run << 4) | size));
        // Negative values are stored as v + 2^size - 1: 5 becomes 101 and -5 becomes 010.
        const std::uint32_t bits =
            v > 0 ? static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v + (1 << size) - 1);
        w.put(bits, size);
        m = k;
        // A value at the limit itself ends the block without a symbol. With a limit of 64 this
        // cannot happen, as positions stop at 63, so the end symbol is written even after position
        // 63.
        if (m >= limit) return;
    }
    put_symbol(w, 0x00);  // end of block
}

// Kinds and cell contents go to separate bit streams: first the run headers, then the data of each
// cell in the same order. Kinds other than 3 to 6 have no data.
std::vector<std::uint8_t> encode_intra(const std::vector<IntraCell>& cells,
                                       const IntraOptions& options) {
    BitWriter runs, data;
    runs.bit(false);  // the stream's first bit is not read
    const std::uint32_t max_run = options.max_run < kMaxRunCells ? options.max_run : kMaxRunCells;
    for (std::size_t i = 0; i < cells.size();) {
        // A run has at least one cell, even if max_run is 0.
        std::size_t j = i + 1;
        while (j < cells.size() && cells[j].kind == cells[i].kind && j - i < max_run) ++j;
        put_run_header(runs, cells[i].kind, static_cast<std::uint32_t>(j - i));
        i = j;
    }
    for (const IntraCell& c : cells) {
        switch (c.kind) {
            case 3:
                put_rows(data, c.rows);
                break;
            case 4:
                data.bit(c.two_colours);
                data.bit(c.reuse);
                // Reusing colours leaves out the colours only; a two-colour cell still has its row
                // pattern.
                if (!c.reuse) {
                    put_ycc(data, c.first);
                    if (c.two_colours) put_ycc(data, c.second);
                }
                if (c.two_colours) put_rows(data, c.rows);
                break;
            case 5:
                put_dct(data, c.dct);
                break;
            case 6:
                data.put(c.entry, 16);
                break;
            default:
                break;
        }
    }
    // Follows the last data bit directly, without padding to a byte.
    if (options.end_marker) data.put(options.marker, 8);
    // Counted from the message's first byte: the 6 header bytes plus the run stream, whose last
    // byte is padded, so the data starts on a byte boundary.
    const std::size_t offset = 6 + runs.bytes().size();
    std::vector<std::uint8_t> out = {0,
                                     options.t1,
                                     options.t2,
                                     static_cast<std::uint8_t>(offset >> 16),
                                     static_cast<std::uint8_t>(offset >> 8),
                                     static_cast<std::uint8_t>(offset)};
    out.insert(out.end(), runs.bytes().begin(), runs.bytes().end());
    out.insert(out.end(), data.bytes().begin(), data.bytes().end());
    return out;
}

namespace {
void put_refinement(BitWriter& w, const Refinement& r, const rfb_protocol::mvs::MvsTileRecord& rec,
                    std::uint8_t q1, std::uint8_t q2) {
    // Six bits, so `last` must not exceed 63. Positions after it are not written.
    w.put(r.last, 6);
    const unsigned t = rec.threshold;
    for (unsigned k = 1; k <= r.last; ++k) {
        const int c = rec.coarse_luma[k];
        const int target = r.luma[k];
        if (c != 0) {
            // Distance from the coarse value away from zero, so the sign is not sent again. Coarse
            // 8 with target 11 and coarse -8 with target -11 both give 3, which needs a shift of
            // at least 2. With a shift of 0 the target must equal the coarse value and no bits are
            // written.
            const int v = c > 0 ? target - c : c - target;
            if (v < 0 || v >= (1 << shift_for(k, t)))
                bad("refinement out of reach of the coarse value");
            w.put(static_cast<std::uint32_t>(v), shift_for(k, t));
        } else if (t >= 15 && k < t) {
            if (target == 0) {
                w.bit(false);
            } else if (target == 1 || target == -1) {
                w.bit(true);
                w.bit(target < 0);
            } else {
                bad("refinement of a zero below T must be -1..1");
            }
        } else {
            put_signed(w, target);
        }
    }
    // A nonzero coarse value can move by one, away from zero, for one bit. A coarse zero takes 0,
    // or 1 and a sign.
    auto put_dc = [&](int coarse, int target) {
        if (coarse != 0) {
            const int v = coarse > 0 ? target - coarse : coarse - target;
            if (v < 0 || v > 1) bad("chroma DC refinement out of reach");
            w.bit(v != 0);
        } else if (target == 0) {
            w.bit(false);
        } else {
            if (target != 1 && target != -1) bad("chroma DC from zero must be -1..1");
            w.bit(true);
            w.bit(target < 0);
        }
    };
    // Cr comes before Cb here, whereas put_dct writes Cb first.
    put_dc(rec.coarse_cr_dc, r.cr_dc);
    put_huffman_ac(w, r.cr_ac, q1);
    put_dc(rec.coarse_cb_dc, r.cb_dc);
    put_huffman_ac(w, r.cb_ac, q2);
}
}  // namespace

// Op codes form a prefix code: 00, 01 and 10 are complete, and 11 needs a third bit. For Refine,
// c.record must hold the coarse values of the tile being refined, as they decide which code each
// position uses.
std::vector<std::uint8_t> encode_inter(const std::vector<InterCell>& cells,
                                       const InterOptions& options) {
    BitWriter w;
    for (const InterCell& c : cells) {
        switch (c.op) {
            case InterCell::Op::Unchanged:
                w.put(0b00, 2);
                break;
            case InterCell::Op::Repeat:
                w.put(0b10, 2);
                break;
            case InterCell::Op::CacheNext:
                w.put(0b111, 3);
                break;
            case InterCell::Op::CacheEntry:
                w.put(0b110, 3);
                w.put(c.entry, 16);
                break;
            case InterCell::Op::Refine:
                w.put(0b01, 2);
                put_refinement(w, c.refinement, c.record, options.q1, options.q2);
                break;
        }
    }
    if (options.end_marker)
        for (std::uint8_t b : options.marker) w.put(b, 8);
    std::vector<std::uint8_t> out = {1, options.q1, options.q2};
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
    return out;
}

// Both tables are copied in the order given, for a message of 129 bytes.
std::vector<std::uint8_t> encode_quantisation(const std::array<std::uint8_t, 64>& luma,
                                              const std::array<std::uint8_t, 64>& chroma) {
    std::vector<std::uint8_t> out = {2};
    out.insert(out.end(), luma.begin(), luma.end());
    out.insert(out.end(), chroma.begin(), chroma.end());
    return out;
}

MvsCoefficients expected_block(const DctCell& cell, const MvsCoefficients& prev, std::uint8_t t1,
                               std::uint8_t t2) {
    // Repeating keeps all luma coefficients, but of the chroma only the DC values.
    if (cell.repeat) {
        MvsCoefficients b = prev;
        b.cb.fill(0);
        b.cr.fill(0);
        b.cb[0] = prev.cb[0];
        b.cr[0] = prev.cr[0];
        return b;
    }
    MvsCoefficients b{};
    const unsigned t = cell.second_threshold ? t2 : t1;
    if (cell.keep_chroma) {
        b.cb[0] = prev.cb[0];
        b.cr[0] = prev.cr[0];
    } else {
        // The previous value is first cut to an even number towards zero: 7 with a difference of 1
        // gives 6 - 2 = 4. Differences are subtracted, for luma as well.
        b.cb[0] = s16(prev.cb[0] / 2 * 2 - 2 * cell.d_cb);
        b.cr[0] = s16(prev.cr[0] / 2 * 2 - 2 * cell.d_cr);
    }
    b.y[0] = s16(prev.y[0] - cell.d_y);
    // Levels are indexed in zigzag order, as is the shift, while the result uses the order kZigZag
    // maps to. A level of -3 with a shift of 2 becomes -12.
    for (unsigned k = 1; k < 64; ++k)
        b.y[kZigZag[k]] = s16(cell.levels[k] * (1 << shift_for(k, t)));
    return b;
}

}  // namespace mvs_test
