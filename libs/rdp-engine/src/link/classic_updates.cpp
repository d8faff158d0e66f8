// The library's update structures turned into the classic output's own.

#include "link/classic_updates.hpp"

#include <freerdp/pointer.h>
#include <freerdp/update.h>

#include <algorithm>
#include <vector>

#include "graphics.hpp"

namespace rdp_engine::link {

namespace {

// Clamps instead of cutting off the high bits: 65536 becomes 65535, where a bare cast would give
// 0.
std::uint16_t u16(UINT32 v) {
    return static_cast<std::uint16_t>(std::min<UINT32>(v, 0xFFFF));
}

// A view of the library's memory, not a copy; a null pointer gives an empty span whatever the
// length says.
std::span<const std::uint8_t> bytes(const BYTE* data, UINT32 length) {
    return data ? std::span<const std::uint8_t>(data, length) : std::span<const std::uint8_t>();
}

BOOL end_paint(rdpContext* context) {
    if (auto* out = classic_output(context)) out->end_batch();
    return TRUE;
}

// Hands all rectangles of one update over in a single call. Each entry's data still points into
// the library's update, so nothing here keeps those bytes alive after the callback. Without an
// output the update is dropped and still reported as handled.
BOOL bitmap_update(rdpContext* context, const BITMAP_UPDATE* update) {
    auto* out = classic_output(context);
    if (!out || !update) return TRUE;
    std::vector<graphics::BitmapData> bitmaps;
    bitmaps.reserve(update->number);
    for (UINT32 i = 0; i < update->number; ++i) {
        const BITMAP_DATA& d = update->rectangles[i];
        graphics::BitmapData b;
        b.dest_left = u16(d.destLeft);
        b.dest_top = u16(d.destTop);
        b.dest_right = u16(d.destRight);
        b.dest_bottom = u16(d.destBottom);
        b.width = u16(d.width);
        b.height = u16(d.height);
        b.bits_per_pixel = u16(d.bitsPerPixel);
        b.compressed = d.compressed == TRUE;
        b.data = bytes(d.bitmapDataStream, d.bitmapLength);
        bitmaps.push_back(b);
    }
    out->bitmaps(bitmaps);
    return TRUE;
}

BOOL palette_update(rdpContext* context, const PALETTE_UPDATE* update) {
    auto* out = classic_output(context);
    if (!out || !update) return TRUE;
    std::vector<PaletteEntry> entries(256);
    for (std::size_t i = 0; i < 256; ++i) {
        entries[i] = {update->entries[i].red, update->entries[i].green, update->entries[i].blue};
    }
    // The count goes out as received, but the span stops at the 256 entries copied: a count of 16
    // passes 16 entries, a count of 300 passes 300 with 256 entries.
    out->palette(update->number,
                 std::span(entries).first(std::min<std::size_t>(update->number, 256)));
    return TRUE;
}

// The way out for every pointer callback below. It ends the batch at once, so a pointer change
// does not wait for the next EndPaint.
void pointer(rdpContext* context, const graphics::PointerUpdate& update) {
    if (auto* out = classic_output(context)) {
        out->pointer(update);
        out->end_batch();
    }
}

// The depth is a parameter because the colour update carries none: pointer_color passes 24,
// pointer_new the depth sent along with the shape.
graphics::pointer::Shape color_shape(const POINTER_COLOR_UPDATE& p, std::uint32_t bpp) {
    return graphics::pointer::Shape{
        u16(p.cacheIndex), u16(p.xPos), u16(p.yPos),
        PointerShape{u16(p.width), u16(p.height), bpp, bytes(p.xorMaskData, p.lengthXorMask),
                     bytes(p.andMaskData, p.lengthAndMask)}};
}

BOOL pointer_position(rdpContext* context, const POINTER_POSITION_UPDATE* p) {
    if (p) pointer(context, graphics::pointer::Position{u16(p->xPos), u16(p->yPos)});
    return TRUE;
}

BOOL pointer_system(rdpContext* context, const POINTER_SYSTEM_UPDATE* p) {
    if (!p) return TRUE;
    // Only SYSPTR_NULL hides the pointer; any other type shows the default one.
    if (p->type == SYSPTR_NULL) {
        pointer(context, graphics::pointer::Hidden{});
    } else {
        pointer(context, graphics::pointer::Default{});
    }
    return TRUE;
}

BOOL pointer_color(rdpContext* context, const POINTER_COLOR_UPDATE* p) {
    if (p) pointer(context, color_shape(*p, 24));
    return TRUE;
}

BOOL pointer_new(rdpContext* context, const POINTER_NEW_UPDATE* p) {
    if (p) pointer(context, color_shape(p->colorPtrAttr, p->xorBpp));
    return TRUE;
}

BOOL pointer_large(rdpContext* context, const POINTER_LARGE_UPDATE* p) {
    if (!p) return TRUE;
    // No u16() is needed for the size: brace initialisation refuses a narrowing conversion, so
    // width and height must already fit PointerShape's 16 bits.
    pointer(context,
            graphics::pointer::Shape{p->cacheIndex, p->hotSpotX, p->hotSpotY,
                                     PointerShape{p->width, p->height, p->xorBpp,
                                                  bytes(p->xorMaskData, p->lengthXorMask),
                                                  bytes(p->andMaskData, p->lengthAndMask)}});
    return TRUE;
}

// Carries an index and no image, so the output has to find the shape from an earlier update that
// named the same cacheIndex.
BOOL pointer_cached(rdpContext* context, const POINTER_CACHED_UPDATE* p) {
    if (p) pointer(context, graphics::pointer::Cached{u16(p->cacheIndex)});
    return TRUE;
}

}  // namespace

// Overwrites the callbacks in place, so it has to run after post_connect has set its do-nothing
// ones; run before them, it would be undone. BeginPaint is left as it was, since a batch is only
// ever ended from here.
void install_classic_updates(rdpUpdate* update) {
    update->EndPaint = end_paint;
    update->BitmapUpdate = bitmap_update;
    update->Palette = palette_update;
    if (rdpPointerUpdate* p = update->pointer) {
        p->PointerPosition = pointer_position;
        p->PointerSystem = pointer_system;
        p->PointerColor = pointer_color;
        p->PointerNew = pointer_new;
        p->PointerCached = pointer_cached;
        p->PointerLarge = pointer_large;
    }
}

}  // namespace rdp_engine::link
