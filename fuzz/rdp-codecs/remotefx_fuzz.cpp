// Fuzzes the RemoteFX decoder. The first six bytes choose the surface size
// and where the command's rectangle lies (partly outside the surface, too);
// the sink checks that every piece lies on the surface and inside the
// rectangle, that its stride fits and that every pixel is opaque. A second
// decoder with a pool of workers must hand out the same pieces.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rdp_codecs/egfx/tile_pool.hpp"
#include "rdp_codecs/remotefx/remotefx.hpp"

using rdp_codec::SurfaceRect;
using rdp_codec::remotefx::RemoteFx;

namespace {

struct Pieces {
    std::vector<SurfaceRect> rects;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Pieces& o) const {
        return bytes == o.bytes && rects.size() == o.rects.size() &&
               std::equal(rects.begin(), rects.end(), o.rects.begin());
    }
};

RemoteFx& pooled() {
    static rdp_codec::egfx::TilePool pool(3);
    static RemoteFx* rfx = [] {
        auto* r = new RemoteFx;
        r->set_workers(&pool);
        return r;
    }();
    return *rfx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    static RemoteFx rfx;
    const std::uint16_t w = static_cast<std::uint16_t>(1 + data[0] * 4);
    const std::uint16_t h = static_cast<std::uint16_t>(1 + data[1] * 4);
    const std::uint16_t left = static_cast<std::uint16_t>(data[2] * 4);
    const std::uint16_t top = static_cast<std::uint16_t>(data[3] * 4);
    const SurfaceRect dest{left, top, static_cast<std::uint16_t>(left + 1 + data[4] * 8),
                           static_cast<std::uint16_t>(top + 1 + data[5] * 8)};
    const std::span<const std::uint8_t> stream(data + 6, size - 6);
    Pieces alone, together;
    auto sink = [&](Pieces& out) {
        return [&, o = &out](const SurfaceRect& p, std::span<const std::uint8_t> px,
                             std::size_t stride) {
            if (p.left >= p.right || p.top >= p.bottom) std::abort();
            if (p.right > w || p.bottom > h) std::abort();
            if (p.left < dest.left || p.top < dest.top || p.right > dest.right ||
                p.bottom > dest.bottom)
                std::abort();
            const std::size_t row = static_cast<std::size_t>(p.right - p.left) * 4;
            if (stride < row) std::abort();
            if (px.size() < stride * (p.bottom - p.top - 1) + row) std::abort();
            for (std::size_t y = 0; y < static_cast<std::size_t>(p.bottom - p.top); ++y) {
                for (std::size_t x = 3; x < row; x += 4)
                    if (px[y * stride + x] != 255) std::abort();
                o->bytes.insert(o->bytes.end(), px.begin() + y * stride,
                                px.begin() + y * stride + row);
            }
            o->rects.push_back(p);
        };
    };
    auto one = sink(alone);
    auto two = sink(together);
    auto r = rfx.decode(stream, dest, w, h, one);
    auto q = pooled().decode(stream, dest, w, h, two);
    if (r && *r != alone.rects.size()) std::abort();
    if (r.is_ok() != q.is_ok() || (r && *r != *q) || (!r && !(r.error() == q.error())))
        std::abort();
    if (!(alone == together)) std::abort();
    return 0;
}
