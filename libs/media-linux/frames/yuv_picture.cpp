/*
 * Allocates and describes three-plane pictures that live in one block of memory. `allocate` works
 * out strides and heights, takes the block and places the planes in it one after another; `plane`
 * later returns those addresses with sizes computed by the same rounding, so the two must change
 * together. The constructor takes any plane layout, and the pointers must stay valid for as long
 * as the memory handed in with them.
 */
#include "media_linux/yuv_picture.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace media_linux {

namespace {

// Rows start on 64 bytes, as FFmpeg's own buffers do, so that the planes
// read alike whichever made them.
constexpr std::size_t kAlign = 64;

// 1921 becomes 1984; a multiple of 64 stays as it is.
std::size_t aligned(std::size_t bytes) {
    return (bytes + kAlign - 1) / kAlign * kAlign;
}

}  // namespace

YuvPicture::YuvPicture(Memory memory, std::uint32_t width, std::uint32_t height, Chroma chroma,
                       bool full_range, const std::array<std::uint8_t*, 3>& data,
                       const std::array<std::size_t, 3>& strides)
    : memory_(std::move(memory)),
      data_(data),
      strides_(strides),
      width_(width),
      height_(height),
      chroma_(chroma),
      full_range_(full_range) {}

YuvPicture::~YuvPicture() = default;

std::unique_ptr<YuvPicture> YuvPicture::allocate(std::uint32_t width, std::uint32_t height,
                                                 Chroma chroma, bool full_range) {
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return nullptr;
    const bool sub = chroma == Chroma::Yuv420;
    // Rounds up so that an odd last column keeps its chroma sample: width 5 gives 3.
    const std::size_t chroma_width = sub ? (width + 1) / 2 : width;
    const std::size_t chroma_height = sub ? (height + 1) / 2 : height;
    const std::array<std::size_t, 3> strides{aligned(width), aligned(chroma_width),
                                             aligned(chroma_width)};
    const std::array<std::size_t, 3> heights{height, chroma_height, chroma_height};
    std::size_t total = 0;
    for (std::size_t i = 0; i < 3; ++i) total += strides[i] * heights[i];
    // aligned_alloc wants a size that is a multiple of the alignment; it is, because every stride
    // is.
    Memory memory(std::aligned_alloc(kAlign, total), std::free);
    if (!memory) return nullptr;
    std::memset(memory.get(), 0, total);
    std::array<std::uint8_t*, 3> data{};
    auto* at = static_cast<std::uint8_t*>(memory.get());
    for (std::size_t i = 0; i < 3; ++i) {
        data[i] = at;
        // Strides are multiples of 64, so the next plane starts aligned too.
        at += strides[i] * heights[i];
    }
    return std::make_unique<YuvPicture>(std::move(memory), width, height, chroma, full_range, data,
                                        strides);
}

Plane YuvPicture::plane(std::size_t index) const noexcept {
    if (index > 2) return {};
    const bool sub = index > 0 && chroma_ == Chroma::Yuv420;
    const std::uint32_t w = sub ? (width_ + 1) / 2 : width_;
    const std::uint32_t h = sub ? (height_ + 1) / 2 : height_;
    return {data_[index], strides_[index], w, h};
}

std::uint8_t* YuvPicture::mutable_data(std::size_t index) noexcept {
    if (index > 2) return nullptr;
    return data_[index];
}

}  // namespace media_linux
