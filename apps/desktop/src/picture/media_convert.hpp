// Decoded High Performance tiles to framebuffer pixels on the CPU, for the
// window that draws in software: each tile's band converted where it
// arrives, row by row, in 16-bit fixed point: sixteen pixels at a time
// with AVX2 where the processor has it (chosen once), eight with SSE2, and
// the plain rows that both must equal byte for byte.
//
// The pixels are those of the reference conversion (`convert`, the one the
// GPU's shader is held to) within one step of a channel: the same BT.709
// coefficients and ranges, 4:2:0 chroma interpolated at the same places
// with the same weights. What the fast rows do not cover (Display P3, a
// plane of another shape than the decoders give, a picture narrower than
// the canvas) goes through the reference's own arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media_linux/yuv_picture.hpp"
#include "picture/media_display.hpp"

namespace vellicast::media {

// Rows 0 to `rows` of `picture` as a band of a canvas `width` wide shows
// them (the picture's own format, as `format_of` gives it). Rows past the
// picture's height are left alone.
void convert_band(const media_linux::YuvPicture& picture, std::uint32_t width, std::uint32_t rows,
                  const BandOut& out);

// One row of the fast path: `count` pixels from Y' bytes and chroma in
// sixteenths of a byte (0 to 4080), in `format`'s range; and its plain
// form, which the vector one must match byte for byte.
void convert_row(const std::uint8_t* y, const std::uint16_t* cb16, const std::uint16_t* cr16,
                 std::size_t count, bool full_range, std::uint8_t* out);
void convert_row_scalar(const std::uint8_t* y, const std::uint16_t* cb16, const std::uint16_t* cr16,
                        std::size_t count, bool full_range, std::uint8_t* out);

}  // namespace vellicast::media
