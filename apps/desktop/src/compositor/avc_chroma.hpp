// The full-resolution chroma of an AVC444 picture, rebuilt on the CPU from
// the main picture's 4:2:0 chroma and the auxiliary picture that carries
// the samples 4:2:0 leaves out.
//
// Rebuilding is byte shuffling with one small filter per 2x2 block, cheap
// on the CPU; on the GPU every pixel would read the auxiliary picture
// through a different path depending on where it lies in its block, which
// a software rasteriser pays for in full at every pixel. The GPU then only
// converts Y'CbCr to RGB, from three planes of the same size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rdp_engine/compositor.hpp"

namespace vellicast::gfx {

// One 8-bit plane; reads outside it take the nearest sample on its edge.
struct ChromaPlane {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ChromaSources {
    // The main picture's Cb and Cr (half size).
    ChromaPlane main_u, main_v;
    // The auxiliary picture's Y', Cb and Cr.
    ChromaPlane aux_y, aux_u, aux_v;
    rdp_engine::compositor::ChromaLayout layout = rdp_engine::compositor::ChromaLayout::Avc444;
    // AVC444v2: where the right halves of the auxiliary luma and chroma
    // start (half their decoded widths).
    std::uint32_t luma_half = 0;
    std::uint32_t chroma_half = 0;
};

// Writes the full-resolution Cb and Cr of every pixel of `rect` (and of the
// rest of the 2x2 blocks it touches) into `u` and `v`, planes of
// `width` x `height` bytes with rows `stride` apart; what lies outside them
// is cut off.
void rebuild_chroma(const ChromaSources& sources, rdp_engine::compositor::SurfaceRect rect,
                    std::uint8_t* u, std::uint8_t* v, std::size_t stride, std::uint32_t width,
                    std::uint32_t height);
// The same block by block, without the vector path that AVC444v2 blocks
// inside every plane take: the reference the vector path must match.
void rebuild_chroma_scalar(const ChromaSources& sources, rdp_engine::compositor::SurfaceRect rect,
                           std::uint8_t* u, std::uint8_t* v, std::size_t stride,
                           std::uint32_t width, std::uint32_t height);

}  // namespace vellicast::gfx
