// Pseudo-encodings about the remote screen: the RichCursor (-239) and Apple
// (1104) pointer shapes with the Apple cursor cache, the Apple display layout
// (1101, 1105) and the console user with its icon (1102). Payloads are
// collected in chunks under the budget and interpreted once whole.

#include <algorithm>
#include <new>

#include "decoder/inflate.hpp"
#include "decoder/steps.hpp"
#include "rfb_protocol/scrap.hpp"
#include "text.hpp"
#include "wire.hpp"

namespace rfb_protocol::decoder::detail {

using runtime::Err;
using wire::be16;
using wire::be32;

namespace {

constexpr std::size_t kMaxCachedCursors = 64;
constexpr std::size_t kMaxCachedCursorBytes = 16u << 20;
constexpr std::uint32_t kFirstCachedCursorId = 1000;
constexpr std::uint32_t kMaxUserNameBytes = 1024;
constexpr std::uint32_t kMaxUserIconBytes = 2'097'152;
constexpr std::uint32_t kIconRaw = 0;
constexpr std::uint32_t kIconZlib = 6;

// Appends the chunk the budget allows to `into`; nullopt once the last byte
// arrived (its size in `taken`), else the step to answer.
std::optional<DecodeStep> collect(Step& s, std::vector<std::uint8_t>& into, std::uint64_t& left,
                                  std::size_t& taken) {
    auto c = s.take_chunk(left);
    if (c.stop) return c.stop;
    into.insert(into.end(), s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(c.size));
    left -= c.size;
    taken = c.size;
    if (left == 0) return std::nullopt;
    return DecodeStep::consumed(c.size, 0);
}

template <class F>
bool try_alloc(F&& f) {
    try {
        f();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

// ---- RichCursor ---------------------------------------------------------------

Result<std::vector<std::uint8_t>> expand_rich_cursor(Rect r, const PixelConverter& pixel,
                                                     const std::vector<std::uint8_t>& payload) {
    const std::size_t w = r.width, h = r.height, b = pixel.bytes();
    const std::size_t mask_row = (w + 7) / 8;
    if (payload.size() != h * (w * b + mask_row))
        return Err{ProtocolError::malformed("RichCursor payload")};
    std::vector<std::uint8_t> bgra;
    if (!try_alloc([&] { bgra.resize(w * h * 4); }))
        return Err{ProtocolError::limit("RichCursor image")};
    pixel.run(payload.data(), w * h, bgra.data());
    const std::uint8_t* mask = payload.data() + w * h * b;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            if (!((mask[y * mask_row + x / 8] >> (7 - x % 8)) & 1u))
                std::fill_n(&bgra[(y * w + x) * 4], 4, std::uint8_t{0});
    return bgra;
}

StepResult begin_rich_cursor(Step& s, Rect rect, std::uint64_t payload_size) {
    std::vector<std::uint8_t>& buf = s.scratch.cursor_payload;
    buf.clear();
    if (!try_alloc([&] { buf.reserve(static_cast<std::size_t>(payload_size)); }))
        return Err{ProtocolError::limit("RichCursor payload")};
    s.set_state(state::RichCursor{rect, payload_size});
    return DecodeStep::consumed(12, 0);
}

StepResult step_state(Step& s, state::RichCursor& c) {
    std::size_t taken = 0;
    if (auto stop = collect(s, s.scratch.cursor_payload, c.left, taken)) return *stop;
    const Rect r = c.rect;
    VC_TRY_ASSIGN(auto bgra, expand_rich_cursor(r, s.pixel(), s.scratch.cursor_payload));
    const std::uint64_t converted = bgra.size();
    s.unshown_cursor().reset();
    VC_TRY(s.sink.set_cursor(CursorImage{false, r.width, r.height, r.x, r.y, std::move(bgra)}));
    return s.complete_rect(taken, converted);
}

// ---- Apple cursor -------------------------------------------------------------

namespace {

// Inflates the cursor's zlib stream in one pass into exactly 5 * w * h bytes
// (w * h of R, G, B, unused, then w * h alpha bytes): the image in the
// host's layout. Output beyond that size is never produced; the stream
// need not end there.
Result<std::vector<std::uint8_t>> inflate_apple_cursor(std::uint16_t width, std::uint16_t height,
                                                       const std::vector<std::uint8_t>& payload) {
    const std::size_t px = std::size_t{width} * height;
    std::vector<std::uint8_t> image;
    if (!try_alloc([&] { image.resize(px * 5); }))
        return Err{ProtocolError::limit("Apple cursor image")};
    Inflater z;
    const auto p = z.inflate(payload.data(), payload.size(), image.data(), image.size());
    if (p.error) return Err{ProtocolError::malformed("Apple cursor deflate stream")};
    if (p.produced != image.size()) return Err{ProtocolError::malformed("Apple cursor image size")};
    return image;
}

// Turns an inflated image into BGRA in place: pixel i becomes B, G, R from
// its first three bytes in reverse order and A = alpha byte i. Pixel i's
// four bytes are written where they were read, so the alpha bytes after
// the pixels stay as they came until the image is cut to 4 * w * h.
void apple_cursor_to_bgra(std::vector<std::uint8_t>& image, std::size_t px) {
    std::uint8_t* p = image.data();
    const std::uint8_t* alpha = p + px * 4;
    for (std::size_t i = 0; i < px; ++i, p += 4) {
        const std::uint8_t red = p[0];
        p[0] = p[2];
        p[2] = red;
        p[3] = alpha[i];
    }
    image.resize(px * 4);
}

// The entry in BGRA (converted now if it never was); answers the bytes
// converted.
std::uint64_t convert_cached(CachedCursor& c) {
    if (c.inflated.empty()) return 0;
    // Moved out, not copied, when only the entry holds the image.
    std::vector<std::uint8_t> image = std::move(c.inflated).take();
    c.inflated = {};
    const std::size_t px = std::size_t{c.width} * c.height;
    apple_cursor_to_bgra(image, px);
    c.bgra = SharedBytes(std::move(image));
    return px * 4;
}

VoidResult show_cached(Step& s, const CachedCursor& c) {
    return s.sink.set_cursor(
        CursorImage{true, c.width, c.height, c.hotspot_x, c.hotspot_y, c.bgra});
}

// Keeps the image under its id: replaced in place when present, else
// appended after dropping the oldest of a full cache.
void store_apple_cursor(std::vector<CachedCursor>& cache, CachedCursor cursor) {
    const std::uint32_t id = cursor.id;
    auto it = std::find_if(cache.begin(), cache.end(),
                           [id](const CachedCursor& c) { return c.id == id; });
    if (it != cache.end()) {
        *it = std::move(cursor);
    } else {
        if (cache.size() >= kMaxCachedCursors) cache.erase(cache.begin());
        cache.push_back(std::move(cursor));
    }
    // Bounded in bytes as well as in images, so that a host defining large
    // cursors under ever new ids holds a few megabytes, not hundreds: the
    // oldest others go first. Every image counts as the BGRA it is or will
    // be (one not shown yet holds a quarter more until it is).
    auto size = [](const CachedCursor& c) { return std::size_t{c.width} * c.height * 4; };
    std::size_t bytes = 0;
    for (const CachedCursor& c : cache) bytes += size(c);
    for (auto c = cache.begin(); bytes > kMaxCachedCursorBytes && c != cache.end();) {
        if (c->id == id) {
            ++c;
            continue;
        }
        bytes -= size(*c);
        c = cache.erase(c);
    }
}

}  // namespace

Result<std::uint64_t> show_unshown_cursor(Step& s) {
    CachedCursor held = std::move(*s.unshown_cursor());
    s.unshown_cursor().reset();
    // The cache's entry is converted, so that a later selection of the id
    // finds it in BGRA; the held copy lets go of the image first, so that
    // the conversion happens in place.
    auto& cache = s.scratch.cursors;
    const auto it = std::find_if(cache.begin(), cache.end(), [&](const CachedCursor& c) {
        return c.id == held.id && c.inflated.shares(held.inflated);
    });
    CachedCursor* entry = &held;
    if (it != cache.end()) {
        held.inflated = {};
        entry = &*it;
    }
    const std::uint64_t converted = convert_cached(*entry);
    VC_TRY(show_cached(s, *entry));
    return converted;
}

StepResult begin_apple_cursor(Step& s, Rect rect) {
    // The image takes 5 * w * h bytes once inflated: bound it at the header.
    const std::uint32_t max = s.limits().max_cursor_dimension;
    if (rect.width > max || rect.height > max)
        return Err{ProtocolError::limit("Apple cursor dimension")};
    s.set_state(state::AppleCursor{rect});
    return DecodeStep::consumed(12, 0);
}

StepResult step_state(Step& s, state::AppleCursor& c) {
    using Phase = state::AppleCursor::Phase;
    const Rect r = c.rect;
    switch (c.phase) {
        case Phase::Id: {
            if (auto stop = s.take_header(4)) return *stop;
            const std::uint32_t id = be32(s.in.data());
            if (id < kFirstCachedCursorId) {
                s.unshown_cursor().reset();
                VC_TRY(s.sink.set_cursor(std::nullopt));
                return s.complete_rect(4, 0);
            }
            if (r.width == 0 || r.height == 0) {
                // An image defined earlier in the update and not shown yet
                // is replaced by this one: it is converted only if this is
                // the one selected.
                s.unshown_cursor().reset();
                auto& cache = s.scratch.cursors;
                const auto it = std::find_if(cache.begin(), cache.end(),
                                             [id](const CachedCursor& e) { return e.id == id; });
                if (it == cache.end()) {
                    VC_TRY(s.sink.set_cursor(std::nullopt));
                    return s.complete_rect(4, 0);
                }
                const std::uint64_t converted = convert_cached(*it);
                VC_TRY(show_cached(s, *it));
                return s.complete_rect(4, converted);
            }
            c.id = id;
            c.phase = Phase::Length;
            return DecodeStep::consumed(4, 0);
        }
        case Phase::Length: {
            if (auto stop = s.take_header(4)) return *stop;
            const std::uint32_t len = be32(s.in.data());
            if (len == 0) {
                s.unshown_cursor().reset();
                VC_TRY(s.sink.set_cursor(std::nullopt));
                return s.complete_rect(4, 0);
            }
            if (len > s.limits().max_compressed_bytes)
                return Err{ProtocolError::limit("Apple cursor payload")};
            std::vector<std::uint8_t>& buf = s.scratch.cursor_payload;
            buf.clear();
            if (!try_alloc([&] { buf.reserve(len); }))
                return Err{ProtocolError::limit("Apple cursor payload")};
            c.left = len;
            c.phase = Phase::Payload;
            return DecodeStep::consumed(4, 0);
        }
        case Phase::Payload:
            break;
    }
    std::uint64_t left = c.left;
    std::size_t taken = 0;
    auto stop = collect(s, s.scratch.cursor_payload, left, taken);
    c.left = static_cast<std::uint32_t>(left);
    if (stop) return *stop;
    VC_TRY_ASSIGN(auto image, inflate_apple_cursor(r.width, r.height, s.scratch.cursor_payload));
    const std::uint64_t inflated = image.size();
    // Stored as it came, and shown (converted) at the end of the update
    // unless another cursor rectangle of the update replaces it: a host
    // that defines thousands of images an update pays for their inflating
    // only.
    CachedCursor entry{c.id, r.width, r.height, r.x, r.y, {}, SharedBytes(std::move(image))};
    s.unshown_cursor() = entry;
    store_apple_cursor(s.scratch.cursors, std::move(entry));
    return s.complete_rect(taken, inflated);
}

// ---- Display info -------------------------------------------------------------

namespace {

constexpr std::size_t kEntry1 = 28;
constexpr std::size_t kEntry2 = 56;

Result<std::vector<RemoteDisplay>> parse_display_entries(const state::DisplayInfo& h,
                                                         const std::vector<std::uint8_t>& area) {
    const std::size_t size = h.version2 ? kEntry2 : kEntry1;
    if (area.size() < std::size_t{h.count} * size)
        return Err{ProtocolError::malformed("Apple display info payload")};
    std::vector<RemoteDisplay> list;
    if (!try_alloc([&] { list.reserve(h.count); }))
        return Err{ProtocolError::limit("Apple display list")};
    for (std::size_t i = 0; i < h.count; ++i) {
        const std::uint8_t* e = area.data() + i * size;
        RemoteDisplay d;
        if (!h.version2) {
            d.id = be32(e);
            d.width = be16(e + 4);
            d.height = be16(e + 6);
        } else {
            d.id = be32(e + 16);
            const auto top = static_cast<std::int16_t>(be16(e + 20));
            const auto left = static_cast<std::int16_t>(be16(e + 22));
            const auto bottom = static_cast<std::int16_t>(be16(e + 24));
            const auto right = static_cast<std::int16_t>(be16(e + 26));
            const int w = int{right} - left, hh = int{bottom} - top;
            if (w < 0 || hh < 0) return Err{ProtocolError::malformed("Apple display bounds")};
            d.x = left;
            d.y = top;
            d.width = static_cast<std::uint16_t>(w);
            d.height = static_cast<std::uint16_t>(hh);
            d.is_main = (e[39] & 1u) != 0;
        }
        list.push_back(d);
    }
    return list;
}

StepResult publish_display_layout(Step& s, const state::DisplayInfo& h, std::size_t input) {
    if (h.transmitted_width == 0 || h.transmitted_height == 0) return s.complete_rect(input, 0);
    DisplayLayout layout;
    VC_TRY_ASSIGN(layout.displays, parse_display_entries(h, s.scratch.display_payload));
    layout.desktop_width = h.desktop_width;
    layout.desktop_height = h.desktop_height;
    layout.transmitted_width = h.transmitted_width;
    layout.transmitted_height = h.transmitted_height;
    layout.obscured = h.obscured;
    if (h.version2) {
        if (h.current_id != 0xFFFFFFFFu) layout.current_display = h.current_id;
    } else {
        for (const RemoteDisplay& d : layout.displays)
            if (d.width == h.desktop_width && d.height == h.desktop_height) {
                layout.current_display = d.id;
                break;
            }
    }
    if (h.transmitted_width != s.fb_width() || h.transmitted_height != s.fb_height())
        VC_TRY(s.resize_framebuffer(h.transmitted_width, h.transmitted_height));
    VC_TRY(s.sink.set_displays(layout));
    return s.complete_rect(input, 0);
}

}  // namespace

StepResult begin_display_info(Step& s, Rect rect, bool version2) {
    state::DisplayInfo d;
    d.rect = rect;
    d.version2 = version2;
    s.set_state(d);
    return DecodeStep::consumed(12, 0);
}

StepResult step_state(Step& s, state::DisplayInfo& d) {
    if (d.phase == state::DisplayInfo::Phase::Header) {
        const std::size_t n = d.version2 ? 22 : 10;
        if (auto stop = s.take_header(n)) return *stop;
        const std::uint8_t* p = s.in.data();
        std::uint64_t area = 0;
        if (!d.version2) {
            d.desktop_width = be16(p);
            d.desktop_height = be16(p + 2);
            d.obscured = (p[7] & 1u) != 0;
            d.count = be16(p + 8);
            d.transmitted_width = d.rect.width;
            d.transmitted_height = d.rect.height;
            area = std::uint64_t{d.count} * kEntry1;
        } else {
            const std::uint16_t length = be16(p);
            d.desktop_width = be16(p + 4);
            d.desktop_height = be16(p + 6);
            d.transmitted_width = be16(p + 8);
            d.transmitted_height = be16(p + 10);
            d.current_id = be32(p + 12);
            d.obscured = (p[19] & 1u) != 0;
            d.count = be16(p + 20);
            if (length < 20 || length - 20u < std::uint64_t{kEntry2} * d.count)
                return Err{ProtocolError::malformed("Apple DisplayInfo2 length")};
            area = length - 20u;
        }
        if (d.count > s.limits().max_displays)
            return Err{ProtocolError::limit("Apple display count")};
        if (area > kEntry2 * s.limits().max_displays)
            return Err{ProtocolError::limit("Apple display info payload")};
        std::vector<std::uint8_t>& buf = s.scratch.display_payload;
        buf.clear();
        if (!try_alloc([&] { buf.reserve(static_cast<std::size_t>(area)); }))
            return Err{ProtocolError::limit("Apple display info payload")};
        if (area == 0) return publish_display_layout(s, d, n);
        d.left = static_cast<std::uint32_t>(area);
        d.phase = state::DisplayInfo::Phase::Entries;
        return DecodeStep::consumed(n, 0);
    }
    std::uint64_t left = d.left;
    std::size_t taken = 0;
    auto stop = collect(s, s.scratch.display_payload, left, taken);
    d.left = static_cast<std::uint32_t>(left);
    if (stop) return *stop;
    return publish_display_layout(s, d, taken);
}

// ---- User info ----------------------------------------------------------------

namespace {

// Alpha of a 32-bit icon pixel of depth 24 or less: the lowest byte of the
// value that no colour field covers; none such keeps decode_bgra's value.
std::optional<unsigned> alpha_byte(const WirePixelFormat& f) {
    if (f.bits_per_pixel != 32 || f.depth > 24) return std::nullopt;
    std::uint32_t covered = 0;
    const std::uint32_t maxima[] = {f.red_max, f.green_max, f.blue_max};
    const unsigned shifts[] = {f.red_shift, f.green_shift, f.blue_shift};
    for (int c = 0; c < 3; ++c)
        if (shifts[c] < 32)
            covered |= static_cast<std::uint32_t>(std::uint64_t{maxima[c]} << shifts[c]);
    for (unsigned k = 0; k < 4; ++k)
        if (((covered >> (8 * k)) & 0xFFu) == 0) return k;
    return std::nullopt;
}

}  // namespace

Result<std::vector<std::uint8_t>> expand_user_icon(Rect r, std::uint32_t icon_type,
                                                   const WirePixelFormat& format,
                                                   const PixelConverter& pixel,
                                                   const std::vector<std::uint8_t>& data) {
    const std::size_t px = std::size_t{r.width} * r.height;
    const std::size_t b = pixel.bytes();
    const std::vector<std::uint8_t>* raw = &data;
    std::vector<std::uint8_t> inflated;
    if (icon_type == kIconZlib) {
        VC_TRY_ASSIGN(inflated, scrap::inflate_zlib_exact(data, px * b, "Apple UserInfo zlib"));
        raw = &inflated;
    }
    if (raw->size() != px * b) return Err{ProtocolError::malformed("Apple UserInfo image size")};
    std::vector<std::uint8_t> bgra;
    if (!try_alloc([&] { bgra.resize(px * 4); }))
        return Err{ProtocolError::limit("Apple UserInfo image")};
    pixel.run(raw->data(), px, bgra.data());
    if (const auto k = alpha_byte(format))
        for (std::size_t i = 0; i < px; ++i)
            bgra[i * 4 + 3] =
                static_cast<std::uint8_t>(pixel.value(raw->data() + i * b) >> (8 * *k));
    return bgra;
}

namespace {

// `output`: the bytes the icon took to make (inflated and converted).
StepResult publish_remote_user(Step& s, state::UserInfo& u, std::optional<UserIcon> icon,
                               std::size_t input, std::uint64_t output = 0) {
    RemoteUserUpdate user{text::utf8_lossy(u.name), std::move(icon)};
    VC_TRY(s.sink.set_remote_user(user));
    return s.complete_rect(input, output);
}

StepResult after_name(Step& s, state::UserInfo& u, std::size_t input) {
    if (u.rect.width == 0 || u.rect.height == 0) return publish_remote_user(s, u, {}, input);
    u.phase = state::UserInfo::Phase::IconHeader;
    return DecodeStep::consumed(input, 0);
}

}  // namespace

StepResult begin_user_info(Step& s, Rect rect) {
    state::UserInfo u;
    u.rect = rect;
    s.set_state(std::move(u));
    return DecodeStep::consumed(12, 0);
}

StepResult step_state(Step& s, state::UserInfo& u) {
    using Phase = state::UserInfo::Phase;
    const Rect r = u.rect;
    switch (u.phase) {
        case Phase::NameLength: {
            if (auto stop = s.take_header(2)) return *stop;
            const std::uint16_t len = be16(s.in.data());
            if (len > kMaxUserNameBytes) return Err{ProtocolError::limit("Apple UserInfo name")};
            u.name.clear();
            u.name.reserve(len);
            if (len == 0) return after_name(s, u, 2);
            u.left = len;
            u.phase = Phase::Name;
            return DecodeStep::consumed(2, 0);
        }
        case Phase::Name: {
            std::uint64_t left = u.left;
            std::size_t taken = 0;
            auto stop = collect(s, u.name, left, taken);
            u.left = static_cast<std::uint32_t>(left);
            if (stop) return *stop;
            return after_name(s, u, taken);
        }
        case Phase::IconHeader: {
            if (auto stop = s.take_header(8)) return *stop;
            const std::uint32_t len = be32(s.in.data());
            const std::uint32_t type = be32(s.in.data() + 4);
            if (len > kMaxUserIconBytes) return Err{ProtocolError::limit("Apple UserInfo image")};
            if (len == 0) return publish_remote_user(s, u, {}, 8);
            const std::uint64_t raw_size =
                std::uint64_t{r.width} * r.height * s.format().bytes_per_pixel();
            u.icon_type = type;
            u.left = len;
            if (type == kIconZlib || (type == kIconRaw && len == raw_size)) {
                std::vector<std::uint8_t>& buf = s.scratch.user_payload;
                buf.clear();
                if (!try_alloc([&] { buf.reserve(len); }))
                    return Err{ProtocolError::limit("Apple UserInfo image")};
                u.phase = Phase::IconData;
            } else {
                u.phase = Phase::IconSkip;
            }
            return DecodeStep::consumed(8, 0);
        }
        case Phase::IconData: {
            std::uint64_t left = u.left;
            std::size_t taken = 0;
            auto stop = collect(s, s.scratch.user_payload, left, taken);
            u.left = static_cast<std::uint32_t>(left);
            if (stop) return *stop;
            VC_TRY_ASSIGN(auto bgra, expand_user_icon(r, u.icon_type, s.format(), s.pixel(),
                                                      s.scratch.user_payload));
            const std::uint64_t inflated =
                u.icon_type == kIconZlib ? std::uint64_t{r.width} * r.height * s.pixel().bytes()
                                         : 0;
            const std::uint64_t output = inflated + bgra.size();
            return publish_remote_user(s, u, UserIcon{r.width, r.height, std::move(bgra)}, taken,
                                       output);
        }
        case Phase::IconSkip:
            break;
    }
    auto c = s.take_chunk(u.left);
    if (c.stop) return *c.stop;
    u.left -= static_cast<std::uint32_t>(c.size);
    if (u.left > 0) return DecodeStep::consumed(c.size, 0);
    return publish_remote_user(s, u, {}, c.size);
}

}  // namespace rfb_protocol::decoder::detail
