// Fuzzes the progressive RemoteFX decoder with state kept across calls:
// the first two bytes choose the surface size, the third whether the
// commands lie in one frame; then come commands, each after its length
// (two bytes, little-endian), so that upgrades meet the tiles earlier
// commands left. The sink checks
// every piece against the surface and reads all its bytes; a second
// decoder with a pool of workers must hand out the same pieces.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rdp_codecs/egfx/tile_pool.hpp"
#include "rdp_codecs/progressive/progressive.hpp"

using rdp_codec::SurfaceRect;
using rdp_codec::progressive::Progressive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint16_t w = static_cast<std::uint16_t>(1 + data[0] * 3);
    const std::uint16_t h = static_cast<std::uint16_t>(1 + data[1] * 3);
    const bool in_frame = data[2] & 1;
    std::span<const std::uint8_t> rest(data + 3, size - 3);
    static rdp_codec::egfx::TilePool pool(3);
    Progressive p, pooled;
    pooled.set_workers(&pool);
    if (in_frame) {
        p.begin_frame();
        pooled.begin_frame();
    }
    unsigned sum = 0;
    while (rest.size() >= 2) {
        const std::size_t n = std::min<std::size_t>(rest[0] | rest[1] << 8, rest.size() - 2);
        const std::span<const std::uint8_t> part = rest.subspan(2, n);
        rest = rest.subspan(2);
        rest = rest.subspan(n);
        std::size_t pieces = 0;
        std::vector<std::uint8_t> bytes;
        auto r = p.decode(
            1, w, h, part,
            [&](const SurfaceRect& q, std::span<const std::uint8_t> px, std::size_t stride) {
                if (q.left >= q.right || q.top >= q.bottom) std::abort();
                if (q.right > w || q.bottom > h) std::abort();
                const std::size_t row = static_cast<std::size_t>(q.right - q.left) * 4;
                if (stride < row || px.size() < stride * (q.bottom - q.top - 1) + row) std::abort();
                for (std::size_t y = 0; y < static_cast<std::size_t>(q.bottom - q.top); ++y) {
                    for (std::size_t x = 0; x < row; ++x) sum += px[y * stride + x];
                    bytes.insert(bytes.end(), px.begin() + y * stride,
                                 px.begin() + y * stride + row);
                }
                ++pieces;
            });
        if (r && *r != pieces) std::abort();
        std::vector<std::uint8_t> again;
        auto q = pooled.decode(
            1, w, h, part,
            [&](const SurfaceRect& rect, std::span<const std::uint8_t> px, std::size_t stride) {
                for (std::size_t y = 0; y < rect.height(); ++y)
                    again.insert(again.end(), px.begin() + y * stride,
                                 px.begin() + y * stride + rect.width() * 4);
            });
        if (r.is_ok() != q.is_ok() || (r && *r != *q) || (!r && !(r.error() == q.error())) ||
            bytes != again)
            std::abort();
    }
    if (sum == 0xFFFFFFFF) std::abort();  // keeps the reads
    p.delete_surface(1);
    return 0;
}
