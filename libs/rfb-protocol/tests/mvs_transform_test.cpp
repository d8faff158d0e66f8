// MultiVariant block layer: bit reader, coefficient codes, inverse DCT and
// colour conversion, checked against the step-by-step reference and the
// ideal floating-point transforms.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "rfb_protocol/mvs.hpp"
#include "rfb_protocol_testing/mvs_encoder.hpp"
#include "rfb_protocol_testing/mvs_reference.hpp"

namespace {

using namespace rfb_protocol::mvs;
using mvs_test::BitWriter;

// Turns a string of '0' and '1' into packed bytes. Other characters are skipped, so a long pattern
// may contain spaces.
std::vector<std::uint8_t> bits_of(const char* text) {
    BitWriter w;
    for (const char* p = text; *p; ++p)
        if (*p == '0' || *p == '1') w.bit(*p == '1');
    return w.bytes();
}

TEST(MvsBitReader, ReadsMsbFirstAcrossRefillsAndFailsPastTheEnd) {
    std::vector<std::uint8_t> data(19);
    // The cast wraps the pattern modulo 256: byte 7 would be 264 and becomes 8. Neighbouring bytes
    // differ, so a read at the wrong byte shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 5);
    // Read in uneven pieces and compare with a bit-by-bit view.
    BitReader r(data, 3);
    std::uint64_t pos = 3;
    // The independent view of the stream: bit p lives in byte p / 8, with the highest bit first.
    // For p = 3 that is byte 0 shifted right by 4.
    auto bit_at = [&](std::uint64_t p) { return (data[p / 8] >> (7 - p % 8)) & 1; };
    // The lengths add up to 143, so a start at bit 3 ends at bit 146. The two 32-bit and
    // near-32-bit reads begin off a byte boundary, which makes a single get() span several bytes.
    const unsigned sizes[] = {1, 7, 13, 32, 5, 24, 16, 3, 9, 31, 2};
    for (unsigned n : sizes) {
        std::uint32_t expect = 0;
        for (unsigned i = 0; i < n; ++i) expect = (expect << 1) | bit_at(pos + i);
        ASSERT_EQ(r.get(n), expect) << "at bit " << pos;
        pos += n;
    }
    ASSERT_EQ(pos, 146u);
    // Bit 146 is bit 2 of byte 18, so exactly the low six bits of the last byte remain. Taking
    // them must not count as an overrun.
    EXPECT_EQ(r.get(6), (std::uint32_t{data[18]} >> 0) & 0x3F);  // exactly to the end
    EXPECT_FALSE(r.failed());
    // A read past the end yields 0 and puts the reader into its failed state. The caller has to
    // check failed(), because 0 is also an ordinary value.
    EXPECT_EQ(r.get(1), 0u);
    ASSERT_TRUE(r.failed());
    EXPECT_STREQ(r.error(), "MultiVariant bitstream");
    // The first failure stays.
    r.fail("MultiVariant unary value");
    EXPECT_STREQ(r.error(), "MultiVariant bitstream");
    EXPECT_EQ(r.status().error(), rfb_protocol::ProtocolError::malformed("MultiVariant bitstream"));
}

// The code is n ones, a zero, extra bits, then a sign bit where 1 means negative. The magnitude
// starts at 2 with one extra bit for n = 1, at 4 with two for n = 2, and at 8n - 16 with three
// from n = 3 on. So 111 0 010 1 gives 8 + 2 = 10, negated. With n = 0 one bit tells 0 from
// magnitude 1, and zero has no sign bit.
TEST(MvsCoding, SignedValueCode) {
    struct Case {
        const char* bits;
        std::int32_t value;
    };
    const Case cases[] = {
        {"00", 0},    {"010", 1},    {"011", -1},       {"1010", 3},
        {"1001", -2}, {"110110", 7}, {"11100101", -10}, {"111100000", 16},
    };
    for (const Case& c : cases) {
        const auto data = bits_of(c.bits);
        BitReader r(data, 0);
        EXPECT_EQ(expand_dc(r), c.value) << c.bits;
        // The position must equal the code length, as a value that is right after too many or too
        // few bits would misplace whatever follows it.
        EXPECT_EQ(r.position(), std::strlen(c.bits)) << c.bits;
        EXPECT_FALSE(r.failed());
    }
    // Round trip of the whole range, back to back in one stream.
    BitWriter w;
    // 303 is the largest magnitude the code can hold: 39 ones give the base 8 * 39 - 16 = 296, and
    // three extra bits add up to 7. Writing the codes without gaps means one wrong length spoils
    // the values after it.
    for (int v = -303; v <= 303; ++v) mvs_test::put_signed(w, v);
    BitReader r(w.bytes(), 0);
    for (int v = -303; v <= 303; ++v) ASSERT_EQ(expand_dc(r), v);
    EXPECT_FALSE(r.failed());
}

TEST(MvsCoding, UnaryPrefixLimits) {
    {  // 39 ones still decode, 40 fail
        BitWriter w;
        for (int i = 0; i < 39; ++i) w.bit(true);
        // These five bits are the terminating zero, the extra bits 000 and the sign 1, so the
        // result is the base 296, negated.
        w.put(0b00001, 5);
        BitReader r(w.bytes(), 0);
        EXPECT_EQ(expand_dc(r), -(8 * 39 - 16));
        EXPECT_FALSE(r.failed());
    }
    {
        BitWriter w;
        // 48 ones fill six bytes, so the limit of 40 is reached while data remains. With a shorter
        // stream the reader could report the end of the bitstream instead of the unary error.
        for (int i = 0; i < 48; ++i) w.bit(true);
        BitReader r(w.bytes(), 0);
        expand_dc(r);
        EXPECT_STREQ(r.error(), "MultiVariant unary value");
    }
    // Luma AC: 34 ones at positions 1..5 and 20 ones at 6..63 fail.
    for (int k : {1, 6}) {
        // Each position class is tried with the longest prefix that still decodes and with one
        // more: 33 and 34 ones at k = 1, 19 and 20 at k = 6.
        for (int ones : {k == 1 ? 33 : 19, k == 1 ? 34 : 20}) {
            BitWriter w;
            w.put(0b010, 3);                              // R = 0, K = 1, S = 0
            w.put(0b00, 2);                               // dY = 0
            for (int z = 1; z < k; ++z) w.put(0b000, 3);  // zeros up to k
            w.bit(true);                                  // nonzero
            for (int i = 0; i < ones; ++i) w.bit(true);
            // The zeros end the prefix and supply the bits that follow it, and the ones after them
            // are filler. The filler need not form a complete block, so the decodable case looks
            // at the coefficient alone and not at res.
            w.put(0, 8);
            w.put(0xFFFF, 16);
            MvsCoefficients block{};
            MvsTileRecord record;
            BitReader r(w.bytes(), 0);
            const auto res = decode_normal_dct(r, 10, 20, block, nullptr, record);
            const bool limit = ones == (k == 1 ? 34 : 20);
            if (limit) {
                ASSERT_FALSE(res);
                EXPECT_EQ(res.error(),
                          rfb_protocol::ProtocolError::malformed("MultiVariant unary value"));
            } else {
                EXPECT_NE(block.y[kZigZag[k]], 0) << "k " << k;
            }
        }
    }
}

TEST(MvsCoding, ZigZagIsTheJpegOrder) {
    // Walk the anti-diagonals, alternating direction.
    std::array<std::uint8_t, 64> order{};
    int i = 0;
    // s is row + column. Even diagonals run upwards and odd ones downwards: s = 1 gives 1, 8 and s
    // = 2 gives 16, 9, 2.
    for (int s = 0; s < 15; ++s) {
        for (int t = 0; t < 8; ++t) {
            const int row = (s % 2 == 0) ? s - t : t;
            const int col = s - row;
            // Later diagonals leave the 8 x 8 block. At s = 8, t = 0 gives row 8, which is
            // skipped, and the walk starts at row 7, column 1.
            if (s % 2 == 0 && (row < 0 || row > 7 || col < 0 || col > 7)) continue;
            if (s % 2 == 1 && (row > 7 || col < 0 || col > 7)) continue;
            order[i++] = static_cast<std::uint8_t>(8 * row + col);
        }
    }
    ASSERT_EQ(i, 64);
    EXPECT_EQ(order, kZigZag);
}

TEST(MvsCoding, ShiftFollowsTheThreshold) {
    // The first argument is the zig-zag position and the second the threshold T. The last two
    // checks sit on the switch: position 14 is below T = 15, but with T = 14 it is both in the T <
    // 15 group and at the threshold.
    EXPECT_EQ(shift_for(10, 20), 1u);  // T >= 15: 1 below T, 3 from T
    EXPECT_EQ(shift_for(20, 20), 3u);
    EXPECT_EQ(shift_for(4, 5), 3u);  // T < 15: 3 below T, 4 from T
    EXPECT_EQ(shift_for(10, 5), 4u);
    EXPECT_EQ(shift_for(14, 15), 1u);
    EXPECT_EQ(shift_for(14, 14), 4u);
}

// Every magnitude at every position class survives the luma AC code, with
// every way of ending the block, and the record keeps the low 8 bits.
TEST(MvsCoding, NormalDctRoundTrip) {
    std::mt19937 rng(7);
    // The options cycle with periods 2, 3, 4 and 9, so flags, densities and block endings meet in
    // many combinations. The fixed seed makes a failing trial number reproducible.
    for (int trial = 0; trial < 400; ++trial) {
        mvs_test::DctCell cell;
        cell.keep_chroma = trial % 3 == 0;
        cell.second_threshold = trial % 2 == 0;
        // 607 values shifted by 303 cover -303..303, the full range of the signed value code.
        cell.d_cb = static_cast<int>(rng() % 607) - 303;
        cell.d_cr = static_cast<int>(rng() % 607) - 303;
        cell.d_y = static_cast<int>(rng() % 607) - 303;
        const int density = 1 + trial % 9;
        for (unsigned k = 1; k < 64; ++k) {
            // A position stays zero when the draw from 0..9 reaches the density, so blocks range
            // from about 10 % to 90 % nonzero.
            if (static_cast<int>(rng() % 10) >= density) continue;
            // Positions 1..5 and 6..63 have different unary limits, so the largest magnitude
            // differs as well.
            const int max = k <= 5 ? 257 : 151;
            int m = static_cast<int>(rng() % static_cast<unsigned>(max)) + 1;
            cell.levels[k] = (rng() & 1) ? -m : m;
        }
        cell.end = static_cast<mvs_test::DctCell::End>(trial % 3);
        cell.use_runs = trial % 4 != 0;
        const std::uint8_t t1 = static_cast<std::uint8_t>(rng() % 64);
        const std::uint8_t t2 = static_cast<std::uint8_t>(rng() % 64);

        MvsCoefficients prev{};
        // The block passed to the decoder is both input and output: it carries the previous
        // coefficients in. Luma DC may start anywhere in the 16-bit range, while chroma DC has its
        // lowest bit cleared and so starts even.
        prev.y[0] = static_cast<std::int16_t>(rng());
        prev.cb[0] = static_cast<std::int16_t>(rng() & ~1u);
        prev.cr[0] = static_cast<std::int16_t>(rng() & ~1u);
        prev.cb[5] = 99;  // chroma AC never carries over

        BitWriter w;
        mvs_test::IntraCell ic;
        ic.kind = 5;
        ic.dct = cell;
        auto payload = mvs_test::encode_intra({ic}, {t1, t2});
        // Bytes 3 to 5 of the payload hold the cell data's offset as a big-endian 24-bit byte
        // count. BitReader takes a bit position, hence the factor 8 below.
        const std::uint64_t offset =
            (std::uint64_t{payload[3]} << 16) | (payload[4] << 8) | payload[5];
        BitReader r(payload, offset * 8);
        MvsCoefficients block = prev;
        MvsTileRecord record;
        ASSERT_TRUE(decode_normal_dct(r, t1, t2, block, nullptr, record)) << trial;
        // The byte 0x6D is expected directly behind the cell's code. A decoder that took one bit
        // too many or too few would read it shifted.
        EXPECT_EQ(r.get(8), 0x6Du) << "stream misaligned, trial " << trial;
        const MvsCoefficients expect = mvs_test::expected_block(cell, prev, t1, t2);
        ASSERT_EQ(block, expect) << trial;
        EXPECT_EQ(record.has_coefficients, 1);
        EXPECT_EQ(record.threshold, cell.second_threshold ? t2 : t1);
        // coarse_luma is kept in zig-zag order while y is in row order, so the index goes through
        // kZigZag. Keeping the low 8 bits means wrapping, not clamping: 302 is recorded as 46.
        for (unsigned k = 0; k < 64; ++k)
            EXPECT_EQ(record.coarse_luma[k], static_cast<std::int8_t>(expect.y[kZigZag[k]]));
        EXPECT_EQ(record.coarse_cb_dc, static_cast<std::int8_t>(expect.cb[0]));
        EXPECT_EQ(record.coarse_cr_dc, static_cast<std::int8_t>(expect.cr[0]));
    }
}

// A leading 1 bit selects the repeat form. Luma and the chroma DCs stay as they are in the block,
// while chroma AC is cleared, which is why cb[1] and cr[8] start out nonzero.
TEST(MvsCoding, RepeatCell) {
    MvsCoefficients block{};
    block.y[0] = 40;
    block.y[9] = -8;
    block.cb[0] = 6;
    block.cb[1] = 3;
    block.cr[0] = -4;
    block.cr[8] = 2;
    MvsTileRecord previous;
    previous.has_coefficients = 1;
    previous.threshold = 17;
    previous.coarse_luma[3] = 5;
    const auto one = bits_of("1");
    {
        BitReader r(one, 0);
        MvsCoefficients b = block;
        MvsTileRecord record;
        // A counter that differs from the previous record shows that the copy replaces the other
        // fields too, not just the coefficients.
        record.update_counter = 3;
        ASSERT_TRUE(decode_normal_dct(r, 1, 2, b, &previous, record));
        MvsCoefficients expect = block;
        expect.cb[1] = 0;
        expect.cr[8] = 0;
        EXPECT_EQ(b, expect);
        EXPECT_EQ(record, previous);  // copied whole
    }
    {  // no previous DCT cell: an all-zero block, the record untouched
        BitReader r(one, 0);
        MvsCoefficients b = block;
        MvsTileRecord record;
        record.threshold = 9;
        ASSERT_TRUE(decode_normal_dct(r, 1, 2, b, nullptr, record));
        EXPECT_EQ(b, MvsCoefficients{});
        EXPECT_EQ(record.threshold, 9);
        EXPECT_EQ(record.has_coefficients, 0);
    }
}

TEST(MvsCoding, ScaleByThreshold) {
    // Level 3 at position 10: T = 20 scales by 2, T = 5 by 16.
    for (auto [t, scale] : {std::pair{20, 2}, std::pair{5, 16}}) {
        mvs_test::DctCell cell;
        cell.keep_chroma = true;
        cell.levels[10] = 3;
        mvs_test::IntraCell ic;
        ic.kind = 5;
        ic.dct = cell;
        auto p = mvs_test::encode_intra({ic}, {static_cast<std::uint8_t>(t), 0});
        // The same offset field as in the round trip, but its top byte is left out: a payload with
        // one small cell fits in the lower 16 bits.
        BitReader r(p, ((std::uint64_t{p[4]} << 8) | p[5]) * 8);
        MvsCoefficients b{};
        MvsTileRecord record;
        ASSERT_TRUE(decode_normal_dct(r, static_cast<std::uint8_t>(t), 0, b, nullptr, record));
        // Position 10 is below T = 20, so the shift is 1 and 3 becomes 6. With T = 5 it is past
        // the threshold, the shift is 4 and 3 becomes 48. The record holds the scaled value, not
        // the level.
        EXPECT_EQ(b.y[kZigZag[10]], 3 * scale);
        EXPECT_EQ(record.coarse_luma[10], 3 * scale);
    }
}

TEST(MvsCoding, ZeroRunOfSevensStopsAtTheBlockEnd) {
    // k = 2, c = 3: run 6, then groups of 7 while k + run < 64: 6 + 7 * 8 = 62
    // reaches 64, so after eight groups no further group is read.
    BitWriter w;
    w.put(0b0011, 4);
    w.put(3, 2);
    for (int i = 0; i < 8; ++i) w.put(7, 3);
    w.put(0b101, 3);  // the bits after the run
    BitReader r(w.bytes(), 0);
    // The four leading bits are taken here, since skip_zeroes starts at the two-bit count c. It
    // returns the position after the run, not the run's length.
    EXPECT_EQ(r.get(4), 0b0011u);
    EXPECT_EQ(skip_zeroes(r, 2), 64u);
    // A ninth group would have swallowed these three bits, so finding them intact shows that
    // reading stopped at 64.
    EXPECT_EQ(r.get(3), 0b101u);
    // Short runs: c < 3 advances by c + 3.
    const auto two = bits_of("10");
    BitReader r2(two, 0);
    // c = 2 gives a run of 5, and 10 + 5 = 15.
    EXPECT_EQ(skip_zeroes(r2, 10), 15u);
}

TEST(MvsCoding, HuffmanChromaAc) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 300; ++trial) {
        std::array<int, 64> values{};
        // One trial in five uses a count from 64 to 255. Such counts must decode like 64, because
        // a block has no positions beyond 63.
        const unsigned count = trial % 5 == 0 ? 0x40 + (rng() % 0xC0) : 64;
        for (unsigned k = 1; k < 64; ++k)
            if (rng() % 5 == 0) {
                // Magnitudes of 1..1023 take up to ten bits, the largest size category of JPEG
                // baseline AC coefficients.
                const int v = static_cast<int>(rng() % 1023) + 1;
                values[k] = (rng() & 1) ? -v : v;
            }
        BitWriter w;
        mvs_test::put_huffman_ac(w, values, count);
        w.put(0x5A, 8);
        BitReader r(w.bytes(), 0);
        std::array<std::int16_t, 64> plane{};
        decode_huffman_ac(r, count, plane);
        ASSERT_FALSE(r.failed()) << trial;
        EXPECT_EQ(r.get(8), 0x5Au) << trial;
        for (unsigned k = 1; k < 64; ++k) EXPECT_EQ(plane[kZigZag[k]], values[k]) << trial;
        // Slot 0 belongs to the DC value, which is decoded elsewhere, so AC decoding must leave it
        // alone.
        EXPECT_EQ(plane[0], 0);
    }
    {  // count 0: no AC, nothing read
        const auto data = bits_of("1111");
        BitReader r(data, 0);
        std::array<std::int16_t, 64> plane{};
        decode_huffman_ac(r, 0, plane);
        EXPECT_EQ(r.position(), 0u);
    }
    {  // a small count stops after the coefficient at or past it
        std::array<int, 64> values{};
        // The coefficient at zig-zag position 2 reaches the count of 2, so decoding ends there and
        // 0xA5 must be the next byte.
        values[2] = 5;
        BitWriter w;
        mvs_test::put_huffman_ac(w, values, 2);
        w.put(0xA5, 8);
        BitReader r(w.bytes(), 0);
        std::array<std::int16_t, 64> plane{};
        decode_huffman_ac(r, 2, plane);
        EXPECT_EQ(plane[kZigZag[2]], 5);
        EXPECT_EQ(r.get(8), 0xA5u);
    }
    {  // a position past 63 lands on 63, and decoding goes on to the end code
        BitWriter w;
        for (int i = 0; i < 3; ++i) mvs_test::put_ac_symbol(w, 0xF0);  // m = 48
        // A run of 15 and the coefficient itself take the position from 48 to 64. The low digit 1
        // announces one value bit, and a 1 there means +1.
        mvs_test::put_ac_symbol(w, 0xF1);                              // k = 64
        w.put(1, 1);
        // Position 63 is still below the count of 64, so the decoder keeps reading symbols and
        // needs this end code before 0xC3.
        mvs_test::put_ac_symbol(w, 0x00);
        w.put(0xC3, 8);
        BitReader r(w.bytes(), 0);
        std::array<std::int16_t, 64> plane{};
        decode_huffman_ac(r, 64, plane);
        EXPECT_EQ(plane[63], 1);
        EXPECT_EQ(r.get(8), 0xC3u);
    }
    {  // sixteen ones: no such code
        // 32 bits are supplied so that the data does not run out first, which would give the
        // bitstream error instead.
        const auto data = bits_of("1111111111111111 1111111111111111");
        BitReader r(data, 0);
        std::array<std::int16_t, 64> plane{};
        decode_huffman_ac(r, 64, plane);
        EXPECT_STREQ(r.error(), "MultiVariant Huffman code");
    }
    {  // a code cut off by the payload's end
        // Eight ones only begin a longer code, so the reader hits the end before the code can be
        // judged invalid.
        const auto data = bits_of("11111111");
        BitReader r(data, 0);
        std::array<std::int16_t, 64> plane{};
        decode_huffman_ac(r, 64, plane);
        EXPECT_STREQ(r.error(), "MultiVariant bitstream");
    }
}

TEST(MvsCoding, PartialChromaDc) {
    struct Case {
        std::int8_t coarse;
        const char* bits;
        std::int16_t value;
    };
    // A nonzero coarse value already fixes the sign, so one bit decides whether the magnitude
    // grows by 1: -5 with a 1 becomes -6. From 0 the sign is unknown, so a 1 is followed by a sign
    // bit. The position check below confirms that this second bit is read for 0 alone.
    const Case cases[] = {{5, "1", 6}, {5, "0", 5},  {-5, "1", -6},
                          {0, "0", 0}, {0, "10", 1}, {0, "11", -1}};
    for (const Case& c : cases) {
        const auto data = bits_of(c.bits);
        BitReader r(data, 0);
        EXPECT_EQ(partial_chroma_dc(r, c.coarse), c.value);
        EXPECT_EQ(r.position(), std::strlen(c.bits));
    }
}

// ---- transform ----

std::array<std::int16_t, 64> random_plane(std::mt19937& rng, int max, int density) {
    // Index 0 is drawn for any density, the other entries with a chance of density percent, so
    // density 0 leaves a DC-only block. Values lie in -max..max, and a max of 32767 therefore
    // never produces -32768.
    std::array<std::int16_t, 64> p{};
    for (int i = 0; i < 64; ++i)
        if (i == 0 || static_cast<int>(rng() % 100) < density)
            p[i] = static_cast<std::int16_t>(static_cast<int>(rng() % (2 * max + 1)) - max);
    return p;
}

MvsQuantiser quantiser_of(const std::array<std::uint8_t, 64>& table) {
    MvsQuantiser q{};
    // Table entries are scaled by 16 for the fixed-point transform. The largest byte gives 255 *
    // 16 = 4080, which fits in 16 bits.
    for (int i = 0; i < 64; ++i) q[i] = static_cast<std::int16_t>(table[i] * 16);
    return q;
}

TEST(MvsTransform, MatchesTheStepByStepReferenceExactly) {
    std::mt19937 rng(11);
    const MvsQuantiser luma = quantiser_of(kDefaultLumaTable);
    const MvsQuantiser chroma = quantiser_of(kDefaultChromaTable);
    MvsQuantiser big{};
    // The largest factor quantiser_of can produce, at each position. Multiplied by coefficients
    // near 32767 it goes far beyond 16 bits, so wrapping and saturation have to agree with the
    // reference at each step.
    big.fill(255 * 16);
    for (int trial = 0; trial < 3000; ++trial) {
        // Moderate blocks, DC-only blocks and blocks that saturate and wrap.
        const int max = trial % 3 == 0 ? 20 : (trial % 3 == 1 ? 300 : 32767);
        const int density = trial % 7 == 0 ? 0 : 5 + trial % 60;
        const auto coef = random_plane(rng, max, density);
        // Multiples of 4 use the large quantiser, odd trials the luma table and the remaining even
        // trials the chroma table.
        const MvsQuantiser& q = trial % 4 == 0 ? big : (trial % 2 ? luma : chroma);
        std::array<std::int16_t, 64> out{};
        idct(coef, q, out);
        ASSERT_EQ(out, mvs_test::ref_idct(coef, q)) << "trial " << trial;
    }
}

TEST(MvsTransform, ApproximatesTheIdealInverseDct) {
    std::mt19937 rng(5);
    const MvsQuantiser luma = quantiser_of(kDefaultLumaTable);
    double worst = 0;
    for (int trial = 0; trial < 500; ++trial) {
        // Levels stay within 6 because the ideal transform works in floating point and has no
        // 16-bit wrap or saturation to compare with.
        const auto coef = random_plane(rng, 6, 30);
        std::array<std::int16_t, 64> out{};
        idct(coef, luma, out);
        const auto ideal = mvs_test::ideal_idct(coef, luma);
        for (int i = 0; i < 64; ++i) worst = std::max(worst, std::abs(out[i] - ideal[i]));
    }
    // Samples are 64 x the level: stay within a third of a level.
    EXPECT_LT(worst, 24.0);
}

TEST(MvsTransform, DcOnlyBlockIsFlat) {
    const MvsQuantiser luma = quantiser_of(kDefaultLumaTable);
    for (int dc : {-127, -1, 0, 1, 7, 100, 127}) {
        std::array<std::int16_t, 64> coef{};
        coef[0] = static_cast<std::int16_t>(dc);
        std::array<std::int16_t, 64> out{};
        idct(coef, luma, out);
        // With DC alone the samples must be identical, not just close, so rounding may not depend
        // on the position in the block.
        for (int i = 1; i < 64; ++i) ASSERT_EQ(out[i], out[0]);
        EXPECT_EQ(out, mvs_test::ref_idct(coef, luma));
        // DC x 256 x cos(pi/4)^2 = DC x 128 with the 16 x 16 luma DC quantiser.
        EXPECT_NEAR(out[0], dc * 16 * 16 * 0.5, 2.0);
    }
}

TEST(MvsColour, MatchesTheStepByStepReferenceExactly) {
    std::mt19937 rng(13);
    for (int trial = 0; trial < 2000; ++trial) {
        MvsPixelBlock p;
        // At 64 units per level, 9000 is about 140 levels, a little beyond the nominal 128. The
        // other half of the trials spans nearly the whole 16-bit range to exercise clamping.
        const int max = trial % 2 ? 9000 : 32767;
        for (int i = 0; i < 64; ++i) {
            p.y[i] = static_cast<std::int16_t>(static_cast<int>(rng() % (2 * max + 1)) - max);
            p.cb[i] = static_cast<std::int16_t>(static_cast<int>(rng() % (2 * max + 1)) - max);
            p.cr[i] = static_cast<std::int16_t>(static_cast<int>(rng() % (2 * max + 1)) - max);
        }
        std::array<std::uint8_t, 256> out{};
        // Eight pixels of four bytes make a 32-byte row, so stride 32 packs the 8 rows into the
        // 256 bytes without gaps.
        render_pixels(p, out, 32);
        ASSERT_EQ(out, mvs_test::ref_render(p)) << trial;
    }
}

TEST(MvsColour, ApproximatesTheJfifEquations) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 200; ++trial) {
        MvsPixelBlock p;
        for (int i = 0; i < 64; ++i) {
            // -8192..8191 is the nominal sample range: -128 up to just under 128 levels at 64
            // units each.
            p.y[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 16384) - 8192);
            p.cb[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 16384) - 8192);
            p.cr[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 16384) - 8192);
        }
        std::array<std::uint8_t, 256> out{};
        render_pixels(p, out, 32);
        for (int i = 0; i < 64; ++i) {
            const auto rgb = mvs_test::ideal_rgb(p.y[i], p.cb[i], p.cr[i]);
            for (int c = 0; c < 3; ++c) {
                const double want = std::clamp(rgb[c], 0.0, 255.0);
                // Output bytes are in the order B, G, R, A while rgb starts with red, so channel c
                // sits at byte 2 - c.
                ASSERT_NEAR(out[4 * i + 2 - c], want, 1.01) << trial << " pixel " << i;
            }
            ASSERT_EQ(out[4 * i + 3], 0xFF);
        }
    }
}

TEST(MvsColour, RowsStrideAndLength) {
    MvsPixelBlock p;
    // Luma rises by 640, or 10 levels, from row to row, so a row written to the wrong place would
    // not match.
    for (int i = 0; i < 64; ++i) p.y[i] = static_cast<std::int16_t>((i / 8) * 640 - 4000);
    const auto full = mvs_test::ref_render(p);
    {  // stride 40, room for exactly three rows
        // Row 2 ends at 2 * 40 + 32 = 112. A fourth row would start at 120 and end at 152, but the
        // buffer has 151 bytes, one too few.
        std::vector<std::uint8_t> buf(2 * 40 + 32 + 39, 0x77);
        render_pixels(p, buf, 40);
        for (int row = 0; row < 3; ++row)
            EXPECT_TRUE(std::equal(full.begin() + row * 32, full.begin() + row * 32 + 32,
                                   buf.begin() + row * 40));
        EXPECT_EQ(buf[32], 0x77);  // gap between rows untouched
        // Nothing from byte 112 on may change: a row that does not fit is left out whole, not cut
        // short.
        EXPECT_TRUE(std::all_of(buf.begin() + 112, buf.end(), [](auto b) { return b == 0x77; }));
    }
    {  // stride below 32 and empty rows: nothing
        std::vector<std::uint8_t> buf(256, 0x77);
        // At stride 31 each 32-byte row would overlap the next by one byte.
        render_pixels(p, buf, 31);
        render_pixels(p, std::span<std::uint8_t>(buf.data(), 0), 32);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](auto b) { return b == 0x77; }));
    }
    {  // a huge stride renders the first row only
        std::vector<std::uint8_t> buf(64, 0x77);
        // The second row's end, SIZE_MAX + 32, would wrap to 31 in size_t and seem to fit in 64
        // bytes, so the bounds check must not compute it that way.
        render_pixels(p, buf, SIZE_MAX);
        EXPECT_TRUE(std::equal(full.begin(), full.begin() + 32, buf.begin()));
        EXPECT_EQ(buf[32], 0x77);
    }
}

TEST(MvsColour, ReadYccGoldenValues) {
    // Worked out separately from the JFIF equations in 16-bit fixed point.
    struct Case {
        std::uint8_t y, u, v;
        std::array<std::uint8_t, 4> bgra;
    };
    // Chroma comes as 6 bits and expands to 4 * u - 128, so 32 is neutral and 63 gives 124. In the
    // second case red is 100 - 1.402 * 48 = 32.7, stored as 33.
    const Case cases[] = {
        {128, 32, 32, {128, 128, 128, 255}},  // Cb = Cr = 0
        {100, 40, 20, {157, 123, 33, 255}},   // Cb = 32, Cr = -48
        {255, 63, 63, {255, 124, 255, 255}},  // clamped
        {0, 0, 0, {0, 135, 0, 255}},          // Cb = Cr = -128
    };
    for (const Case& c : cases) {
        BitWriter w;
        // The stream order is 8 bits of Y, then 6 each for U and V, 20 bits in total.
        w.put(c.y, 8);
        w.put(c.u, 6);
        w.put(c.v, 6);
        BitReader r(w.bytes(), 0);
        EXPECT_EQ(read_ycc(r), c.bgra) << int(c.y) << " " << int(c.u) << " " << int(c.v);
    }
    // Every input within one of the floating-point equations.
    for (int y = 0; y < 256; y += 3)
        for (int u = 0; u < 64; ++u)
            for (int v = 0; v < 64; ++v) {
                BitWriter w;
                w.put(static_cast<std::uint32_t>(y), 8);
                w.put(static_cast<std::uint32_t>(u), 6);
                w.put(static_cast<std::uint32_t>(v), 6);
                BitReader r(w.bytes(), 0);
                const auto px = read_ycc(r);
                // The reference expands chroma in the same way and clamps to 0..255 before
                // comparing. Y moves in steps of 3, which still includes both 0 and 255, and the
                // chroma pairs are covered completely.
                const double cb = 4 * u - 128, cr = 4 * v - 128;
                const double rgb[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr,
                                       y + 1.772 * cb};
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(px[2 - c], std::clamp(rgb[c], 0.0, 255.0), 1.0);
            }
}

}  // namespace
