/*
 * Converts pictures between a DIB held in memory, which starts at its info header, and PNG, using
 * libspng. to_png reads the header, works out which byte of a pixel holds each channel, copies the
 * rows into top-down RGBA and encodes that. from_png decodes to RGBA and writes a 32-bit bottom-up
 * DIB with a V5 header, which to_png can read back. Both check the picture's size against the same
 * limits before allocating pixels, and both return nullopt on failure.
 */
#include "rdp_codecs/dib/dib.hpp"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace rdp_codec::dib {

namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;

// Does no bounds check: the caller must know that four bytes are there. Building the value from
// bytes makes it independent of alignment and host byte order.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Overwrites four bytes in place, so `out` must already be large enough.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The byte within a little-endian pixel that a whole-byte mask selects.
std::optional<std::size_t> mask_byte(std::uint32_t mask) {
    switch (mask) {
        case 0x000000FF:
            return 0;
        case 0x0000FF00:
            return 1;
        case 0x00FF0000:
            return 2;
        case 0xFF000000:
            return 3;
        default:
            return std::nullopt;
    }
}

// Frees the context on every return path. It must not be copied, as both copies would free the
// same context.
struct SpngCtx {
    spng_ctx* ctx;
    ~SpngCtx() { spng_ctx_free(ctx); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> to_png(std::span<const std::uint8_t> dib) {
    if (dib.size() < 4) return std::nullopt;
    const std::uint32_t header = u32(dib, 0);
    // At least 40 bytes of header covers every fixed field read below, the last being the colour
    // count at offset 32.
    if (header < 40 || dib.size() < header) return std::nullopt;
    const auto raw_width = static_cast<std::int32_t>(u32(dib, 4));
    const auto raw_height = static_cast<std::int32_t>(u32(dib, 8));
    // A negative height marks rows stored top to bottom, so -600 means 600 rows, first row first.
    // A negative width has no such meaning and is refused.
    if (raw_width < 0 || raw_height == INT32_MIN) return std::nullopt;
    const bool top_down = raw_height < 0;
    const std::uint64_t width = static_cast<std::uint64_t>(raw_width);
    const std::uint64_t height = static_cast<std::uint64_t>(
        raw_height < 0 ? -static_cast<std::int64_t>(raw_height) : raw_height);
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide ||
        width * height > kMaxPixels)
        return std::nullopt;
    const std::uint16_t bits = u16(dib, 14);
    const std::uint32_t compression = u32(dib, 16);
    const std::uint64_t colours = u32(dib, 32);

    // The default channel positions fit the blue, green, red byte order of uncompressed pixels, so
    // the 24-bit branch has nothing to change.
    std::size_t red = 2, green = 1, blue = 0;
    std::optional<std::size_t> alpha;
    std::uint64_t start = header;
    if (compression == kBiRgb && bits == 24) {
    } else if (compression == kBiRgb && bits == 32) {
        // The fourth byte is taken as alpha for now; the pass after the copy loop makes the
        // picture opaque if that byte is zero throughout.
        alpha = 3;
    } else if (compression == kBiBitfields && bits == 32) {
        std::uint32_t masks[3];
        if (header == 40) {
            // The colour masks follow a plain BITMAPINFOHEADER.
            if (dib.size() < std::size_t{header} + 12) return std::nullopt;
            // The masks occupy bytes 40 to 51, which pushes the pixels 12 bytes further on.
            for (std::size_t i = 0; i < 3; ++i) masks[i] = u32(dib, header + 4 * i);
            start += 12;
        } else if (header >= 52) {
            // Here the masks lie inside the header, at the same offset 40, so `start` stays where
            // it is.
            for (std::size_t i = 0; i < 3; ++i) masks[i] = u32(dib, 40 + 4 * i);
            if (header >= 56) {
                const std::uint32_t a = u32(dib, 52);
                // An alpha mask of zero means no alpha channel, and the pixels become opaque.
                if (a != 0) {
                    alpha = mask_byte(a);
                    if (!alpha) return std::nullopt;
                }
            }
        } else {
            return std::nullopt;  // neither the short header's masks nor a header holding them
        }
        const auto r = mask_byte(masks[0]), g = mask_byte(masks[1]), b = mask_byte(masks[2]);
        // Masks that don't cover exactly one byte, such as 10-bit or 5-bit channels, are refused.
        if (!r || !g || !b) return std::nullopt;
        red = *r;
        green = *g;
        blue = *b;
    } else {
        return std::nullopt;
    }
    // A colour table may be present even with true-colour pixels; its 4-byte entries are skipped.
    // In 64 bits the product can't wrap.
    start += 4 * colours;
    const std::uint64_t bytes_per_pixel = bits / 8;
    // Rows are padded to a multiple of four bytes: 3 pixels of 24 bits take 9 bytes and are stored
    // in 12.
    const std::uint64_t stride = (width * bytes_per_pixel + 3) / 4 * 4;
    // Testing `start` first keeps the subtraction from wrapping, and dividing avoids a large
    // product. The last row must have its padding too.
    if (start > dib.size() || (dib.size() - start) / stride < height) return std::nullopt;

    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4));
    bool any_alpha = false;
    for (std::uint64_t y = 0; y < height; ++y) {
        // In a bottom-up picture of 3 rows, output row 0 comes from stored row 2.
        const std::uint64_t stored = top_down ? y : height - 1 - y;
        const std::uint8_t* row = dib.data() + start + stored * stride;
        std::uint8_t* out = rgba.data() + y * width * 4;
        for (std::uint64_t x = 0; x < width; ++x, row += bytes_per_pixel, out += 4) {
            out[0] = row[red];
            out[1] = row[green];
            out[2] = row[blue];
            out[3] = alpha ? row[*alpha] : 255;
            any_alpha |= out[3] != 0;
        }
    }
    // Many producers leave the fourth byte zero: such a picture is opaque.
    if (alpha && !any_alpha)
        for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;

    SpngCtx enc{spng_ctx_new(SPNG_CTX_ENCODER)};
    if (!enc.ctx) return std::nullopt;
    // Makes spng collect the PNG in memory, where spng_get_png_buffer picks it up.
    spng_set_option(enc.ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(width);
    ihdr.height = static_cast<std::uint32_t>(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_ihdr(enc.ctx, &ihdr)) return std::nullopt;
    // SPNG_FMT_PNG says the pixels are already laid out as the ihdr describes, and the finalize
    // flag completes the file with its end chunk.
    if (spng_encode_image(enc.ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
        return std::nullopt;
    std::size_t size = 0;
    int error = 0;
    // The buffer now belongs to the caller and comes from malloc, hence std::free.
    std::unique_ptr<void, decltype(&std::free)> png(spng_get_png_buffer(enc.ctx, &size, &error),
                                                    &std::free);
    if (!png || error) return std::nullopt;
    const auto* p = static_cast<const std::uint8_t*>(png.get());
    return std::vector<std::uint8_t>(p, p + size);
}

std::optional<std::vector<std::uint8_t>> from_png(std::span<const std::uint8_t> png) {
    SpngCtx dec{spng_ctx_new(0)};
    if (!dec.ctx) return std::nullopt;
    // The limits are set before any input is given, so they apply from the first chunk.
    spng_set_chunk_limits(dec.ctx, kPngMemoryLimit, kPngMemoryLimit);
    spng_set_image_limits(dec.ctx, kMaxSide, kMaxSide);
    if (spng_set_png_buffer(dec.ctx, png.data(), png.size())) return std::nullopt;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(dec.ctx, &ihdr)) return std::nullopt;
    const std::uint64_t width = ihdr.width, height = ihdr.height;
    // The limits given to spng bound each side; the pixel total is checked here.
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide ||
        width * height > kMaxPixels)
        return std::nullopt;
    // Palettes, low bit depths and transparency chunks expand and 16-bit
    // samples shrink: every colour type arrives as 8-bit RGBA.
    std::size_t size = 0;
    // The copy loop below relies on exactly four bytes per pixel.
    if (spng_decoded_image_size(dec.ctx, SPNG_FMT_RGBA8, &size) || size != width * height * 4 ||
        size > kPngMemoryLimit)
        return std::nullopt;
    std::vector<std::uint8_t> rgba(size);
    if (spng_decode_image(dec.ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
        return std::nullopt;

    // Filled with zeros, so the header fields not written below read as 0.
    std::vector<std::uint8_t> out(kV5HeaderSize + size, 0);
    put32(out, 0, kV5HeaderSize);
    put32(out, 4, static_cast<std::uint32_t>(width));
    // A positive height declares the rows bottom-up, which is why the copy loop flips them.
    put32(out, 8, static_cast<std::uint32_t>(height));
    out[12] = 1;   // planes
    out[14] = 32;  // bits per pixel
    put32(out, 16, kBiBitfields);
    put32(out, 20, static_cast<std::uint32_t>(size));
    put32(out, 24, 2835);
    put32(out, 28, 2835);
    // These masks put red in byte 2, green in byte 1, blue in byte 0 and alpha in byte 3, and must
    // agree with the `dst` writes below.
    put32(out, 40, 0x00FF0000);
    put32(out, 44, 0x0000FF00);
    put32(out, 48, 0x000000FF);
    put32(out, 52, 0xFF000000);
    put32(out, 56, 0x73524742);  // LCS_sRGB
    put32(out, 108, 4);          // LCS_GM_IMAGES
    std::uint8_t* dst = out.data() + kV5HeaderSize;
    for (std::uint64_t y = 0; y < height; ++y) {
        // Output rows run from the picture's last row to its first; at 4 bytes a pixel they need
        // no padding.
        const std::uint8_t* src = rgba.data() + (height - 1 - y) * width * 4;
        for (std::uint64_t x = 0; x < width; ++x, src += 4, dst += 4) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = src[3];
        }
    }
    if (out.size() != kV5HeaderSize + width * height * 4) return std::nullopt;
    return out;
}

}  // namespace rdp_codec::dib
