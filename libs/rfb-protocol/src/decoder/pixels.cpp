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
    direct32_ = bytes == 4 && max_[0] == 255 && max_[1] == 255 && max_[2] == 255 &&
                shift_[0] == 16 && shift_[1] == 8 && shift_[2] == 0;
}

void PixelConverter::run(const std::uint8_t* in, std::size_t n, std::uint8_t* out) const {
    if (direct32_) {
        for (std::size_t i = 0; i < n; ++i, in += 4, out += 4) {
            const std::uint32_t w = value(in) | 0xFF000000u;
            out[0] = static_cast<std::uint8_t>(w);
            out[1] = static_cast<std::uint8_t>(w >> 8);
            out[2] = static_cast<std::uint8_t>(w >> 16);
            out[3] = 0xFF;
        }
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
