// Bit reader, the non-DCT cells and the coefficient codes of the
// MultiVariant codec.
//
// Every reader failure latches inside the BitReader and later reads answer
// 0, so the decoding loops below need no error checks per bit; the only loop
// that could spin on zero bits (the Huffman AC loop at position 63) checks
// the latch explicitly. Callers turn the latch into a ProtocolError with
// `status()` once the cell is done.

#include <array>
#include <bit>
#include <cstring>

#include "rfb_protocol/mvs.hpp"

namespace rfb_protocol::mvs {

// Maps a position in coefficient scan order to its row-major place in an 8x8 block. Position 2
// maps to 8, the first column of the second row. Records and cache entries are kept in scan order
// and planes in row-major order, so each move between them goes through this table.
const std::array<std::uint8_t, 64> kZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Luma steps that the MvsDecoder constructor loads, scaled by 16. They apply until a quantization
// update payload replaces them.
const std::array<std::uint8_t, 64> kDefaultLumaTable = {
    16, 11, 11, 14, 24, 22, 24, 33,  //
    11, 12, 11, 11, 26, 18, 19, 23,  //
    13, 13, 14, 24, 20, 21, 22, 28,  //
    13, 17, 14, 21, 23, 25, 34, 34,  //
    17, 22, 18, 25, 31, 32, 34, 44,  //
    24, 20, 17, 27, 35, 40, 44, 54,  //
    30, 35, 28, 30, 34, 44, 54, 64,  //
    35, 30, 33, 38, 45, 55, 65, 75,  //
};

// Chroma counterpart of the table above, shared by both chroma planes.
const std::array<std::uint8_t, 64> kDefaultChromaTable = {
    19, 19, 24, 47, 76, 99, 99, 99,  //
    19, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99,  //
    47, 66, 99, 99, 99, 99, 99, 99,  //
    76, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
};

// Reloads the 64-bit window from the byte that holds pos_, with the next unread bit moved to the
// top. For pos_ 13 it loads from byte 1, shifts out 5 used bits and leaves valid_ at 59. At least
// 57 bits are valid afterwards.
void BitReader::refill() {
    const std::uint64_t byte = pos_ >> 3;
    const std::uint64_t size = data_.size();
    std::uint64_t w = 0;
    // The first test must come before the subtraction, which is unsigned and would wrap once the
    // position is past the end.
    if (byte < size && size - byte >= 8) {
        const std::uint8_t* p = data_.data() + byte;
        for (int i = 0; i < 8; ++i) w = (w << 8) | p[i];
    } else {
        // Bytes past the end are filled with zeros. valid_ counts this padding too, so it does not
        // tell how much payload is left.
        for (std::uint64_t i = 0; i < 8; ++i)
            w = (w << 8) | (byte + i < size ? data_[byte + i] : 0u);
    }
    const unsigned skip = static_cast<unsigned>(pos_ & 7);
    window_ = w << skip;
    valid_ = 64 - skip;
}

namespace {

constexpr const char* kUnary = "MultiVariant unary value";

// Keeps the low 16 bits and does not saturate.
inline std::int16_t s16(std::int32_t v) {
    return static_cast<std::int16_t>(v);
}

// Counts one-bits up to the closing zero; `limit` ones in a row is an
// error. Reads the ones in one go from the window where it can; the
// reader's bound check still fails a prefix cut off by the payload's end.
inline unsigned read_unary(BitReader& r, unsigned limit) {
    unsigned ones = 0;
    for (;;) {
        const std::uint32_t w = r.peek32();
        const unsigned run = static_cast<unsigned>(std::countl_one(w));
        // Checked before anything is consumed, so ones stays below limit and the subtraction
        // cannot wrap. With limit 40, a first window of 32 ones passes, and 8 more ones in the
        // second window fail.
        if (ones + run >= limit) {
            r.get(limit - ones);
            r.fail(kUnary);
            return 0;
        }
        // A run below 32 means the closing zero is inside the window, so run + 1 is at most 32
        // bits.
        if (run < 32) {
            r.get(run + 1);  // the ones and the closing zero
            return ones + run;
        }
        // The whole window was ones, which gets this far just for limits above 32. The count goes
        // on in the next window.
        r.get(32);
        ones += 32;
        if (r.failed()) return 0;
    }
}

// ---- JPEG luminance AC table (ITU T.81 K.5), used for chroma refinements.

constexpr std::uint8_t kAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// Symbols in order of increasing code. The high nibble is the zero run and the low nibble the bit
// size of the value. kAcBits holds the number of codes for each length from 1 to 16, and its sum
// must equal the 162 entries here.
constexpr std::uint8_t kAcValues[162] = {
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

// Lookup tables for the canonical Huffman code, built at compile time from kAcBits and kAcValues.
// decode_symbol tries the 8-bit lookup first and walks the per-length arrays for longer codes.
struct HuffmanTable {
    // Codes of up to 8 bits, indexed by the next 8 bits: symbol and length
    // (length 0: a longer code).
    std::uint8_t fast_symbol[256]{};
    std::uint8_t fast_length[256]{};
    // Canonical walk for lengths 1..16.
    std::int32_t max_code[17]{};
    std::int32_t min_code[17]{};
    // Position in kAcValues of the first symbol of each code length.
    std::int32_t first_index[17]{};

    // Codes of one length are consecutive, and the counter doubles when the length grows. Length 2
    // gets 00 and 01, the counter goes from 2 to 4, and length 3 gets 100 for symbol 0x03.
    constexpr HuffmanTable() {
        std::int32_t code = 0;
        std::int32_t index = 0;
        for (int len = 1; len <= 16; ++len) {
            const int n = kAcBits[len - 1];
            min_code[len] = code;
            first_index[len] = index;
            // A length without codes gets -1, which no peeked code can be less than or equal to,
            // so the walk passes over it.
            max_code[len] = n > 0 ? code + n - 1 : -1;
            for (int i = 0; i < n; ++i, ++code, ++index) {
                if (len <= 8) {
                    // A short code owns every 8-bit index that starts with it. The 3-bit code 100
                    // fills the 32 entries from 0x80 to 0x9F.
                    const int span = 1 << (8 - len);
                    for (int j = 0; j < span; ++j) {
                        fast_symbol[(code << (8 - len)) + j] = kAcValues[index];
                        fast_length[(code << (8 - len)) + j] = static_cast<std::uint8_t>(len);
                    }
                }
            }
            code <<= 1;
        }
    }
};

constexpr HuffmanTable kAcTable{};

// One symbol of the AC table; latches an error when no code fits.
inline int decode_symbol(BitReader& r) {
    // Sixteen bits cover the longest code. They are only peeked, and the matching branch then
    // consumes just the code's own length, leaving the value bits for the caller.
    const std::uint32_t peek = r.peek16();
    const unsigned lead = peek >> 8;
    if (kAcTable.fast_length[lead] != 0) {
        const unsigned len = kAcTable.fast_length[lead];
        r.get(len);
        return kAcTable.fast_symbol[lead];
    }
    // Shorter codes were ruled out by the lookup. In a canonical code, the first length at which
    // the prefix does not exceed max_code is the right one, so no test against min_code is needed.
    for (int len = 9; len <= 16; ++len) {
        const auto code = static_cast<std::int32_t>(peek >> (16 - len));
        if (code <= kAcTable.max_code[len]) {
            r.get(static_cast<unsigned>(len));
            // The 9-bit code 503 has min_code 502 and first_index 18, so it selects entry 19,
            // symbol 0x32: a run of 3 and a size of 2.
            return kAcValues[kAcTable.first_index[len] + code - kAcTable.min_code[len]];
        }
    }
    // Fewer than 16 bits left means the code was cut off by the payload's
    // end rather than invalid.
    r.fail(r.bits_left() < 16 ? "MultiVariant bitstream" : "MultiVariant Huffman code");
    return -1;
}

}  // namespace

// ---- non-DCT cells ----

namespace {
inline void put_pixel(std::uint8_t* p, const std::array<std::uint8_t, 4>& c) {
    std::memcpy(p, c.data(), 4);
}
// Row flags, then a pixel byte for every row whose flag is 0; set pixels
// take `on`, clear ones `off`.
void decode_two_level(BitReader& r, const std::array<std::uint8_t, 4>& on,
                      const std::array<std::uint8_t, 4>& off, TileScratch scratch) {
    // The top flag bit belongs to the top row and the top pixel bit to the leftmost column. A cell
    // takes 8 bits when all rows are full and 72 when none is.
    const std::uint32_t flags = r.get(8);
    for (int row = 0; row < 8; ++row) {
        const bool full = ((flags >> (7 - row)) & 1) != 0;
        const std::uint32_t bits = full ? 0xFF : r.get(8);
        std::uint8_t* out = scratch.data() + row * kTileScratchStride;
        for (int col = 0; col < 8; ++col)
            put_pixel(out + 4 * col, ((bits >> (7 - col)) & 1) != 0 ? on : off);
    }
}
}  // namespace

void decode_bw_tile(BitReader& reader, TileScratch scratch) {
    static constexpr std::array<std::uint8_t, 4> kWhite = {0xFF, 0xFF, 0xFF, 0xFF};
    static constexpr std::array<std::uint8_t, 4> kBlack = {0x00, 0x00, 0x00, 0xFF};
    decode_two_level(reader, kWhite, kBlack, scratch);
}

// Reads 20 bits: 8 of luma, then 6 each of Cb and Cr. The chroma values are widened to steps of 4
// from -128 to 124, so a raw 32 is neutral.
std::array<std::uint8_t, 4> read_ycc(BitReader& reader) {
    const std::int32_t y = static_cast<std::int32_t>(reader.get(8));
    const std::int32_t cb = 4 * static_cast<std::int32_t>(reader.get(6)) - 128;
    const std::int32_t cr = 4 * static_cast<std::int32_t>(reader.get(6)) - 128;
    auto clamp = [](std::int32_t v) {
        return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    };
    // 16.16 fixed-point YCbCr conversion: 91881 is 1.402 times 65536, and adding 32768 rounds to
    // nearest. Luma 128 with cr 124 gives 302 for red, which is why the results are clamped.
    const std::int32_t r = y + ((91881 * cr + 32768) >> 16);
    const std::int32_t g = y + ((-22554 * cb - 46802 * cr + 32768) >> 16);
    const std::int32_t b = y + ((116130 * cb + 32768) >> 16);
    // Pixels are stored in the byte order blue, green, red, alpha.
    return {clamp(b), clamp(g), clamp(r), 0xFF};
}

void decode_color_tile(BitReader& reader, std::array<std::uint8_t, 4>& c0,
                       std::array<std::uint8_t, 4>& c1, std::array<std::uint8_t, 4>& c2,
                       TileScratch scratch) {
    // The colours belong to the caller and carry over between cells. With the reuse bit set no
    // colour is read, and the cell takes the last pair, or the last single colour, whichever the
    // first bit selects. The pair and c2 are kept apart, so a single-colour cell leaves the pair
    // alone.
    const bool two = reader.bit();
    const bool reuse = reader.bit();
    if (two) {
        if (!reuse) {
            c0 = read_ycc(reader);
            c1 = read_ycc(reader);
        }
        decode_two_level(reader, c0, c1, scratch);
        return;
    }
    if (!reuse) c2 = read_ycc(reader);
    for (std::size_t i = 0; i < kTileScratchBytes; i += 4) put_pixel(scratch.data() + i, c2);
}

// ---- coefficient codes ----

std::int32_t expand_dc(BitReader& reader) {
    // The unary prefix selects a magnitude class, followed by offset bits and a sign: 1, 2 to 3, 4
    // to 7, then blocks of 8. The bits 1110 101 1 give n = 3, 8 + 5 = 13 and a set sign, so -13.
    // After a failed prefix, n is 0 and the next bit reads as 0, so the result is 0.
    const unsigned n = read_unary(reader, 40);
    std::int32_t magnitude;
    switch (n) {
        case 0:
            if (!reader.bit()) return 0;
            magnitude = 1;
            break;
        case 1:
            magnitude = 2 + static_cast<std::int32_t>(reader.get(1));
            break;
        case 2:
            magnitude = 4 + static_cast<std::int32_t>(reader.get(2));
            break;
        default:
            magnitude =
                8 * static_cast<std::int32_t>(n) - 16 + static_cast<std::int32_t>(reader.get(3));
            break;
    }
    return reader.bit() ? -magnitude : magnitude;
}

unsigned skip_zeroes(BitReader& reader, unsigned k) {
    // Returns the new position, not the run length. Codes 0 to 2 skip 3 to 5 places; code 3 starts
    // at 6 and adds 3-bit groups for as long as a group is 7. From k = 10, groups 7 and 2 lead to
    // 25.
    const unsigned c = reader.get(2);
    if (c < 3) return k + c + 3;
    unsigned run = 6;
    for (;;) {
        const unsigned g = reader.get(3);
        run += g;
        // Stopping once the block is passed bounds the loop on a long row of sevens. The result
        // can be 64 or more, which ends the caller's loop.
        if (g != 7 || k + run >= 64) break;
    }
    return k + run;
}

std::int16_t partial_chroma_dc(BitReader& reader, std::int8_t coarse) {
    // A nonzero coarse value gets one more low bit, applied away from zero: 8 becomes 8 or 9, and
    // -8 becomes -8 or -9. A zero coarse value has no sign yet, so it takes the codes 0 for 0, 10
    // for 1 and 11 for -1.
    if (coarse != 0) {
        const std::int32_t v = static_cast<std::int32_t>(reader.get(1));
        return s16(coarse > 0 ? coarse + v : coarse - v);
    }
    if (!reader.bit()) return 0;
    return reader.bit() ? -1 : 1;
}

void decode_huffman_ac(BitReader& reader, unsigned count, std::array<std::int16_t, 64>& plane) {
    // The count is the last scan position that may be coded. Byte values of 64 and above are
    // treated as 64, and 0 means the plane has no AC codes, so no bit is read.
    const unsigned limit = (count & 0xC0) != 0 ? 64 : count;
    if (limit == 0) return;
    unsigned m = 0;
    while (!reader.failed()) {
        const int rs = decode_symbol(reader);
        if (rs < 0) return;
        const unsigned run = static_cast<unsigned>(rs) >> 4;
        const unsigned size = static_cast<unsigned>(rs) & 15;
        if (size != 0) {
            const std::uint32_t bits = reader.get(size);
            std::int32_t value = static_cast<std::int32_t>(bits);
            // JPEG sign extension: a clear top bit marks a negative value. With size 3, bits 5
            // stay 5, while bits 2 become 2 - 7 = -5.
            if (bits < (1u << (size - 1))) value -= (1 << size) - 1;
            unsigned k = m + run + 1;
            // Keeps the table index in range when a run leads past the block. With limit 64, m
            // then stays at 63 and further values overwrite the same place until an end code, a
            // 16-zero run or the latch stops the loop.
            if (k > 63) k = 63;
            plane[kZigZag[k]] = s16(value);
            m = k;
            if (m >= limit) return;
        } else if (run == 15) {
            // Run 15 with size 0 stands for sixteen zeros and carries no value.
            m += 16;
            if (m >= limit) return;
        } else {
            return;  // end of block
        }
    }
}

// ---- intra DCT cell ----

MvsResult<void> decode_normal_dct(BitReader& reader, std::uint8_t t1, std::uint8_t t2,
                                  MvsCoefficients& block, const MvsTileRecord* previous,
                                  MvsTileRecord& record) {
    if (reader.bit()) {
        // Repeat of the previous DCT cell: luma and chroma DC stay.
        if (previous != nullptr) {
            const std::int16_t cb_dc = block.cb[0];
            const std::int16_t cr_dc = block.cr[0];
            block.cb.fill(0);
            block.cr.fill(0);
            block.cb[0] = cb_dc;
            block.cr[0] = cr_dc;
            // The whole record is copied, its update counter and copy tag included, not just the
            // coefficients.
            record = *previous;
        } else {
            block = MvsCoefficients{};
        }
        return reader.status();
    }
    // The DC values are coded as differences from the previous DCT cell, so they must be saved
    // before the block is cleared.
    const std::int16_t prev_y = block.y[0];
    const std::int16_t prev_cb = block.cb[0];
    const std::int16_t prev_cr = block.cr[0];
    block = MvsCoefficients{};
    const bool keep_chroma = reader.bit();
    const bool second = reader.bit();
    // The chosen threshold goes into the record as well, because decode_partial_dct must call
    // shift_for with the same value to read the right number of bits.
    const unsigned threshold = second ? t2 : t1;
    if (!keep_chroma) {
        // A newly coded chroma DC is even, which leaves its low bit for partial_chroma_dc to
        // supply. With a previous value of -5 and a difference of 3, the result is -4 - 6 = -10.
        const std::int32_t d_cb = expand_dc(reader);
        const std::int32_t d_cr = expand_dc(reader);
        // Prediction from the previous DC rounded toward zero to even.
        block.cb[0] = s16((prev_cb - prev_cb % 2) - 2 * d_cb);
        block.cr[0] = s16((prev_cr - prev_cr % 2) - 2 * d_cr);
    } else {
        block.cb[0] = prev_cb;
        block.cr[0] = prev_cr;
    }
    // The difference is subtracted: 10 with a coded 3 gives 7.
    block.y[0] = s16(prev_y - expand_dc(reader));

    unsigned k = 1;
    while (k < 64 && !reader.failed()) {
        // The number of low bits left out at this position. Values are scaled up by it here, and a
        // later refinement reads that many bits to fill them in.
        const unsigned shift = shift_for(k, threshold);
        if (reader.bit()) {
            const unsigned n = read_unary(reader, k <= 5 ? 34 : 20) + 1;
            std::uint32_t v;
            std::int32_t magnitude;
            if (k <= 5) {
                // The classes join without gaps: n from 1 to 4 covers 2 to 17 in steps of four,
                // and n = 5 goes on at 18 with eight values per class.
                if (n <= 4) {
                    v = reader.get(3);
                    magnitude = 4 * static_cast<std::int32_t>(n) - 2;
                } else {
                    v = reader.get(4);
                    magnitude = 8 * static_cast<std::int32_t>(n) - 22;
                }
            } else if (n == 1) {
                // From position 6 on the classes are 2 to 3, 4 to 7, then blocks of eight starting
                // at 8.
                v = reader.get(2);
                magnitude = 2;
            } else if (n == 2) {
                v = reader.get(3);
                magnitude = 4;
            } else {
                v = reader.get(4);
                magnitude = 8 * static_cast<std::int32_t>(n) - 16;
            }
            // The lowest bit of v is the sign and the rest is the offset within the class. At k =
            // 3 with n = 2 and v = 5, the magnitude is 6 + 2 = 8 and the value -8, before scaling.
            magnitude += static_cast<std::int32_t>(v >> 1);
            const std::int32_t scaled = magnitude * (1 << shift);
            block.y[kZigZag[k]] = s16((v & 1) != 0 ? -scaled : scaled);
            ++k;
            continue;
        }
        // Codes 0, 2 and 3 stand for zero, plus one unit and minus one unit. Code 1 needs another
        // bit to tell the end of the block from a zero run.
        const unsigned t = reader.get(2);
        if (t == 0) {
            ++k;
        } else if (t == 2) {
            block.y[kZigZag[k]] = s16(1 << shift);
            ++k;
        } else if (t == 3) {
            block.y[kZigZag[k]] = s16(-(1 << shift));
            ++k;
        } else if (!reader.bit()) {
            break;  // end of block
        } else {
            // A zero run that reaches past the block ends it like the end code:
            // the record must describe the block that is drawn, or a later
            // refinement of this cell would refine stale coefficients.
            k = skip_zeroes(reader, k);
        }
    }
    // Checked before the record's coefficients are written, so a cell cut short does not replace
    // them with partial data.
    VC_TRY(reader.status());
    record.has_coefficients = 1;
    record.threshold = static_cast<std::uint8_t>(threshold);
    // Stored in scan order, so decode_partial_dct can index by k directly. Only the low 8 bits of
    // each value are kept here, while the block keeps all 16.
    for (unsigned i = 0; i < 64; ++i)
        record.coarse_luma[i] = static_cast<std::int8_t>(block.y[kZigZag[i]]);
    record.coarse_cb_dc = static_cast<std::int8_t>(block.cb[0]);
    record.coarse_cr_dc = static_cast<std::int8_t>(block.cr[0]);
    return {};
}

// ---- inter refinement ----

MvsResult<MvsCoefficients> decode_partial_dct(BitReader& reader, std::uint8_t q1, std::uint8_t q2,
                                              const MvsTileRecord& record) {
    MvsCoefficients block{};
    const unsigned threshold = record.threshold;
    // The luma DC is taken over as it is; no refinement bits exist for it.
    block.y[0] = record.coarse_luma[0];
    // Positions after last stay zero in the result, even where the coarse value was not zero.
    const unsigned last = reader.get(6);
    for (unsigned k = 1; k <= last; ++k) {
        const std::int32_t c = record.coarse_luma[k];
        std::int32_t value;
        if (c != 0) {
            const auto v = static_cast<std::int32_t>(reader.get(shift_for(k, threshold)));
            // The refinement bits extend the magnitude away from zero. A coarse 12 with a shift of
            // 2 and bits 3 becomes 15, and -12 becomes -15.
            value = c > 0 ? c + v : c - v;
        } else if (threshold >= 15 && k < threshold) {
            // Below a threshold of at least 15, a coefficient that was coarsely zero can only
            // become 0, 1 or -1, so it uses this short code in place of expand_dc.
            value = !reader.bit() ? 0 : (reader.bit() ? -1 : 1);
        } else {
            value = expand_dc(reader);
        }
        block.y[kZigZag[k]] = s16(value);
    }
    // Cr comes before Cb here, the reverse of the intra cell. Swapping the two would misread every
    // bit that follows.
    block.cr[0] = partial_chroma_dc(reader, record.coarse_cr_dc);
    decode_huffman_ac(reader, q1, block.cr);
    block.cb[0] = partial_chroma_dc(reader, record.coarse_cb_dc);
    decode_huffman_ac(reader, q2, block.cb);
    VC_TRY(reader.status());
    return block;
}

}  // namespace rfb_protocol::mvs
