#include "decoder/pixels.hpp"

namespace rfb_protocol::decoder::detail {

PixelConverter::PixelConverter(const WirePixelFormat& f, std::size_t bytes)
    : bytes_(bytes), big_(f.big_endian) {
    max_ = {f.red_max, f.green_max, f.blue_max};
    shift_ = {f.red_shift % 32u, f.green_shift % 32u, f.blue_shift % 32u};
    for (int c = 0; c < 3; ++c) {
        if (max_[c] == 0 || max_[c] > 255) continue;
        for (std::uint32_t i = 0; i <= max_[c]; ++i)
            lut_[c][i] = static_cast<std::uint8_t>(i * 255u / max_[c]);
    }
    direct_ = (bytes == 4 || bytes == 3) && !big_ && max_[0] == 255 && max_[1] == 255 &&
              max_[2] == 255 && shift_[0] == 16 && shift_[1] == 8 && shift_[2] == 0;
}

namespace {

// Whole words with the alpha byte set: a copy the compiler vectorises.
void copy_opaque(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t w;
        std::memcpy(&w, in + 4 * i, 4);
        w |= 0xFF000000u;
        std::memcpy(out + 4 * i, &w, 4);
    }
}

void widen_opaque(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 0xFF;
    }
}

}  // namespace

void PixelConverter::rows(const std::uint8_t* in, std::size_t in_stride, std::size_t n,
                          std::size_t rows, std::uint8_t* out, std::size_t out_stride) const {
    for (std::size_t y = 0; y < rows; ++y) run(in + y * in_stride, n, out + y * out_stride);
}

void PixelConverter::run(const std::uint8_t* in, std::size_t n, std::uint8_t* out) const {
    if (direct_) {
        if (bytes_ == 4)
            copy_opaque(in, n, out);
        else
            widen_opaque(in, n, out);
        return;
    }
    for (std::size_t i = 0; i < n; ++i, in += bytes_, out += 4) {
        const std::uint32_t v = value(in);
        out[0] = component(v, 2);
        out[1] = component(v, 1);
        out[2] = component(v, 0);
        out[3] = 0xFF;
    }
}

}  // namespace rfb_protocol::decoder::detail
