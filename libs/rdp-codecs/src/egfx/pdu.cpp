// Reading and writing the Graphics Pipeline's PDUs. Every read checks the
// bytes it needs against what the PDU holds before it touches them; a count
// is believed only once the bytes it announces are there.

#include "rdp_codecs/egfx/pdu.hpp"

#include <fmt/format.h>

namespace rdp_codec::egfx {

namespace {

// Ordered by PDU id, without an entry for the unused id 0x0014. pdu_name computes the position
// from the id, so inserting or moving a name shifts those after it.
constexpr const char* kNames[] = {
    "WireToSurface1",
    "WireToSurface2",
    "DeleteEncodingContext",
    "SolidFill",
    "SurfaceToSurface",
    "SurfaceToCache",
    "CacheToSurface",
    "EvictCacheEntry",
    "CreateSurface",
    "DeleteSurface",
    "StartFrame",
    "EndFrame",
    "FrameAcknowledge",
    "ResetGraphics",
    "MapSurfaceToOutput",
    "CacheImportOffer",
    "CacheImportReply",
    "CapabilitiesAdvertise",
    "CapabilitiesConfirm",
    "MapSurfaceToWindow",
    "QoeFrameAcknowledge",
    "MapSurfaceToScaledOutput",
    "MapSurfaceToScaledWindow",
};

// ResetGraphics is always this long, monitors and padding included.
constexpr std::size_t kResetGraphicsLength = 340;
// As many monitors as the fixed length can hold: 8 header bytes, 12 bytes of fields and 16 times
// 20 bytes make 340.
constexpr std::uint32_t kMaxMonitors = 16;

// Leaves `source` empty; `context` is usually the PDU's name, and PduError::text() joins the
// parts.
runtime::Err<PduError> error(std::string context, std::string description) {
    return runtime::Err{PduError{std::move(context), std::move(description), std::nullopt}};
}

// A little-endian cursor over a span. Its reads check nothing, so the caller must first compare
// left() with what it is about to read, as fixed() and listed() do.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t left() const { return bytes_.size() - at_; }
    std::uint8_t u8() { return bytes_[at_++]; }
    std::uint16_t u16() {
        const std::uint16_t v = static_cast<std::uint16_t>(bytes_[at_] | bytes_[at_ + 1] << 8);
        at_ += 2;
        return v;
    }
    std::uint32_t u32() {
        // The low half is read in a statement of its own because the operands of `|` have no fixed
        // evaluation order; two reads in one expression could swap the halves.
        const std::uint32_t lo = u16();
        return lo | std::uint32_t{u16()} << 16;
    }
    std::uint64_t u64() {
        const std::uint64_t lo = u32();
        return lo | std::uint64_t{u32()} << 32;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    // Returns a view into the source bytes, not a copy, and moves past them.
    std::span<const std::uint8_t> bytes(std::size_t n) {
        auto s = bytes_.subspan(at_, n);
        at_ += n;
        return s;
    }
    Rect16 rect() {
        Rect16 r;
        r.left = u16();
        r.top = u16();
        r.right = u16();
        r.bottom = u16();
        return r;
    }
    Point16 point() {
        Point16 p;
        p.x = u16();
        p.y = u16();
        return p;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Appends little-endian values to a vector it refers to but doesn't own, so the vector must
// outlive it. As it keeps no position, other code may append to the same vector in between.
class Writer {
  public:
    explicit Writer(Bytes& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void rect(const Rect16& r) {
        u16(r.left);
        u16(r.top);
        u16(r.right);
        u16(r.bottom);
    }
    void point(const Point16& p) {
        u16(p.x);
        u16(p.y);
    }
    // Writes the low 16 bits of the count, so a list must have at most 65535 items for the count
    // to match it.
    void count16(std::size_t n) { u16(static_cast<std::uint16_t>(n)); }

  private:
    Bytes& out_;
};

// The fixed part of a body must be there.
runtime::Result<void, PduError> fixed(const Reader& r, const char* name, std::size_t need) {
    if (r.left() < need) {
        return error(
            name, fmt::format("{} bytes are too few for its fields ({} needed)", r.left(), need));
    }
    return {};
}

// `count` items of `size` bytes must follow.
runtime::Result<void, PduError> listed(const Reader& r, const char* name, std::uint64_t count,
                                       std::size_t size, const char* what) {
    // The count is 64 bits wide so that the product can't wrap for the 16-bit and 32-bit counts
    // passed in. Calling this before a resize ties the allocation to bytes that are present.
    if (count * size > r.left()) {
        return error(name, fmt::format("{} {} need {} bytes, {} remain", count, what, count * size,
                                       r.left()));
    }
    return {};
}

// Reads a 16-bit count and then that many points of 4 bytes. The count's own two bytes must be
// covered by the caller's fixed() check.
runtime::Result<std::vector<Point16>, PduError> points(Reader& r, const char* name) {
    const std::uint16_t count = r.u16();
    VC_TRY(listed(r, name, count, 4, "points"));
    std::vector<Point16> pts(count);
    for (auto& p : pts) p = r.point();
    return pts;
}

// Reads a version, a data length and the data. It checks its own 8-byte header, so callers
// needn't, and it copies the data into the set.
runtime::Result<CapabilitySet, PduError> caps_set(Reader& r, const char* name) {
    VC_TRY(fixed(r, name, 8));
    CapabilitySet set;
    set.version = r.u32();
    const std::uint32_t length = r.u32();
    if (length > r.left()) {
        return error(name, fmt::format("capability data of {} bytes exceeds the {} bytes left",
                                       length, r.left()));
    }
    const auto data = r.bytes(length);
    set.data.assign(data.begin(), data.end());
    return set;
}

// Reads one PDU body, with `r` limited to that body. Each case first checks the size of its fixed
// fields, list counts included, then reads them in wire order; BodyWriter must write the same
// order. Bytes left over after the known fields are ignored.
runtime::Result<Pdu, PduError> decode_body(std::uint16_t id, Reader& r) {
    // Null for an unknown id, but such an id reaches the default branch, which doesn't use it.
    const char* name = pdu_name(id);
    switch (id) {
        case cmd::WireToSurface1: {
            // Two 16-bit ids, the format byte, an 8-byte rectangle and the 32-bit data length make
            // 17.
            VC_TRY(fixed(r, name, 17));
            pdu::WireToSurface1 p;
            p.surface_id = r.u16();
            p.codec_id = r.u16();
            p.pixel_format = r.u8();
            p.dest_rect = r.rect();
            const std::uint32_t length = r.u32();
            if (length > r.left()) {
                return error(name, fmt::format("bitmap data of {} bytes exceeds the {} bytes left",
                                               length, r.left()));
            }
            p.bitmap_data = r.bytes(length);
            return Pdu{p};
        }
        case cmd::WireToSurface2: {
            // Unlike WireToSurface1 there is no rectangle, but a 32-bit context id: 2 + 2 + 4 + 1
            // + 4.
            VC_TRY(fixed(r, name, 13));
            pdu::WireToSurface2 p;
            p.surface_id = r.u16();
            p.codec_id = r.u16();
            p.codec_context_id = r.u32();
            p.pixel_format = r.u8();
            const std::uint32_t length = r.u32();
            if (length > r.left()) {
                return error(name, fmt::format("bitmap data of {} bytes exceeds the {} bytes left",
                                               length, r.left()));
            }
            p.bitmap_data = r.bytes(length);
            return Pdu{p};
        }
        case cmd::DeleteEncodingContext: {
            VC_TRY(fixed(r, name, 6));
            pdu::DeleteEncodingContext p;
            p.surface_id = r.u16();
            p.codec_context_id = r.u32();
            return Pdu{p};
        }
        case cmd::SolidFill: {
            // The surface id, four colour bytes and the rectangle count; the rectangles are
            // checked separately.
            VC_TRY(fixed(r, name, 8));
            pdu::SolidFill p;
            p.surface_id = r.u16();
            p.fill_pixel.b = r.u8();
            p.fill_pixel.g = r.u8();
            p.fill_pixel.r = r.u8();
            p.fill_pixel.xa = r.u8();
            const std::uint16_t count = r.u16();
            VC_TRY(listed(r, name, count, 8, "rectangles"));
            p.fill_rects.resize(count);
            for (auto& rect : p.fill_rects) rect = r.rect();
            return Pdu{std::move(p)};
        }
        case cmd::SurfaceToSurface: {
            // The last 2 of these 14 bytes are the point count that points() reads without a check
            // of its own.
            VC_TRY(fixed(r, name, 14));
            pdu::SurfaceToSurface p;
            p.surface_id_src = r.u16();
            p.surface_id_dest = r.u16();
            p.rect_src = r.rect();
            VC_TRY_ASSIGN(p.dest_pts, points(r, name));
            return Pdu{std::move(p)};
        }
        case cmd::SurfaceToCache: {
            // The 64-bit cache key comes between the surface id and the slot: 2 + 8 + 2 + 8.
            VC_TRY(fixed(r, name, 20));
            pdu::SurfaceToCache p;
            p.surface_id = r.u16();
            p.cache_key = r.u64();
            p.cache_slot = r.u16();
            p.rect_src = r.rect();
            return Pdu{p};
        }
        case cmd::CacheToSurface: {
            // The slot comes before the surface id here, and the last two bytes are the count for
            // points().
            VC_TRY(fixed(r, name, 6));
            pdu::CacheToSurface p;
            p.cache_slot = r.u16();
            p.surface_id = r.u16();
            VC_TRY_ASSIGN(p.dest_pts, points(r, name));
            return Pdu{std::move(p)};
        }
        case cmd::EvictCacheEntry: {
            VC_TRY(fixed(r, name, 2));
            return Pdu{pdu::EvictCacheEntry{r.u16()}};
        }
        case cmd::CreateSurface: {
            VC_TRY(fixed(r, name, 7));
            pdu::CreateSurface p;
            p.surface_id = r.u16();
            p.width = r.u16();
            p.height = r.u16();
            p.pixel_format = r.u8();
            return Pdu{p};
        }
        case cmd::DeleteSurface: {
            VC_TRY(fixed(r, name, 2));
            return Pdu{pdu::DeleteSurface{r.u16()}};
        }
        case cmd::StartFrame: {
            VC_TRY(fixed(r, name, 8));
            pdu::StartFrame p;
            p.timestamp = r.u32();
            p.frame_id = r.u32();
            return Pdu{p};
        }
        case cmd::EndFrame: {
            VC_TRY(fixed(r, name, 4));
            return Pdu{pdu::EndFrame{r.u32()}};
        }
        case cmd::FrameAcknowledge: {
            VC_TRY(fixed(r, name, 12));
            pdu::FrameAcknowledge p;
            p.queue_depth = r.u32();
            p.frame_id = r.u32();
            p.total_frames_decoded = r.u32();
            return Pdu{p};
        }
        case cmd::ResetGraphics: {
            VC_TRY(fixed(r, name, 12));
            pdu::ResetGraphics p;
            p.width = r.u32();
            p.height = r.u32();
            const std::uint32_t count = r.u32();
            // Checked before the list is sized; more monitors wouldn't fit the PDU's fixed length.
            if (count > kMaxMonitors) {
                return error(name,
                             fmt::format("{} monitors are more than {}", count, kMaxMonitors));
            }
            VC_TRY(listed(r, name, count, 20, "monitors"));
            p.monitors.resize(count);
            for (auto& m : p.monitors) {
                m.left = r.i32();
                m.top = r.i32();
                m.right = r.i32();
                m.bottom = r.i32();
                m.flags = r.u32();
            }
            // The padding up to the fixed length is not read.
            return Pdu{std::move(p)};
        }
        case cmd::MapSurfaceToOutput: {
            VC_TRY(fixed(r, name, 12));
            pdu::MapSurfaceToOutput p;
            p.surface_id = r.u16();
            // Kept rather than dropped, so that encoding the PDU again writes the same value.
            p.reserved = r.u16();
            p.output_origin_x = r.u32();
            p.output_origin_y = r.u32();
            return Pdu{p};
        }
        case cmd::CacheImportOffer: {
            VC_TRY(fixed(r, name, 2));
            const std::uint16_t count = r.u16();
            // An entry is a 64-bit key and a 32-bit length, 12 bytes.
            VC_TRY(listed(r, name, count, 12, "cache entries"));
            pdu::CacheImportOffer p;
            p.cache_entries.resize(count);
            for (auto& e : p.cache_entries) {
                e.cache_key = r.u64();
                e.bitmap_length = r.u32();
            }
            return Pdu{std::move(p)};
        }
        case cmd::CacheImportReply: {
            VC_TRY(fixed(r, name, 2));
            const std::uint16_t count = r.u16();
            VC_TRY(listed(r, name, count, 2, "cache slots"));
            pdu::CacheImportReply p;
            p.cache_slots.resize(count);
            for (auto& slot : p.cache_slots) slot = r.u16();
            return Pdu{std::move(p)};
        }
        case cmd::CapabilitiesAdvertise: {
            VC_TRY(fixed(r, name, 2));
            const std::uint16_t count = r.u16();
            // Each set takes at least its 8-byte header.
            VC_TRY(listed(r, name, count, 8, "capability sets"));
            pdu::CapabilitiesAdvertise p;
            p.caps_sets.reserve(count);
            for (std::uint16_t i = 0; i < count; ++i) {
                // The check above counts just the headers, so caps_set checks again. With two sets
                // in 16 bytes, it passes; but if the first set carries 4 data bytes, 4 remain for
                // the second and its header check fails.
                VC_TRY_ASSIGN(auto set, caps_set(r, name));
                p.caps_sets.push_back(std::move(set));
            }
            return Pdu{std::move(p)};
        }
        case cmd::CapabilitiesConfirm: {
            pdu::CapabilitiesConfirm p;
            // No fixed() call is needed here, since caps_set checks its header itself.
            VC_TRY_ASSIGN(p.caps_set, caps_set(r, name));
            return Pdu{std::move(p)};
        }
        case cmd::MapSurfaceToWindow: {
            // The window id takes 8 bytes: 2 + 8 + 4 + 4.
            VC_TRY(fixed(r, name, 18));
            pdu::MapSurfaceToWindow p;
            p.surface_id = r.u16();
            p.window_id = r.u64();
            p.mapped_width = r.u32();
            p.mapped_height = r.u32();
            return Pdu{p};
        }
        case cmd::QoeFrameAcknowledge: {
            // The frame id comes first here, whereas StartFrame has the timestamp first.
            VC_TRY(fixed(r, name, 12));
            pdu::QoeFrameAcknowledge p;
            p.frame_id = r.u32();
            p.timestamp = r.u32();
            p.time_diff_se = r.u16();
            p.time_diff_edr = r.u16();
            return Pdu{p};
        }
        case cmd::MapSurfaceToScaledOutput: {
            VC_TRY(fixed(r, name, 20));
            pdu::MapSurfaceToScaledOutput p;
            p.surface_id = r.u16();
            p.reserved = r.u16();
            p.output_origin_x = r.u32();
            p.output_origin_y = r.u32();
            p.target_width = r.u32();
            p.target_height = r.u32();
            return Pdu{p};
        }
        case cmd::MapSurfaceToScaledWindow: {
            // The 18 bytes of MapSurfaceToWindow followed by the two 32-bit target sizes.
            VC_TRY(fixed(r, name, 26));
            pdu::MapSurfaceToScaledWindow p;
            p.surface_id = r.u16();
            p.window_id = r.u64();
            p.mapped_width = r.u32();
            p.mapped_height = r.u32();
            p.target_width = r.u32();
            p.target_height = r.u32();
            return Pdu{p};
        }
        default:
            break;
    }
    // Id 0x0014 ends up here and is reported as "unknown PDU type 0x0014".
    return error("egfx", fmt::format("unknown PDU type {:#06x}", id));
}

// Writes the body of whichever PDU the variant holds, after encode_pdu has written the header.
// Field order and widths mirror decode_body, so a change to one needs the same change in the
// other. std::visit requires an overload for each alternative, so a new PDU type won't compile
// without one.
struct BodyWriter {
    Writer& w;
    void operator()(const pdu::WireToSurface1& p) {
        w.u16(p.surface_id);
        w.u16(p.codec_id);
        w.u8(p.pixel_format);
        w.rect(p.dest_rect);
        // The length comes from the data itself, so the two can't disagree as long as the size
        // fits 32 bits.
        w.u32(static_cast<std::uint32_t>(p.bitmap_data.size()));
        w.bytes(p.bitmap_data);
    }
    void operator()(const pdu::WireToSurface2& p) {
        w.u16(p.surface_id);
        w.u16(p.codec_id);
        w.u32(p.codec_context_id);
        w.u8(p.pixel_format);
        w.u32(static_cast<std::uint32_t>(p.bitmap_data.size()));
        w.bytes(p.bitmap_data);
    }
    void operator()(const pdu::DeleteEncodingContext& p) {
        w.u16(p.surface_id);
        w.u32(p.codec_context_id);
    }
    void operator()(const pdu::SolidFill& p) {
        w.u16(p.surface_id);
        w.u8(p.fill_pixel.b);
        w.u8(p.fill_pixel.g);
        w.u8(p.fill_pixel.r);
        w.u8(p.fill_pixel.xa);
        w.count16(p.fill_rects.size());
        for (const auto& r : p.fill_rects) w.rect(r);
    }
    void operator()(const pdu::SurfaceToSurface& p) {
        w.u16(p.surface_id_src);
        w.u16(p.surface_id_dest);
        w.rect(p.rect_src);
        w.count16(p.dest_pts.size());
        for (const auto& pt : p.dest_pts) w.point(pt);
    }
    void operator()(const pdu::SurfaceToCache& p) {
        w.u16(p.surface_id);
        w.u64(p.cache_key);
        w.u16(p.cache_slot);
        w.rect(p.rect_src);
    }
    void operator()(const pdu::CacheToSurface& p) {
        w.u16(p.cache_slot);
        w.u16(p.surface_id);
        w.count16(p.dest_pts.size());
        for (const auto& pt : p.dest_pts) w.point(pt);
    }
    void operator()(const pdu::EvictCacheEntry& p) { w.u16(p.cache_slot); }
    void operator()(const pdu::CreateSurface& p) {
        w.u16(p.surface_id);
        w.u16(p.width);
        w.u16(p.height);
        w.u8(p.pixel_format);
    }
    void operator()(const pdu::DeleteSurface& p) { w.u16(p.surface_id); }
    void operator()(const pdu::StartFrame& p) {
        w.u32(p.timestamp);
        w.u32(p.frame_id);
    }
    void operator()(const pdu::EndFrame& p) { w.u32(p.frame_id); }
    void operator()(const pdu::FrameAcknowledge& p) {
        w.u32(p.queue_depth);
        w.u32(p.frame_id);
        w.u32(p.total_frames_decoded);
    }
    void operator()(const pdu::ResetGraphics& p) {
        w.u32(p.width);
        w.u32(p.height);
        w.u32(static_cast<std::uint32_t>(p.monitors.size()));
        for (const auto& m : p.monitors) {
            // The cast keeps the bit pattern, so a monitor left of the origin at -1920 is read
            // back as -1920 by i32().
            w.u32(static_cast<std::uint32_t>(m.left));
            w.u32(static_cast<std::uint32_t>(m.top));
            w.u32(static_cast<std::uint32_t>(m.right));
            w.u32(static_cast<std::uint32_t>(m.bottom));
            w.u32(m.flags);
        }
        // Counts the 8 header bytes that encode_pdu has already written. One monitor uses 40 bytes
        // and gets 300 zeros; 16 monitors use all 340 and get none.
        const std::size_t used = 8 + 12 + 20 * p.monitors.size();
        for (std::size_t i = used; i < kResetGraphicsLength; ++i) w.u8(0);
    }
    void operator()(const pdu::MapSurfaceToOutput& p) {
        w.u16(p.surface_id);
        w.u16(p.reserved);
        w.u32(p.output_origin_x);
        w.u32(p.output_origin_y);
    }
    void operator()(const pdu::CacheImportOffer& p) {
        w.count16(p.cache_entries.size());
        for (const auto& e : p.cache_entries) {
            w.u64(e.cache_key);
            w.u32(e.bitmap_length);
        }
    }
    void operator()(const pdu::CacheImportReply& p) {
        w.count16(p.cache_slots.size());
        for (auto slot : p.cache_slots) w.u16(slot);
    }
    // The counterpart of caps_set, shared by the advertise and confirm PDUs.
    void caps(const CapabilitySet& set) {
        w.u32(set.version);
        w.u32(static_cast<std::uint32_t>(set.data.size()));
        w.bytes(set.data);
    }
    void operator()(const pdu::CapabilitiesAdvertise& p) {
        w.count16(p.caps_sets.size());
        for (const auto& set : p.caps_sets) caps(set);
    }
    void operator()(const pdu::CapabilitiesConfirm& p) { caps(p.caps_set); }
    void operator()(const pdu::MapSurfaceToWindow& p) {
        w.u16(p.surface_id);
        w.u64(p.window_id);
        w.u32(p.mapped_width);
        w.u32(p.mapped_height);
    }
    void operator()(const pdu::QoeFrameAcknowledge& p) {
        w.u32(p.frame_id);
        w.u32(p.timestamp);
        w.u16(p.time_diff_se);
        w.u16(p.time_diff_edr);
    }
    void operator()(const pdu::MapSurfaceToScaledOutput& p) {
        w.u16(p.surface_id);
        w.u16(p.reserved);
        w.u32(p.output_origin_x);
        w.u32(p.output_origin_y);
        w.u32(p.target_width);
        w.u32(p.target_height);
    }
    void operator()(const pdu::MapSurfaceToScaledWindow& p) {
        w.u16(p.surface_id);
        w.u64(p.window_id);
        w.u32(p.mapped_width);
        w.u32(p.mapped_height);
        w.u32(p.target_width);
        w.u32(p.target_height);
    }
};

}  // namespace

const char* pdu_name(std::uint16_t id) noexcept {
    // The table starts at id 1, so the index is one less than the id.
    if (id >= 0x0001 && id <= 0x0013) return kNames[id - 1];
    // Past the gap at 0x0014 the index is two less: 0x0015 gives 19, the entry right after that of
    // 0x0013.
    if (id >= 0x0015 && id <= 0x0018) return kNames[id - 2];
    return nullptr;
}

// Two version values share the name "10.6", so a name doesn't lead back to a single value. Unknown
// versions give null, which the caller must handle.
const char* capability_version_name(std::uint32_t version) noexcept {
    switch (version) {
        case capversion::V8:
            return "8.0";
        case capversion::V81:
            return "8.1";
        case capversion::V10:
            return "10.0";
        case capversion::V101:
            return "10.1";
        case capversion::V102:
            return "10.2";
        case capversion::V103:
            return "10.3";
        case capversion::V104:
            return "10.4";
        case capversion::V105:
            return "10.5";
        case capversion::V106:
        case capversion::V106Old:
            return "10.6";
        case capversion::V107:
            return "10.7";
        default:
            return nullptr;
    }
}

// Reads the flags as a little-endian number from the first four data bytes. Shorter data has no
// flags, which differs from flags of zero; further bytes are ignored.
std::optional<std::uint32_t> CapabilitySet::flags() const {
    if (data.size() < 4) return std::nullopt;
    return std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
           std::uint32_t{data[3]} << 24;
}

// Gives, for example, "SolidFill: 5 bytes are too few for its fields (8 needed)", with the source
// text added after another colon if there is one.
std::string PduError::text() const {
    std::string t = context + ": " + description;
    if (source) t += ": " + *source;
    return t;
}

// Derives the id from the position in the variant, so the alternatives must stay in id order.
// Index 18 gives 0x0013 and index 19 gives 0x0015, stepping over 0x0014; pdu_name does the
// reverse.
std::uint16_t cmd_id(const Pdu& pdu) noexcept {
    const auto index = static_cast<std::uint16_t>(pdu.index());
    return index < 19 ? static_cast<std::uint16_t>(index + 1)
                      : static_cast<std::uint16_t>(index + 2);
}

// Takes one PDU off the front of `rest`, so a caller can repeat it until the span is empty. On an
// error `rest` is left as it was, still starting at the failing PDU.
runtime::Result<Pdu, PduError> decode_pdu(std::span<const std::uint8_t>& rest) {
    if (rest.size() < 8) {
        return error("egfx", fmt::format("a PDU header needs 8 bytes, {} remain", rest.size()));
    }
    Reader header(rest.first(8));
    const std::uint16_t id = header.u16();
    // The value is dropped, but the read is needed to move on to the length.
    header.u16();  // flags: none are defined
    const std::uint32_t length = header.u32();
    // The length includes the header; a smaller value would make `length - 8` wrap below.
    if (length < 8) {
        return error("egfx", fmt::format("PDU length {} is shorter than its header", length));
    }
    if (length > rest.size()) {
        return error("egfx",
                     fmt::format("PDU length {} exceeds the {} bytes left", length, rest.size()));
    }
    // Limiting the reader to this PDU's own bytes means a wrong count inside it fails instead of
    // running into the next PDU.
    Reader body(rest.subspan(8, length - 8));
    auto pdu = decode_body(id, body);
    // Moves on by the stated length, not by what was read, which skips the ResetGraphics padding
    // and other unread bytes.
    if (pdu) rest = rest.subspan(length);
    return pdu;
}

// Appends the PDU to `out` and keeps what is already there, so several PDUs can be gathered in one
// buffer.
void encode_pdu(const Pdu& pdu, Bytes& out) {
    // Kept as an offset because appending may move the vector's storage.
    const std::size_t start = out.size();
    Writer w(out);
    w.u16(cmd_id(pdu));
    w.u16(0);
    // Holds the place of the length, which isn't known until the body is written.
    w.u32(0);
    std::visit(BodyWriter{w}, pdu);
    const auto length = static_cast<std::uint32_t>(out.size() - start);
    // Fills in the length, header included: an EndFrame has 8 + 4 bytes, so 0C 00 00 00 goes in at
    // offset 4 of the PDU.
    for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

Bytes encode_pdu(const Pdu& pdu) {
    Bytes out;
    encode_pdu(pdu, out);
    return out;
}

// Splits the data into region rectangles and the bitstream, which is whatever follows the
// metablock and may be empty.
runtime::Result<Avc420Stream, std::string> parse_avc420(std::span<const std::uint8_t> data) {
    Reader r(data);
    if (r.left() < 4) return runtime::Err{std::string("the metablock is cut short")};
    const std::uint64_t count = r.u32();
    // Each region takes 8 bytes for its rectangle and 2 for its quantization and quality values.
    // The 64-bit count keeps the product from wrapping.
    if (count * 10 > r.left()) {
        return runtime::Err{fmt::format("{} region rectangles need {} bytes, {} remain", count,
                                        count * 10, r.left())};
    }
    Avc420Stream s;
    s.regions.resize(static_cast<std::size_t>(count));
    for (auto& rect : s.regions) rect = r.rect();
    // Called just to step over the values, which come after all the rectangles; they aren't kept.
    r.bytes(static_cast<std::size_t>(count) * 2);  // quantization and quality values
    s.bitstream = r.bytes(r.left());
    return s;
}

runtime::Result<Avc444Stream, std::string> parse_avc444(std::span<const std::uint8_t> data) {
    Reader r(data);
    if (r.left() < 4) return runtime::Err{std::string("the stream header is cut short")};
    const std::uint32_t info = r.u32();
    // The low 30 bits are the size of the first stream and the top two are LC: 0x80000064 means LC
    // 2 and 100 bytes.
    const std::size_t first_length = info & 0x3FFFFFFF;
    Avc444Stream s;
    s.lc = static_cast<std::uint8_t>(info >> 30);
    if (s.lc == 3) return runtime::Err{std::string("the stream gives the reserved LC 3")};
    if (first_length > r.left()) {
        return runtime::Err{fmt::format("the first stream of {} bytes exceeds the {} bytes left",
                                        first_length, r.left())};
    }
    VC_TRY_ASSIGN(s.first, parse_avc420(r.bytes(first_length)));
    // With LC 0 a second stream fills the rest of the data. With LC 1 or 2 there is a single
    // stream, and bytes after it aren't read.
    if (s.lc == 0) {
        VC_TRY_ASSIGN(auto second, parse_avc420(r.bytes(r.left())));
        s.second = std::move(second);
    }
    return s;
}

// Writes the layout parse_avc420 reads: the count, all rectangles, then all value pairs, then the
// bitstream.
void encode_avc420(const Avc420Stream& stream, Bytes& out) {
    Writer w(out);
    w.u32(static_cast<std::uint32_t>(stream.regions.size()));
    for (const auto& rect : stream.regions) w.rect(rect);
    for (std::size_t i = 0; i < stream.regions.size(); ++i) {
        // Avc420Stream doesn't carry what parse_avc420 skipped, so every region gets the same
        // fixed pair. Parsing and encoding again therefore doesn't preserve the values a stream
        // came with.
        w.u8(22);
        w.u8(100);
    }
    w.bytes(stream.bitstream);
}

void encode_avc444(const Avc444Stream& stream, Bytes& out) {
    // The first stream is built in a buffer of its own because its size goes into the word ahead
    // of it.
    Bytes first;
    encode_avc420(stream.first, first);
    Writer w(out);
    // The size must stay below 2^30, or it would run into the two LC bits above it.
    w.u32(static_cast<std::uint32_t>(first.size()) | std::uint32_t{stream.lc} << 30);
    w.bytes(first);
    // The second stream has no length field, as it runs to the end. parse_avc444 looks for it just
    // with LC 0, so `lc` and `second` must be set to match.
    if (stream.second) encode_avc420(*stream.second, out);
}

}  // namespace rdp_codec::egfx
