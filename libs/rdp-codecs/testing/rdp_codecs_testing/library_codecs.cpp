// Calls into the RDP protocol library's codecs for the tests and the
// benchmarks. Nothing here is used by the engine itself.

#include "rdp_codecs_testing/library_codecs.hpp"

#include <freerdp/codec/clear.h>
#include <freerdp/codec/color.h>
#include <freerdp/codec/progressive.h>
#include <freerdp/codec/region.h>
#include <freerdp/codec/rfx.h>
#include <freerdp/primitives.h>
#include <winpr/stream.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace codec_test {

// Runs the library's encoder once in a context of its own and copies everything of interest out:
// the serialised stream, and also the tiles, quantization tables and rectangles it was made from,
// so that library_rfx_tiles can work without parsing the stream.
EncodedRfx library_rfx_encode(const Picture& picture, std::span<const RfxRect> rects,
                              const RfxEncoding& encoding) {
    RFX_CONTEXT* c = rfx_context_new(TRUE);
    if (c == nullptr) throw std::runtime_error("rfx_context_new");
    rfx_context_set_pixel_format(c, PIXEL_FORMAT_BGRX32);
    rfx_context_reset(c, picture.width, picture.height);
    c->mode = encoding.rlgr3 ? RLGR3 : RLGR1;
    // The context owns its table and frees it with the C allocator.
    auto* quants = static_cast<UINT32*>(std::calloc(encoding.quants.size() * 10, sizeof(UINT32)));
    // The table is flat, ten values to an entry, so entry i starts at 10 * i. The count is stored
    // in a BYTE, which limits the table to 255 entries, and the three plane indices set below must
    // each name one of them.
    for (std::size_t i = 0; i < encoding.quants.size(); ++i)
        std::copy(encoding.quants[i].begin(), encoding.quants[i].end(), quants + 10 * i);
    c->numQuant = static_cast<BYTE>(encoding.quants.size());
    c->quants = quants;
    c->quantIdxY = encoding.quant_y;
    c->quantIdxCb = encoding.quant_cb;
    c->quantIdxCr = encoding.quant_cr;

    std::vector<RFX_RECT> r;
    for (const RfxRect& x : rects) r.push_back({x.x, x.y, x.width, x.height});
    RFX_MESSAGE* m = rfx_encode_message(c, r.data(), r.size(), picture.bgra.data(), picture.width,
                                        picture.height, picture.stride());
    if (m == nullptr) throw std::runtime_error("rfx_encode_message");
    wStream* s = Stream_New(nullptr, 1024);
    if (!rfx_write_message(c, s, m)) throw std::runtime_error("rfx_write_message");

    EncodedRfx out;
    out.rlgr3 = encoding.rlgr3;
    // The stream was written from its start, so its position is the number of bytes produced; 1024
    // was only the initial capacity.
    out.stream.assign(Stream_Buffer(s), Stream_Buffer(s) + Stream_GetPosition(s));
    for (UINT16 i = 0; i < m->numQuant; ++i) {
        QuantValues q{};
        std::copy_n(m->quantVals + 10 * i, 10, q.begin());
        out.quants.push_back(q);
    }
    // Rectangles are read back from the message and not from the argument, because the encoder may
    // have clipped them.
    for (UINT16 i = 0; i < m->numRects; ++i)
        out.rects.push_back({m->rects[i].x, m->rects[i].y, m->rects[i].width, m->rects[i].height});
    for (UINT16 i = 0; i < m->numTiles; ++i) {
        const RFX_TILE* t = m->tiles[i];
        RfxTileData d;
        d.x_idx = t->xIdx;
        d.y_idx = t->yIdx;
        d.quant_y = t->quantIdxY;
        d.quant_cb = t->quantIdxCb;
        d.quant_cr = t->quantIdxCr;
        // The plane data belongs to the message, so it has to be copied before the message is
        // freed.
        d.y.assign(t->YData, t->YData + t->YLen);
        d.cb.assign(t->CbData, t->CbData + t->CbLen);
        d.cr.assign(t->CrData, t->CrData + t->CrLen);
        out.tiles.push_back(std::move(d));
    }
    // Freeing the message takes the context, so the context must go last.
    rfx_message_free(c, m);
    Stream_Free(s, TRUE);
    rfx_context_free(c);
    return out;
}

bool library_rfx_decode(std::span<const std::uint8_t> stream, std::uint32_t left, std::uint32_t top,
                        Picture& surface) {
    // Each call starts with a fresh decoder context, so `stream` has to carry its own header
    // blocks; nothing is remembered from an earlier call.
    RFX_CONTEXT* c = rfx_context_new(FALSE);
    REGION16 invalid;
    // The library reports the changed area here. The region is needed for the call only and its
    // content is dropped.
    region16_init(&invalid);
    const BOOL ok = rfx_process_message(
        c, stream.data(), static_cast<UINT32>(stream.size()), left, top, surface.bgra.data(),
        PIXEL_FORMAT_BGRX32, static_cast<UINT32>(surface.stride()), surface.height, &invalid);
    region16_uninit(&invalid);
    rfx_context_free(c);
    return ok == TRUE;
}

void library_rfx_tiles(const EncodedRfx& encoded, std::uint32_t left, std::uint32_t top,
                       Picture& surface) {
    // Follows the decoder's steps by hand for each tile: entropy decoding, undoing the LL3
    // differences, dequantization and inverse transform work in place on each plane, then the
    // three planes become one 64 x 64 BGRA tile that is clipped and copied to the surface.
    RFX_CONTEXT* c = rfx_context_new(FALSE);
    primitives_t* generic = primitives_get_generic();
    std::vector<INT16> planes(3 * 4096);
    std::vector<INT16> dwt(2 * 4096);
    std::vector<std::uint8_t> tile(64 * 64 * 4);
    for (const RfxTileData& t : encoded.tiles) {
        const std::vector<std::uint8_t>* data[3] = {&t.y, &t.cb, &t.cr};
        const std::uint8_t quant[3] = {t.quant_y, t.quant_cb, t.quant_cr};
        for (int k = 0; k < 3; ++k) {
            INT16* p = planes.data() + 4096 * k;
            // The buffers are reused for every tile, so clearing keeps coefficients of the
            // previous tile from showing through if the decoder writes fewer than 4096.
            std::fill_n(p, 4096, INT16{0});
            c->rlgr_decode(encoded.rlgr3 ? RLGR3 : RLGR1, data[k]->data(),
                           static_cast<UINT32>(data[k]->size()), p, 4096);
            // The last 64 coefficients, from 4032, are LL3, stored as differences from their
            // predecessor. A running sum restores them: 5, 2, -1 becomes 5, 7, 6. The first one
            // stands for itself, hence the start at 4033.
            for (int i = 4033; i < 4096; ++i) p[i] = static_cast<INT16>(p[i] + p[i - 1]);
            // at() throws if the tile names a quantization entry that the table doesn't have.
            c->quantization_decode(p, encoded.quants.at(quant[k]).data());
            c->dwt_2d_decode(p, dwt.data());
        }
        const INT16* src[3] = {planes.data(), planes.data() + 4096, planes.data() + 8192};
        const prim_size_t roi{64, 64};
        // Both strides are in bytes: 128 for a row of 16-bit samples and 256 for a row of BGRA
        // pixels.
        generic->yCbCrToRGB_16s8u_P3AC4R(src, 64 * sizeof(INT16), tile.data(), 64 * 4,
                                         PIXEL_FORMAT_BGRX32, &roi);
        const std::uint32_t tx = left + t.x_idx * 64u;
        const std::uint32_t ty = top + t.y_idx * 64u;
        for (const RfxRect& r : encoded.rects) {
            // Intersects tile, frame rectangle and surface. With left = 10, tile column 1 starts
            // at 74; a rectangle at x = 0 of width 100 ends at 110, so columns 74 to 109 are
            // painted. Without an overlap the end is not above the start and the loops do nothing.
            const std::uint32_t x0 = std::max(tx, left + r.x);
            const std::uint32_t y0 = std::max(ty, top + r.y);
            const std::uint32_t x1 = std::min({tx + 64, left + r.x + r.width, surface.width});
            const std::uint32_t y1 = std::min({ty + 64, top + r.y + r.height, surface.height});
            for (std::uint32_t y = y0; y < y1; ++y)
                for (std::uint32_t x = x0; x < x1; ++x) {
                    // Only the three colour bytes come from the tile; the fourth is set to opaque
                    // whatever the conversion left there.
                    std::memcpy(surface.at(x, y), tile.data() + ((y - ty) * 64 + (x - tx)) * 4, 3);
                    surface.at(x, y)[3] = 255;
                }
        }
    }
    rfx_context_free(c);
}

void library_colour(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                    std::uint8_t* bgra, bool optimised) {
    // The choice is between the routines picked for this CPU and the portable ones, which may
    // round differently.
    primitives_t* prims = optimised ? primitives_get() : primitives_get_generic();
    const INT16* src[3] = {y, cb, cr};
    const prim_size_t roi{64, 64};
    prims->yCbCrToRGB_16s8u_P3AC4R(src, 64 * sizeof(INT16), bgra, 64 * 4, PIXEL_FORMAT_BGRX32,
                                   &roi);
    // The X in the pixel format marks a byte without meaning, so it is given a fixed value that
    // byte comparisons can rely on.
    for (std::size_t i = 0; i < 64 * 64; ++i) bgra[4 * i + 3] = 255;
}

const rdp_codec::simd::Kernels& kernels_with_library_colour() {
    // Built once on first use and kept for the life of the program, so the returned reference
    // stays valid.
    static const rdp_codec::simd::Kernels table = [] {
        // Works on a copy, which leaves the engine's own table as it was.
        rdp_codec::simd::Kernels k = rdp_codec::simd::kernels();
        k.name = "library colour";
        // Fixes the `optimised` argument so that the signature matches what the two table entries
        // are called with.
        auto colour = [](const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                         std::uint8_t* bgra) { library_colour(y, cb, cr, bgra, true); };
        k.remotefx_colour = colour;
        k.progressive_colour = colour;
        return k;
    }();
    return table;
}

// Owns the library context for as long as the encoder object lives, so state carries over from one
// encode call to the next.
struct LibraryProgressiveEncoder::State {
    PROGRESSIVE_CONTEXT* context = progressive_context_new(TRUE);
    ~State() { progressive_context_free(context); }
};

LibraryProgressiveEncoder::LibraryProgressiveEncoder() : state_(std::make_unique<State>()) {}
// Defaulted here and not in the header because unique_ptr needs the complete State to delete it.
LibraryProgressiveEncoder::~LibraryProgressiveEncoder() = default;

std::vector<std::uint8_t> LibraryProgressiveEncoder::encode(const Picture& picture,
                                                            std::span<const RfxRect> rects) {
    REGION16 region;
    region16_init(&region);
    for (const RfxRect& r : rects) {
        // The region wants edges in place of sizes: x = 64 with width 64 gives a right edge of
        // 128. The sums are narrowed to 16 bits and so must stay within 65535.
        const RECTANGLE_16 rect{r.x, r.y, static_cast<UINT16>(r.x + r.width),
                                static_cast<UINT16>(r.y + r.height)};
        region16_union_rect(&region, &region, &rect);
    }
    BYTE* out = nullptr;
    UINT32 size = 0;
    const int rc = progressive_compress_ex(
        state_->context, picture.bgra.data(), static_cast<UINT32>(picture.bgra.size()),
        PIXEL_FORMAT_BGRX32, picture.width, picture.height, static_cast<UINT32>(picture.stride()),
        &region, &out, &size);
    // Released before the result is checked, so the throw below doesn't skip it.
    region16_uninit(&region);
    if (rc < 0) throw std::runtime_error("progressive_compress_ex");
    // The output stays the encoder's own buffer.
    return std::vector<std::uint8_t>(out, out + size);
}

struct LibraryProgressiveDecoder::State {
    PROGRESSIVE_CONTEXT* context = progressive_context_new(FALSE);
    ~State() { progressive_context_free(context); }
};

LibraryProgressiveDecoder::LibraryProgressiveDecoder() : state_(std::make_unique<State>()) {}
LibraryProgressiveDecoder::~LibraryProgressiveDecoder() = default;

void LibraryProgressiveDecoder::create_surface(std::uint16_t id, std::uint32_t width,
                                               std::uint32_t height) {
    // Registers `id` with the context; decode passes the same id to select this surface's state,
    // so this call comes first.
    progressive_create_surface_context(state_->context, id, width, height);
}

bool LibraryProgressiveDecoder::decode(std::uint16_t id, std::span<const std::uint8_t> data,
                                       Picture& surface, std::uint32_t frame) {
    REGION16 invalid;
    region16_init(&invalid);
    // The two zeros place the output at the surface's top-left corner. The context keeps tile
    // state between calls, so the passes of one surface must be decoded in stream order.
    const INT32 rc = progressive_decompress_ex(
        state_->context, data.data(), static_cast<UINT32>(data.size()), surface.bgra.data(),
        PIXEL_FORMAT_BGRX32, static_cast<UINT32>(surface.stride()), 0, 0, &invalid, id, frame);
    region16_uninit(&invalid);
    return rc >= 0;
}

struct LibraryClearDecoder::State {
    CLEAR_CONTEXT* context = clear_context_new(FALSE);
    ~State() { clear_context_free(context); }
};

LibraryClearDecoder::LibraryClearDecoder() : state_(std::make_unique<State>()) {}
LibraryClearDecoder::~LibraryClearDecoder() = default;

bool LibraryClearDecoder::decode(std::span<const std::uint8_t> data, std::uint32_t width,
                                 std::uint32_t height, std::vector<std::uint8_t>& bgra) {
    // Resized and zeroed on every call, so pixels that the data doesn't draw come out as zeros,
    // not as leftovers of an earlier call.
    bgra.assign(std::size_t{width} * height * 4, 0);
    // The rectangle is also the whole destination, so its size is passed twice, with offset 0, 0
    // and a stride of width * 4.
    const INT32 rc = clear_decompress(state_->context, data.data(),
                                      static_cast<UINT32>(data.size()), width, height, bgra.data(),
                                      PIXEL_FORMAT_BGRA32, width * 4, 0, 0, width, height, nullptr);
    return rc >= 0;
}

}  // namespace codec_test
