#pragma once
// The framebuffer the decoder fuzz targets' sinks write into: BGRA rows in
// one vector, every rectangle checked against its size (anything outside
// aborts).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rfb_protocol/decoder.hpp"

namespace rfb_fuzz {

class FlatPixels {
  public:
    using Rect = rfb_protocol::types::Rect;

    FlatPixels(std::uint32_t w, std::uint32_t h) { resize(w, h); }

    void resize(std::uint32_t w, std::uint32_t h) {
        w_ = w;
        h_ = h;
        bytes.assign(std::size_t{w} * h * 4, 0);
    }
    void check(Rect r) const {
        if (std::uint32_t{r.x} + r.width > w_ || std::uint32_t{r.y} + r.height > h_) std::abort();
    }
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return &bytes[(y * std::size_t{w_} + x) * 4];
    }
    void write(Rect r, const std::uint8_t* p, std::size_t stride) {
        check(r);
        if (stride < std::size_t{r.width} * 4) std::abort();
        for (std::uint32_t y = 0; y < r.height; ++y)
            std::memcpy(at(r.x, r.y + y), p + y * stride, std::size_t{r.width} * 4);
    }
    void fill(Rect r, rfb_protocol::decoder::BgraWord px) {
        check(r);
        for (std::uint32_t y = 0; y < r.height; ++y)
            for (std::uint32_t x = 0; x < r.width; ++x) std::memcpy(at(r.x + x, r.y + y), &px, 4);
    }
    // The rows of `r` (nothing for an empty one).
    rfb_protocol::decoder::LentRows rows(Rect r) {
        check(r);
        if (r.width == 0 || r.height == 0) return {};
        return {at(r.x, r.y), (std::size_t{r.height} - 1) * w_ * 4 + std::size_t{r.width} * 4,
                std::size_t{w_} * 4};
    }
    std::uint32_t width() const { return w_; }
    std::uint32_t height() const { return h_; }

    std::vector<std::uint8_t> bytes;

  private:
    std::uint32_t w_ = 0, h_ = 0;
};

}  // namespace rfb_fuzz
