// Fuzzes the RemoteFX decoder. The first six bytes choose the surface size
// and where the command's rectangle lies (partly outside the surface, too);
// the sink checks that every piece lies on the surface and inside the
// rectangle, that its stride fits and that every pixel is opaque.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "remotefx/remotefx.hpp"

using rdp_engine::remotefx::RemoteFx;
using rdp_engine::remotefx::SurfaceRect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    static RemoteFx rfx;
    const std::uint16_t w = static_cast<std::uint16_t>(1 + data[0] * 4);
    const std::uint16_t h = static_cast<std::uint16_t>(1 + data[1] * 4);
    const std::uint16_t left = static_cast<std::uint16_t>(data[2] * 4);
    const std::uint16_t top = static_cast<std::uint16_t>(data[3] * 4);
    const SurfaceRect dest{left, top, static_cast<std::uint16_t>(left + 1 + data[4] * 8),
                           static_cast<std::uint16_t>(top + 1 + data[5] * 8)};
    std::size_t pieces = 0;
    auto r = rfx.decode(std::span(data + 6, size - 6), dest, w, h,
                        [&](const SurfaceRect& p, std::span<const std::uint8_t> px, std::size_t stride) {
                            if (p.left >= p.right || p.top >= p.bottom) std::abort();
                            if (p.right > w || p.bottom > h) std::abort();
                            if (p.left < dest.left || p.top < dest.top || p.right > dest.right ||
                                p.bottom > dest.bottom)
                                std::abort();
                            const std::size_t row = static_cast<std::size_t>(p.right - p.left) * 4;
                            if (stride < row) std::abort();
                            if (px.size() < stride * (p.bottom - p.top - 1) + row) std::abort();
                            for (std::size_t y = 0; y < static_cast<std::size_t>(p.bottom - p.top); ++y)
                                for (std::size_t x = 3; x < row; x += 4)
                                    if (px[y * stride + x] != 255) std::abort();
                            ++pieces;
                        });
    if (r && *r != pieces) std::abort();
    return 0;
}
