#pragma once
// The pixel formats the decoder fuzz targets pick from with one input byte:
// the framebuffer's own layout, its big-endian twin, 16-bit 565, 8-bit 233,
// 24-bit, 15-bit big-endian and 32-bit with red and blue swapped.

#include <cstdint>

#include "rfb_protocol/types.hpp"

namespace rfb_fuzz {

inline rfb_protocol::types::WirePixelFormat format_for(std::uint8_t sel) {
    rfb_protocol::types::WirePixelFormat f;  // 32-bit little-endian, depth 24
    switch (sel % 7) {
        case 1:
            f.big_endian = true;
            break;
        case 2:
            f.bits_per_pixel = 16, f.depth = 16, f.red_max = 31, f.green_max = 63, f.blue_max = 31;
            f.red_shift = 11, f.green_shift = 5, f.blue_shift = 0;
            break;
        case 3:
            f.bits_per_pixel = 8, f.depth = 8, f.red_max = 7, f.green_max = 7, f.blue_max = 3;
            f.red_shift = 0, f.green_shift = 3, f.blue_shift = 6;
            break;
        case 4:
            f.bits_per_pixel = 24;
            break;
        case 5:
            f.bits_per_pixel = 16, f.depth = 15, f.big_endian = true, f.red_max = 31,
            f.green_max = 31, f.blue_max = 31, f.red_shift = 10, f.green_shift = 5,
            f.blue_shift = 0;
            break;
        case 6:
            f.depth = 32, f.red_shift = 0, f.blue_shift = 16;
            break;
        default:
            break;
    }
    return f;
}

}  // namespace rfb_fuzz
