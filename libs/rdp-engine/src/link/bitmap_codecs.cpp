// The library's bitmap decoders; their FreeRDP types stay in this file.

#include "link/bitmap_codecs.hpp"

#include <freerdp/codec/color.h>
#include <freerdp/codec/interleaved.h>
#include <freerdp/codec/planar.h>

#include <algorithm>
#include <cstring>

#include "egfx/codecs.hpp"

namespace rdp_engine::link {

namespace {

// Packs the colours in the same pixel format that p.format names, which is how the library reads
// them back. The loop relies on Palette having no more entries than the 256 of gdiPalette.
gdiPalette library_palette(const Palette& palette) {
    gdiPalette p{};
    p.format = PIXEL_FORMAT_BGRX32;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        p.palette[i] = FreeRDPGetColor(PIXEL_FORMAT_BGRX32, palette[i].red, palette[i].green,
                                       palette[i].blue, 0xFF);
    }
    return p;
}

// The fourth byte of a BGRX pixel carries no meaning, so it is set to full alpha for users that
// read the result as BGRA.
void opaque(std::vector<std::uint8_t>& bgra) {
    for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 0xFF;
}

// Sizes the decoders accept (a surface's at most); larger claims are
// refused before any memory is asked for.
bool acceptable(std::uint32_t width, std::uint32_t height) {
    // The product is taken in 64 bits so it can't wrap. The limit is 256 MiB of pixels: 8192 x
    // 8192 just passes, 32766 x 32766 does not. It also keeps width * 4 well inside 32 bits for
    // the calls below.
    return width > 0 && height > 0 && width <= 32766 && height <= 32766 &&
           std::uint64_t{width} * height * 4 <= 0x10000000;
}

}  // namespace

// The context starts at 64 x 64 and decode grows it on demand. A failed allocation shows up as a
// null context, which decode tests.
PlanarDecoder::PlanarDecoder() : context_(freerdp_bitmap_planar_context_new(0, 64, 64)) {}

PlanarDecoder::~PlanarDecoder() {
    freerdp_bitmap_planar_context_free(static_cast<BITMAP_PLANAR_CONTEXT*>(context_));
}

bool PlanarDecoder::decode(std::span<const std::uint8_t> data, std::uint32_t width,
                           std::uint32_t height, bool bottom_up, std::vector<std::uint8_t>& bgra) {
    // Checked here as well as in the other overload, because the resize comes before that call.
    if (!acceptable(width, height)) return false;
    bgra.resize(std::size_t{width} * height * 4);
    return decode(data, width, height, bottom_up, bgra.data(), std::size_t{width} * 4);
}

bool PlanarDecoder::decode(std::span<const std::uint8_t> data, std::uint32_t width,
                           std::uint32_t height, bool bottom_up, std::uint8_t* rows,
                           std::size_t stride) {
    auto* planar = static_cast<BITMAP_PLANAR_CONTEXT*>(context_);
    // The library takes the stride as 32 bits, so a larger one is refused before the cast. The
    // caller must provide room for `height` rows of `stride` bytes at `rows`; this overload can't
    // check that.
    if (!planar || !acceptable(width, height) || stride < std::size_t{width} * 4 ||
        stride > UINT32_MAX) {
        return false;
    }
    // Each side grows on its own and does not shrink, so alternating sizes don't reset the context
    // every time. After 64 x 64, an image of 200 x 50 makes it 200 x 64.
    if (planar->maxWidth < width || planar->maxHeight < height) {
        if (!freerdp_bitmap_planar_context_reset(planar, std::max(width, planar->maxWidth),
                                                 std::max(height, planar->maxHeight))) {
            return false;
        }
    }
    const std::size_t row_bytes = std::size_t{width} * 4;
    // Clears only the image's own bytes. With a width of 100 and a stride of 512, 400 bytes of
    // each row are cleared and the other 112 keep their contents, which matters when the rows lie
    // inside a larger surface.
    for (std::uint32_t y = 0; y < height; ++y) std::memset(rows + y * stride, 0, row_bytes);
    if (!planar_decompress(planar, data.data(), static_cast<UINT32>(data.size()), width, height,
                           rows, PIXEL_FORMAT_BGRX32, static_cast<UINT32>(stride), 0, 0, width,
                           height, bottom_up ? TRUE : FALSE)) {
        return false;
    }
    // Sets the alpha row by row for the same reason; opaque() would run through the bytes between
    // rows.
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = rows + y * stride;
        for (std::size_t i = 3; i < row_bytes; i += 4) row[i] = 0xFF;
    }
    return true;
}

namespace {

class GraphicsPlanar final : public egfx::PlanarCodec {
  public:
    bool decode(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                compositor::LentPixels bgra) override {
        // The decoder below gets a bare pointer, so the size of the lent pixels has to be tested
        // here.
        if (!bgra.fits(width, height)) return false;
        return decoder_.decode(data, width, height, false, bgra.pixels.data(), bgra.stride);
    }

  private:
    PlanarDecoder decoder_;
};

}  // namespace

std::unique_ptr<egfx::PlanarCodec> graphics_planar_codec() {
    return std::make_unique<GraphicsPlanar>();
}

// FALSE asks for a decompressing context.
InterleavedDecoder::InterleavedDecoder() : context_(bitmap_interleaved_context_new(FALSE)) {}

InterleavedDecoder::~InterleavedDecoder() {
    bitmap_interleaved_context_free(static_cast<BITMAP_INTERLEAVED_CONTEXT*>(context_));
}

bool InterleavedDecoder::decode(std::span<const std::uint8_t> data, std::uint32_t width,
                                std::uint32_t height, std::uint32_t bpp, const Palette& palette,
                                std::vector<std::uint8_t>& bgra) {
    auto* interleaved = static_cast<BITMAP_INTERLEAVED_CONTEXT*>(context_);
    if (!interleaved || !acceptable(width, height)) return false;
    // 32 bits per pixel is not accepted here, unlike in convert_bitmap.
    if (bpp != 8 && bpp != 15 && bpp != 16 && bpp != 24) return false;
    const gdiPalette p = library_palette(palette);
    bgra.assign(std::size_t{width} * height * 4, 0);
    if (!interleaved_decompress(interleaved, data.data(), static_cast<UINT32>(data.size()), width,
                                height, bpp, bgra.data(), PIXEL_FORMAT_BGRX32, width * 4, 0, 0,
                                width, height, &p)) {
        return false;
    }
    opaque(bgra);
    return true;
}

bool convert_bitmap(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                    std::uint32_t bpp, std::size_t stride, bool bottom_up, const Palette& palette,
                    std::vector<std::uint8_t>& bgra) {
    UINT32 format = 0;
    switch (bpp) {
        case 32:
            format = PIXEL_FORMAT_BGRX32;
            break;
        case 24:
            format = PIXEL_FORMAT_BGR24;
            break;
        case 16:
            format = PIXEL_FORMAT_RGB16;
            break;
        case 15:
            format = PIXEL_FORMAT_RGB15;
            break;
        case 8:
            format = PIXEL_FORMAT_RGB8;
            break;
        default:
            return false;
    }
    // The stride must cover a row in whole bytes (15 bits take two), and the data must hold every
    // row in full, including the padding of the last. The copy below is given no data length, so
    // this is its only bound.
    if (!acceptable(width, height) || stride < std::size_t{width} * ((bpp + 7) / 8) ||
        data.size() < stride * height) {
        return false;
    }
    const gdiPalette p = library_palette(palette);
    bgra.assign(std::size_t{width} * height * 4, 0);
    // Bottom-up input is flipped, so the result has its top row first either way.
    if (!freerdp_image_copy(bgra.data(), PIXEL_FORMAT_BGRX32, width * 4, 0, 0, width, height,
                            data.data(), format, static_cast<UINT32>(stride), 0, 0, &p,
                            bottom_up ? FREERDP_FLIP_VERTICAL : FREERDP_FLIP_NONE)) {
        return false;
    }
    opaque(bgra);
    return true;
}

bool pointer_image(const PointerShape& shape, const Palette& palette,
                   std::vector<std::uint8_t>& bgra) {
    // An empty shape is a success with no pixels, not an error.
    if (shape.width == 0 || shape.height == 0) {
        bgra.clear();
        return true;
    }
    // Pointers are at most 384 pixels a side; the masks must hold every
    // row (rows padded to two bytes) before the library reads them.
    const std::uint32_t bpp = shape.xor_bpp;
    if (shape.width > 384 || shape.height > 384 ||
        (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32)) {
        return false;
    }
    // Rounds each row up to whole 16-bit words. At width 33 and 24 bits, 99 bytes become 100; the
    // one-bit mask needs 5 bytes and takes 6.
    const std::size_t xor_stride = (std::size_t{shape.width} * bpp + 15) / 16 * 2;
    const std::size_t and_stride = (std::size_t{shape.width} + 15) / 16 * 2;
    // The AND mask may be left out, but if present it must be complete. The XOR mask is required.
    if (shape.xor_mask.size() < xor_stride * shape.height ||
        (!shape.and_mask.empty() && shape.and_mask.size() < and_stride * shape.height)) {
        return false;
    }
    const gdiPalette p = library_palette(palette);
    bgra.assign(std::size_t{shape.width} * shape.height * 4, 0);
    // Writes BGRA and not BGRX: the alpha made from the masks is the pointer's transparency, so
    // opaque() must not be run on this result.
    return freerdp_image_copy_from_pointer_data(
               bgra.data(), PIXEL_FORMAT_BGRA32, shape.width * 4u, 0, 0, shape.width, shape.height,
               shape.xor_mask.data(), static_cast<UINT32>(shape.xor_mask.size()),
               shape.and_mask.data(), static_cast<UINT32>(shape.and_mask.size()), shape.xor_bpp,
               &p) == TRUE;
}

}  // namespace rdp_engine::link
