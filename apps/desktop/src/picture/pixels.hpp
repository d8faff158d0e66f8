// Row copies from framebuffer pixels (B, G, R, A bytes) into texture
// memory: the alpha byte is forced opaque, since hosts leave it undefined,
// and red and blue trade places for a device without BGRA textures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellicast::gpu {

// The byte order of a texture's pixels.
enum class PixelOrder : std::uint8_t {
    Bgra,  // as the framebuffer stores them
    Rgba,  // red and blue swapped
};

// Copies `count` pixels of one row from `src` to `dst` (which must not
// overlap), with alpha 0xFF and in `order`.
void copy_row_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t count,
                     PixelOrder order);

// The plain form the vector one is checked against.
void copy_row_opaque_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t count,
                            PixelOrder order);

}  // namespace vellicast::gpu
