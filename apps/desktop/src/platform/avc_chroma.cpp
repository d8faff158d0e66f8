#include "platform/avc_chroma.hpp"

#include <algorithm>
#include <cstdlib>

namespace vellicast::gfx {

namespace {

using rdp_engine::compositor::ChromaLayout;
using rdp_engine::compositor::SurfaceRect;

// Rows and samples of a plane, each clamped onto it.
const std::uint8_t* row_of(const ChromaPlane& p, std::uint32_t y) {
    return p.data + std::size_t{std::min(y, p.height - 1)} * p.stride;
}
int at(const ChromaPlane& p, const std::uint8_t* row, std::uint32_t x) {
    return row[std::min(x, p.width - 1)];
}

// The sample of a block's top-left pixel: the main picture holds the
// average of the block, so it is what the other three leave of four times
// that. Where that lands close to the average (the samples are whole, so
// "closer than 30"), the average is kept.
std::uint8_t rebuilt(int average, int right, int below, int below_right) {
    const int reversed = std::clamp(4 * average - right - below - below_right, 0, 255);
    return static_cast<std::uint8_t>(std::abs(reversed - average) < 30 ? average : reversed);
}

struct Pair {
    int u = 0, v = 0;
};

}  // namespace

void rebuild_chroma(const ChromaSources& s, SurfaceRect rect, std::uint8_t* u, std::uint8_t* v, std::size_t stride,
                    std::uint32_t width, std::uint32_t height) {
    const ChromaPlane* planes[] = {&s.main_u, &s.main_v, &s.aux_y, &s.aux_u, &s.aux_v};
    for (const ChromaPlane* p : planes) {
        if (p->data == nullptr || p->width == 0 || p->height == 0) return;
    }
    const std::uint32_t right = std::min<std::uint32_t>(rect.right, width);
    const std::uint32_t bottom = std::min<std::uint32_t>(rect.bottom, height);
    const bool v2 = s.layout == ChromaLayout::Avc444v2;
    for (std::uint32_t y = rect.top & ~1u; y < bottom; y += 2) {
        const std::uint32_t j = y / 2;
        const std::uint8_t* main_u = row_of(s.main_u, j);
        const std::uint8_t* main_v = row_of(s.main_v, j);
        const std::uint8_t* aux_u = row_of(s.aux_u, j);
        const std::uint8_t* aux_v = row_of(s.aux_v, j);
        // AVC444v2: the odd columns of both rows sit in the auxiliary
        // luma's halves. AVC444: the odd row sits in two rows of its band
        // of 16 in the auxiliary luma, Cb then Cr.
        const std::uint8_t* top = row_of(s.aux_y, y);
        const std::uint8_t* next = row_of(s.aux_y, y + 1);
        const std::uint32_t band = (y + 1) / 16 * 16, within = ((y + 1) % 16) / 2;
        const std::uint8_t* odd_cb = row_of(s.aux_y, band + within);
        const std::uint8_t* odd_cr = row_of(s.aux_y, band + 8 + within);
        std::uint8_t* u0 = u + std::size_t{y} * stride;
        std::uint8_t* v0 = v + std::size_t{y} * stride;
        const bool second_row = y + 1 < height;
        for (std::uint32_t x = rect.left & ~1u; x < right; x += 2) {
            const std::uint32_t i = x / 2;
            Pair r, b, br;  // the block's right, lower and lower right pixels
            if (v2) {
                r = {at(s.aux_y, top, i), at(s.aux_y, top, s.luma_half + i)};
                br = {at(s.aux_y, next, i), at(s.aux_y, next, s.luma_half + i)};
                // Cb plane: columns 4n; Cr plane: columns 4n + 2.
                const ChromaPlane& plane = i % 2 == 0 ? s.aux_u : s.aux_v;
                const std::uint8_t* row = i % 2 == 0 ? aux_u : aux_v;
                b = {at(plane, row, i / 2), at(plane, row, s.chroma_half + i / 2)};
            } else {
                r = {at(s.aux_u, aux_u, i), at(s.aux_v, aux_v, i)};
                b = {at(s.aux_y, odd_cb, x), at(s.aux_y, odd_cr, x)};
                br = {at(s.aux_y, odd_cb, x + 1), at(s.aux_y, odd_cr, x + 1)};
            }
            u0[x] = rebuilt(at(s.main_u, main_u, i), r.u, b.u, br.u);
            v0[x] = rebuilt(at(s.main_v, main_v, i), r.v, b.v, br.v);
            const bool second_column = x + 1 < width;
            if (second_column) {
                u0[x + 1] = static_cast<std::uint8_t>(r.u);
                v0[x + 1] = static_cast<std::uint8_t>(r.v);
            }
            if (second_row) {
                u0[stride + x] = static_cast<std::uint8_t>(b.u);
                v0[stride + x] = static_cast<std::uint8_t>(b.v);
                if (second_column) {
                    u0[stride + x + 1] = static_cast<std::uint8_t>(br.u);
                    v0[stride + x + 1] = static_cast<std::uint8_t>(br.v);
                }
            }
        }
    }
}

}  // namespace vellicast::gfx
