// Every vectorised kernel table against the portable one on the same
// inputs: random values of the whole 16-bit range, values near the limits
// and the ranges real tiles hold.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "rdp_codecs/simd/kernels.hpp"
#include "rdp_codecs/wavelet/wavelet.hpp"
#include "rdp_codecs_testing/library_codecs.hpp"

namespace {

using rdp_codec::simd::Kernels;

// A getter that returns null has no table to offer and is skipped. With both null the list is
// empty, so a loop over it compares nothing and its test passes.
std::vector<const Kernels*> vector_tables() {
    std::vector<const Kernels*> t;
    if (rdp_codec::simd::sse2() != nullptr) t.push_back(rdp_codec::simd::sse2());
    if (rdp_codec::simd::ssse3() != nullptr) t.push_back(rdp_codec::simd::ssse3());
    return t;
}

// Values of one kind: the full range, the limits, or what tiles hold.
std::vector<std::int16_t> values(std::mt19937& rng, std::size_t n, int kind) {
    // The values start at zero and exactly one of the three kinds overwrites them; any other kind
    // would leave them all zero.
    std::vector<std::int16_t> v(n);
    std::uniform_int_distribution<int> full(-32768, 32767);
    std::uniform_int_distribution<int> small(-4500, 4500);
    // Doubling separates the middle pairs: 2 * 16383 = 32766 and 2 * -16384 = -32768 still fit 16
    // bits, 2 * 16384 = 32768 and 2 * -16385 = -32770 do not. -32768 is there because its negation
    // has no 16-bit form.
    const std::int16_t edges[] = {-32768, -32767, -16385, -16384, -16383, -1,
                                  0,      1,      16383,  16384,  32766,  32767};
    for (auto& x : v) {
        if (kind == 0) x = static_cast<std::int16_t>(full(rng));
        if (kind == 1) x = edges[rng() % std::size(edges)];
        if (kind == 2) x = static_cast<std::int16_t>(small(rng));
    }
    return v;
}

TEST(Kernels, TheChosenTableIsOneOfThem) {
    const Kernels& k = rdp_codec::simd::kernels();
    // Tables are compared by address, so the chosen one must be one of these very objects and not
    // an equal copy.
    bool known = &k == &rdp_codec::simd::portable();
    for (const Kernels* t : vector_tables()) known = known || &k == t;
    EXPECT_TRUE(known) << k.name;
#if defined(__x86_64__)
    // SSE2 belongs to the x86-64 baseline, so there its table has to exist.
    EXPECT_NE(rdp_codec::simd::sse2(), nullptr);
#endif
}

TEST(Kernels, ElementwiseOperationsMatchThePortableForm) {
    // The fixed seed makes a failing input come back on the next run.
    std::mt19937 rng(1);
    const Kernels& ref = rdp_codec::simd::portable();
    for (const Kernels* k : vector_tables()) {
        for (int kind = 0; kind < 3; ++kind) {
            // A 128-bit register holds eight 16-bit values. Lengths 0 and 5 never fill one, 64 and
            // 4096 divide evenly, and 1023 = 127 * 8 + 7 leaves a tail of seven.
            for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{64},
                                  std::size_t{1023}, std::size_t{4096}}) {
                const auto a = values(rng, n, kind);
                const auto b = values(rng, n, kind);
                // From 16 on, no bit of a 16-bit value is left, and from 32 on a plain C++ shift
                // of an int is undefined, so a kernel has to settle those counts itself to agree
                // with the portable form.
                for (unsigned shift : {0u, 1u, 5u, 14u, 15u, 16u, 17u, 40u, 254u}) {
                    // The shift works in place, so each table gets its own copy of the same input.
                    auto x = a, y = a;
                    ref.shift_left(x.data(), n, shift);
                    k->shift_left(y.data(), n, shift);
                    ASSERT_EQ(x, y) << k->name << " shift " << shift << " n " << n;
                }
                auto x = a, y = a;
                ref.add(x.data(), b.data(), n);
                k->add(y.data(), b.data(), n);
                ASSERT_EQ(x, y) << k->name << " add";
                // Signs go to a separate buffer of bytes, which leaves a unchanged and lets both
                // tables read it directly.
                std::vector<std::int8_t> s1(n), s2(n);
                ref.signs(a.data(), s1.data(), n);
                k->signs(a.data(), s2.data(), n);
                ASSERT_EQ(s1, s2) << k->name << " signs";
            }
        }
    }
}

TEST(Kernels, TransformsMatchThePortableForm) {
    std::mt19937 rng(2);
    const Kernels& ref = rdp_codec::simd::portable();
    // Scratch space, one buffer for each side, so that neither table can lean on what the other
    // left there. It is not cleared between calls, so a result that depended on old contents could
    // differ; the scratch itself is not compared.
    std::vector<std::int16_t> w1(4096), w2(4096);
    for (const Kernels* k : vector_tables()) {
        for (int kind = 0; kind < 3; ++kind) {
            for (int round = 0; round < 20; ++round) {
                const auto a = values(rng, 4096, kind);
                auto x = a, y = a;
                ref.classic_dwt(x.data(), w1.data());
                k->classic_dwt(y.data(), w2.data());
                ASSERT_EQ(x, y) << k->name << " classic, kind " << kind;
                for (const auto& level : rdp_codec::wavelet::kLevels) {
                    // Each level starts again from the untouched input, so a mismatch at one level
                    // does not carry into the next. The whole 4096 values are compared, which also
                    // catches a write outside the level's own part.
                    auto p = a, q = a;
                    ref.reduce_extrapolate_level(p.data() + level.offset, w1.data(), level.nl,
                                                 level.nh);
                    k->reduce_extrapolate_level(q.data() + level.offset, w2.data(), level.nl,
                                                level.nh);
                    ASSERT_EQ(p, q)
                        << k->name << " level " << level.nl << "/" << level.nh << ", kind " << kind;
                }
                // Other shapes the level accepts fall back or vectorise alike.
                for (auto [nl, nh] : {std::pair{4u, 4u}, std::pair{6u, 4u}, std::pair{12u, 12u},
                                      std::pair{21u, 20u}}) {
                    // These shapes run from the start of the block. The largest, 21 + 20 = 41
                    // values a side, takes 1681 of the 4096; the low count exceeds the high one by
                    // 0, 2, 0 and 1.
                    auto p = a, q = a;
                    ref.reduce_extrapolate_level(p.data(), w1.data(), nl, nh);
                    k->reduce_extrapolate_level(q.data(), w2.data(), nl, nh);
                    ASSERT_EQ(p, q) << k->name << " shape " << nl << "/" << nh;
                }
            }
        }
    }
}

TEST(Kernels, ColourConversionsMatchThePortableForm) {
    std::mt19937 rng(3);
    const Kernels& ref = rdp_codec::simd::portable();
    // Four bytes for each of the 4096 pixels.
    std::vector<std::uint8_t> p1(4096 * 4), p2(4096 * 4);
    for (const Kernels* k : vector_tables()) {
        for (int kind = 0; kind < 3; ++kind) {
            for (int round = 0; round < 30; ++round) {
                const auto y = values(rng, 4096, kind);
                const auto cb = values(rng, 4096, kind);
                const auto cr = values(rng, 4096, kind);
                ref.remotefx_colour(y.data(), cb.data(), cr.data(), p1.data());
                k->remotefx_colour(y.data(), cb.data(), cr.data(), p2.data());
                ASSERT_EQ(p1, p2) << k->name << " RemoteFX, kind " << kind;
                ref.progressive_colour(y.data(), cb.data(), cr.data(), p1.data());
                k->progressive_colour(y.data(), cb.data(), cr.data(), p2.data());
                ASSERT_EQ(p1, p2) << k->name << " progressive, kind " << kind;
            }
        }
    }
}

// The RemoteFX conversion is the library's portable one wherever that one
// does not overflow (its sums wrap at 16 bits).
TEST(Kernels, RemoteFxColourIsTheLibrarysPortableConversion) {
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> range(-7000, 7000);
    std::vector<std::int16_t> y(4096), cb(4096), cr(4096);
    std::vector<std::uint8_t> ours(4096 * 4), theirs(4096 * 4);
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 4096; ++i) {
            y[i] = static_cast<std::int16_t>(range(rng));
            cb[i] = static_cast<std::int16_t>(range(rng));
            cr[i] = static_cast<std::int16_t>(range(rng));
        }
        // This runs whichever table was chosen for the machine; the test above ties the vector
        // tables to the portable one.
        rdp_codec::simd::kernels().remotefx_colour(y.data(), cb.data(), cr.data(), ours.data());
        codec_test::library_colour(y.data(), cb.data(), cr.data(), theirs.data(), false);
        ASSERT_EQ(ours, theirs) << "round " << round;
    }
}

// Pixels of the progressive conversion worked by hand from its formula.
TEST(Kernels, ProgressiveColourFormula) {
    // The expected bytes stand in the order in which the conversion writes them: blue, green, red.
    struct Case {
        std::int16_t y, cb, cr;
        std::uint8_t b, g, r;
    };
    // The shift drops the fraction: 4112 + 1772 = 5884 gives 183, and 4112 - 344 = 3768 gives 117.
    // In the last case the clamped Cb still drives blue past 255 and green below 0, so both clamp.
    const Case cases[] = {
        {0, 0, 0, 128, 128, 128},     // (0 + 4112) >> 5
        {-4112, 0, 0, 0, 0, 0},       // exactly black
        {4095, 0, 0, 255, 255, 255},  // (8207 >> 5) = 256 clamps
        {0, 1000, 0, 183, 117, 128},  // B: (4112 + 1772) >> 5, G: (4112 - 344) >> 5
        {0, 0, -1000, 128, 150, 84},  // R: (4112 - 1402) >> 5, G: (4112 + 714) >> 5
        {0, 30000, 0, 255, 0, 128},   // Cb clamped to 16383 first
    };
    std::vector<std::int16_t> y(4096), cb(4096), cr(4096);
    // The portable table joins the list because the expected values come from the formula and not
    // from another table.
    for (const Kernels* k : [] {
             auto t = vector_tables();
             t.push_back(&rdp_codec::simd::portable());
             return t;
         }()) {
        for (std::size_t i = 0; i < 4096; ++i) {
            // A kernel converts a whole tile of 4096 pixels, so the six cases repeat until the
            // planes are full; only their first round is checked below.
            const Case& c = cases[i % std::size(cases)];
            y[i] = c.y;
            cb[i] = c.cb;
            cr[i] = c.cr;
        }
        std::vector<std::uint8_t> px(4096 * 4);
        k->progressive_colour(y.data(), cb.data(), cr.data(), px.data());
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            EXPECT_EQ(px[4 * i], c.b) << k->name << " case " << i;
            EXPECT_EQ(px[4 * i + 1], c.g) << k->name << " case " << i;
            EXPECT_EQ(px[4 * i + 2], c.r) << k->name << " case " << i;
            // The fourth byte is 255 whatever the colour.
            EXPECT_EQ(px[4 * i + 3], 255);
        }
    }
}

}  // namespace
