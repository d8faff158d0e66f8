#pragma once
// The rectangle the codecs place their pieces in, on a surface or a cache
// tile: the same type the compositor takes, so that pieces pass through
// without conversion.

#include <cstdint>

namespace rdp_codec {

// A rectangle on a surface or cache tile; right and bottom are exclusive,
// left < right and top < bottom whenever the engine passes one.
struct SurfaceRect {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t right = 0;
    std::uint16_t bottom = 0;
    std::uint32_t width() const { return right > left ? right - left : 0u; }
    std::uint32_t height() const { return bottom > top ? bottom - top : 0u; }
    bool operator==(const SurfaceRect&) const = default;
};

}  // namespace rdp_codec
