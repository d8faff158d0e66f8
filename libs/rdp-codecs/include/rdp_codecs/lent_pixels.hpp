#pragma once
// Storage that the receiver of decoded pixels lends to a decoder, so that
// the decoder writes a piece where it is kept instead of handing over bytes
// to be copied.

#include <cstddef>
#include <cstdint>
#include <span>

namespace rdp_codec {

// BGRA rows `stride` bytes apart, top row first: for a piece of w × h
// pixels, `stride` is at least w × 4 and `pixels` holds at least
// (h - 1) × stride + w × 4 bytes. Empty when nothing is lent.
struct LentPixels {
    std::span<std::uint8_t> pixels;
    std::size_t stride = 0;

    explicit operator bool() const { return !pixels.empty(); }
    // Whether a piece of width × height pixels fits.
    bool fits(std::uint32_t width, std::uint32_t height) const {
        const std::size_t row = std::size_t{width} * 4;
        return width > 0 && height > 0 && stride >= row &&
               pixels.size() >= (std::size_t{height} - 1) * stride + row;
    }
};

}  // namespace rdp_codec
