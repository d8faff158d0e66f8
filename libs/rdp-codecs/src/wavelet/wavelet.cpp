// The portable reduce-extrapolate reconstruction: the reference the
// vectorised tables are held to.

#include "rdp_codecs/wavelet/wavelet.hpp"

#include <algorithm>

namespace rdp_codec::wavelet {

namespace {

inline std::int16_t sat(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767));
}
// Halving that truncates toward zero, as signed integer division does.
inline std::int32_t half(std::int32_t v) {
    // half(-3) is -1, whereas an arithmetic shift right would give -2; the vectorised avg_trunc
    // follows the same rule.
    return v / 2;
}

}  // namespace

// Rebuilds one line from its low and high values. For L = {10, 20} and H = {3, -4} the even
// outputs are 10 - 3 = 7 and 20 - half(-1) = 20, and the odd ones half(27) + 6 = 19 and 20 - 8 =
// 12, so out is 7, 19, 20, 12. Sizes that do not fit leave out untouched.
void row(std::span<const std::int16_t> low, std::span<const std::int16_t> high,
         std::span<std::int16_t> out) {
    const auto nl = static_cast<unsigned>(low.size());
    const auto nh = static_cast<unsigned>(high.size());
    if (!valid_shape(nl, nh) || out.size() != std::size_t{nl} + nh) return;
    const std::int16_t* L = low.data();
    const std::int16_t* H = high.data();
    // The missing high value in front is taken to be H[0], and half(2 H[0]) is H[0].
    std::int32_t x0 = sat(L[0] - H[0]);
    for (unsigned j = 0; j + 1 < nh; ++j) {
        const std::int32_t x2 = sat(L[j + 1] - half(H[j] + H[j + 1]));
        out[2 * j] = static_cast<std::int16_t>(x0);
        out[2 * j + 1] = sat(half(x0 + x2) + 2 * H[j]);
        // The even value on the right becomes the left one of the next pair, already saturated, as
        // the odd outputs need it.
        x0 = x2;
    }
    const std::size_t p = 2 * std::size_t{nh - 1};
    const std::int32_t h0 = H[nh - 1];
    out[p] = static_cast<std::int16_t>(x0);
    if (nl == nh) {
        out[p + 1] = sat(x0 + 2 * h0);
    } else if (nl == nh + 1) {
        const std::int32_t x = sat(L[nh] - h0);
        out[p + 1] = sat(half(x0 + x) + 2 * h0);
        out[p + 2] = static_cast<std::int16_t>(x);
    } else {
        // With two surplus low values the missing high value counts as 0, so only half of h0 is
        // subtracted.
        const std::int32_t x = sat(L[nh] - half(h0));
        out[p + 1] = sat(half(x0 + x) + 2 * h0);
        out[p + 2] = static_cast<std::int16_t>(x);
        // The average of two 16-bit values fits 16 bits, so no saturation is needed.
        out[p + 3] = static_cast<std::int16_t>(half(x + L[nh + 1]));
    }
}

// Rebuilds an n x n picture in place, with work holding the lines between the row and column
// passes. A shape that is not valid or a span that is too short returns before anything is
// written.
void level(std::span<std::int16_t> block, std::span<std::int16_t> work, unsigned nl, unsigned nh) {
    if (!valid_shape(nl, nh)) return;
    const std::size_t n = std::size_t{nl} + nh;
    if (block.size() < n * n || work.size() < n * n) return;
    std::int16_t* b = block.data();
    const std::int16_t* hl = b;
    const std::int16_t* lh = b + std::size_t{nl} * nh;
    const std::int16_t* hh = lh + std::size_t{nh} * nl;
    const std::int16_t* ll = hh + std::size_t{nh} * nh;
    std::int16_t* wl = work.data();  // nl rows "L"
    std::int16_t* wh = wl + nl * n;  // nh rows "H"

    // Both row passes must finish before the column pass starts, because that pass overwrites the
    // bands in block.
    for (unsigned r = 0; r < nl; ++r)
        row({ll + std::size_t{r} * nl, nl}, {hl + std::size_t{r} * nh, nh}, {wl + r * n, n});
    for (unsigned r = 0; r < nh; ++r)
        row({lh + std::size_t{r} * nl, nl}, {hh + std::size_t{r} * nh, nh}, {wh + r * n, n});

    // The same line rule down every column, a whole row of columns at a
    // time: even output rows first (each needs only L and H), then the odd
    // rows between them.
    auto L = [&](unsigned j) { return wl + j * n; };
    auto H = [&](unsigned j) { return wh + j * n; };
    auto out = [&](std::size_t r) { return b + r * n; };
    for (std::size_t c = 0; c < n; ++c) out(0)[c] = sat(L(0)[c] - H(0)[c]);
    for (unsigned j = 0; j + 1 < nh; ++j) {
        std::int16_t* x2 = out(2 * std::size_t{j} + 2);
        for (std::size_t c = 0; c < n; ++c) x2[c] = sat(L(j + 1)[c] - half(H(j)[c] + H(j + 1)[c]));
    }
    // Row p is the last even row that has a high row after it; the rows behind it depend on how
    // many more low rows than high rows there are.
    const std::size_t p = 2 * std::size_t{nh - 1};
    const std::int16_t* h0 = H(nh - 1);
    if (nl == nh + 1) {
        for (std::size_t c = 0; c < n; ++c) out(p + 2)[c] = sat(L(nh)[c] - h0[c]);
    } else if (nl == nh + 2) {
        for (std::size_t c = 0; c < n; ++c) out(p + 2)[c] = sat(L(nh)[c] - half(h0[c]));
        for (std::size_t c = 0; c < n; ++c)
            out(p + 3)[c] = static_cast<std::int16_t>(half(out(p + 2)[c] + L(nh + 1)[c]));
    }
    // The even rows are read back from block in their saturated form, which gives the same values
    // as row() does.
    for (unsigned j = 0; j + 1 < nh; ++j) {
        const std::int16_t* x0 = out(2 * std::size_t{j});
        const std::int16_t* x2 = out(2 * std::size_t{j} + 2);
        std::int16_t* odd = out(2 * std::size_t{j} + 1);
        for (std::size_t c = 0; c < n; ++c) odd[c] = sat(half(x0[c] + x2[c]) + 2 * H(j)[c]);
    }
    const std::int16_t* x0 = out(p);
    // With no even row after p, the average of x0 with itself is x0.
    if (nl == nh) {
        for (std::size_t c = 0; c < n; ++c) out(p + 1)[c] = sat(x0[c] + 2 * h0[c]);
    } else {
        const std::int16_t* x = out(p + 2);
        for (std::size_t c = 0; c < n; ++c) out(p + 1)[c] = sat(half(x0[c] + x[c]) + 2 * h0[c]);
    }
}

}  // namespace rdp_codec::wavelet
