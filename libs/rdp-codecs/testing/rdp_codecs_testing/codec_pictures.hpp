#pragma once
// Pictures for the codec tests and benchmarks: a synthetic desktop (a
// gradient background with icons, windows with title bars and lines of
// small glyphs, and a photo-like area) and a surface that decoded pieces
// are painted into.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rdp_codecs/surface_rect.hpp"

namespace codec_test {

// BGRA pixels, top row first, rows of width x 4 bytes.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;

    Picture() = default;
    Picture(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0)
        : width(w), height(h), bgra(std::size_t{w} * h * 4, fill) {}
    std::size_t stride() const { return std::size_t{width} * 4; }
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return bgra.data() + y * stride() + x * 4;
    }
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return bgra.data() + y * stride() + x * 4;
    }
    // Copies rows of `rect` from `pixels` (`stride` bytes apart).
    void paint(const rdp_codec::SurfaceRect& rect, std::span<const std::uint8_t> pixels,
               std::size_t stride);
};

// A desktop-like picture; the same seed gives the same picture.
Picture desktop_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

// The largest difference of one colour channel (blue, green, red) between
// two pictures of one size, and how many pixels differ at all; the fourth
// byte is left out.
struct Difference {
    int max_channel = 0;
    std::size_t pixels = 0;
};
Difference compare_colour(const Picture& a, const Picture& b);

}  // namespace codec_test
