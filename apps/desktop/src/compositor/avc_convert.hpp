// Decoded AVC pictures to BGRA pixels on the CPU (BT.709, full range), for
// a device that is itself a software rasteriser.
//
// There the "gfx avc" pass costs three times what this does: every texel
// the shader reads goes through the rasteriser's general sampling path at
// every pixel, while this is a few integer operations per pixel in a loop
// the compiler vectorises. The results are those of the shader: the same
// coefficients and clamping, 4:2:0 chroma interpolated at the same places
// with the same weights, rounded to the nearest byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compositor/avc_chroma.hpp"
#include "picture/pixels.hpp"
#include "rdp_engine/compositor.hpp"

namespace vellicast::gfx {

// Where the converted pixels of a rectangle go: its top-left pixel at
// `pixels`, rows `stride` bytes apart, 4 bytes a pixel in `order`, alpha
// opaque.
struct BgraOut {
    std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
    gpu::PixelOrder order = gpu::PixelOrder::Bgra;
};

// Y', Cb and Cr all of full resolution (the chroma rebuilt from an AVC444
// pair, or a 4:4:4 picture). Reads beyond a plane take its edge sample.
void convert_yuv444(const ChromaPlane& y, const ChromaPlane& u, const ChromaPlane& v,
                    rdp_engine::compositor::SurfaceRect rect, const BgraOut& out);

// Y' of full resolution, Cb and Cr of half, interpolated as the shader's
// bilinear sampler does: in each direction the chroma sample whose 2x2
// block holds the pixel weighs 3/4 and the next one on the pixel's side of
// that block 1/4 (at an edge, the edge sample again).
void convert_yuv420(const ChromaPlane& y, const ChromaPlane& u, const ChromaPlane& v,
                    rdp_engine::compositor::SurfaceRect rect, const BgraOut& out);

// The row both conversions end in: `count` pixels from Y' bytes and chroma
// in sixteenths of a byte (0 to 4080), into `out` in `order`.
void convert_row(const std::uint8_t* y, const std::uint16_t* u16, const std::uint16_t* v16,
                 std::size_t count, std::uint8_t* out, gpu::PixelOrder order);
// Its plain form, which the vector one must match byte for byte.
void convert_row_scalar(const std::uint8_t* y, const std::uint16_t* u16, const std::uint16_t* v16,
                        std::size_t count, std::uint8_t* out, gpu::PixelOrder order);

}  // namespace vellicast::gfx
