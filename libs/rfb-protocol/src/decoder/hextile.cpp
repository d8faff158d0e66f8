// Hextile: the decoder's step, which paints tile rows in place or hands
// whole measured rows to the sink, and the Painter that paints such rows
// elsewhere.

#include "rfb_protocol/hextile.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "decoder/steps.hpp"

namespace rfb_protocol::hextile {

using decoder::BgraWord;
using decoder::DecodeStep;
using decoder::StepResult;
using decoder::detail::PixelConverter;
using runtime::Err;

namespace {

// A block of `w` x `h` pixels (w 1 to 16, as in a Hextile tile) of one
// colour, rows `stride` bytes apart. Each row is a fixed number of
// overlapping stores for the block's size class (1, 2-3, 4-7 or 8-16
// pixels), chosen once per block: no loop or branch per pixel, and few
// distinct paths for the branch predictor. Everything the loops read is
// local, so that the stores (through bytes, which may alias anything) force
// no reloads.
inline void fill_rows(std::uint8_t* out, std::size_t stride, unsigned w, unsigned h,
                      BgraWord colour) {
    const std::uint64_t pair = std::uint64_t{colour} << 32 | colour;
    const std::uint64_t quad[2] = {pair, pair};
    if (w >= 8) {
        const std::size_t last = (w - 8) * 4u;
        for (unsigned y = 0; y < h; ++y, out += stride) {
            std::memcpy(out, quad, 16);
            std::memcpy(out + 16, quad, 16);
            std::memcpy(out + last, quad, 16);
            std::memcpy(out + last + 16, quad, 16);
        }
    } else if (w >= 4) {
        const std::size_t last = (w - 4) * 4u;
        for (unsigned y = 0; y < h; ++y, out += stride) {
            std::memcpy(out, quad, 16);
            std::memcpy(out + last, quad, 16);
        }
    } else if (w >= 2) {
        const std::size_t last = (w - 2) * 4u;
        for (unsigned y = 0; y < h; ++y, out += stride) {
            std::memcpy(out, &pair, 8);
            std::memcpy(out + last, &pair, 8);
        }
    } else {
        for (unsigned y = 0; y < h; ++y, out += stride) std::memcpy(out, &colour, 4);
    }
}

enum : std::uint8_t {
    kRaw = 1,
    kBackground = 2,
    kForeground = 4,
    kAnySubrects = 8,
    kColoured = 16
};

// Where one tile's bytes lie and how much it writes, checked before any
// pixel of it is painted.
struct Tile {
    std::uint64_t size = 1;  // input bytes, the subencoding byte included
    std::uint64_t out = 0;   // output bytes
    std::size_t count = 0;   // subrectangles
    std::size_t per = 2;     // bytes per subrectangle
};

struct SubrectCheck {
    std::uint32_t area = 0;  // pixels, overlaps counted each time
    bool outside = false;    // a subrectangle passes the tile's edge
};

// The `count` subrectangles whose position bytes start at `q`, `per` bytes
// apart (`Per`, when known, lets the loop be unrolled and vectorised):
// their area, and whether any passes the edge of a `tw` x `th` tile. No
// branch per subrectangle: a tile has up to 255 of them.
template <std::size_t Per>
SubrectCheck check_subrects(const std::uint8_t* q, std::size_t count, unsigned tw, unsigned th,
                            std::size_t per = Per) {
    if constexpr (Per != 0) per = Per;
    unsigned outside = 0;
    std::uint32_t area = 0;
    for (std::size_t i = 0; i < count; ++i, q += per) {
        const unsigned xy = q[0], wh = q[1];
        const unsigned sw = (wh >> 4) + 1u, sh = (wh & 15u) + 1u;
        outside |= static_cast<unsigned>((xy >> 4) + sw > tw) |
                   static_cast<unsigned>((xy & 15u) + sh > th);
        area += sw * sh;
    }
    return {area, outside != 0};
}

// Measures the tile of `tw` x `th` pixels at the front of `in` into `t`:
// Consumed(0, 0) once the whole tile is there, else the bytes still
// missing (NeedBytes) or the fault.
StepResult measure_tile(ByteSpan in, std::uint16_t tw, std::uint16_t th, std::size_t b, Tile& t) {
    if (in.empty()) return DecodeStep::need_bytes(1);
    const std::uint8_t sub = in[0];
    if (sub > 31) return Err{ProtocolError::malformed("Hextile")};
    const std::uint64_t tile_px = std::uint64_t{tw} * th;
    t = Tile{};
    t.out = tile_px * 4;
    if (sub & kRaw) {
        t.size += tile_px * b;
        if (in.size() < t.size) return DecodeStep::need_bytes(t.size - in.size());
        return DecodeStep::consumed(0, 0);
    }
    if (sub & kBackground) t.size += b;
    if (sub & kForeground) t.size += b;
    std::size_t subrects_at = 0;
    if (sub & kAnySubrects) {
        if (in.size() < t.size + 1) return DecodeStep::need_bytes(t.size + 1 - in.size());
        t.count = in[t.size];
        subrects_at = t.size + 1;
        if (sub & kColoured) t.per += b;
        t.size += 1 + t.count * t.per;
    }
    if (in.size() < t.size) return DecodeStep::need_bytes(t.size - in.size());
    if (t.count == 0) return DecodeStep::consumed(0, 0);
    const std::uint8_t* q = in.data() + subrects_at + t.per - 2;
    const SubrectCheck c = t.per == 2 ? check_subrects<2>(q, t.count, tw, th)
                                      : check_subrects<0>(q, t.count, tw, th, t.per);
    if (c.outside) return Err{ProtocolError::malformed("Hextile subrectangle")};
    t.out += std::uint64_t{c.area} * 4;
    return DecodeStep::consumed(0, 0);
}

// The colours a measured tile leaves for the next one.
void carry_colours(const PixelConverter& px, const std::uint8_t* p, Colours& c) {
    const std::uint8_t sub = *p++;
    if (sub & kRaw) return;
    if (sub & kBackground) {
        c.background = px.word(p);
        p += px.bytes();
    }
    if (sub & kForeground) c.foreground = px.word(p);
}

// Paints a tile at `dst` (rows `stride` bytes apart) from its `count`
// subrectangles of `per` bytes each; the background and foreground carry
// over to the next tile. A measured tile is painted whole. An unmeasured one
// (`Checked`) has each subrectangle checked as it comes: false for one that
// passes the tile's edge, with the tile painted up to it.
template <bool Checked>
bool paint_tile(const PixelConverter& px, Colours& c, const std::uint8_t* p, std::size_t count,
                std::size_t per, std::uint16_t tw, std::uint16_t th, std::uint8_t* dst,
                std::size_t stride) {
    const std::uint8_t sub = *p++;
    const std::size_t b = px.bytes();
    if (sub & kRaw) {
        px.rows(p, std::size_t{tw} * b, tw, th, dst, stride);
        return true;
    }
    BgraWord background = c.background, foreground = c.foreground;
    if (sub & kBackground) {
        background = px.word(p);
        p += b;
    }
    if (sub & kForeground) {
        foreground = px.word(p);
        p += b;
    }
    c.background = background;
    c.foreground = foreground;
    fill_rows(dst, stride, tw, th, background);
    if (count == 0) return true;
    p += 1;
    const auto outside = [&](const std::uint8_t* q) {
        return Checked &&
               ((q[0] >> 4) + (q[1] >> 4) + 1u > tw || (q[0] & 15u) + (q[1] & 15u) + 1u > th);
    };
    if (sub & kColoured) {
        const bool direct = px.direct();
        for (std::size_t i = 0; i < count; ++i, p += per) {
            const BgraWord colour =
                direct ? (BgraWord{p[0]} | BgraWord{p[1]} << 8 | BgraWord{p[2]} << 16 | 0xFF000000u)
                       : px.word(p);
            const std::uint8_t* q = p + b;
            if (outside(q)) return false;
            fill_rows(dst + (q[0] & 15u) * stride + (q[0] >> 4) * 4u, stride, (q[1] >> 4) + 1u,
                      (q[1] & 15u) + 1u, colour);
        }
        return true;
    }
    for (std::size_t i = 0; i < count; ++i, p += per) {
        if (outside(p)) return false;
        fill_rows(dst + (p[0] & 15u) * stride + (p[0] >> 4) * 4u, stride, (p[1] >> 4) + 1u,
                  (p[1] & 15u) + 1u, foreground);
    }
    return true;
}

// Where the tile at the front of `in` ends, without looking at its
// subrectangles: its size, subrectangle count and bytes per subrectangle,
// or the fault (a tile that is not all there is "Hextile tile rows").
struct TileBytes {
    std::size_t size = 1, count = 0, per = 2;
};
Result<TileBytes> tile_bytes(ByteSpan in, std::uint16_t tw, std::uint16_t th, std::size_t b) {
    if (in.empty()) return Err{ProtocolError::malformed("Hextile tile rows")};
    const std::uint8_t sub = in[0];
    if (sub > 31) return Err{ProtocolError::malformed("Hextile")};
    TileBytes t;
    if (sub & kRaw) {
        t.size += std::size_t{tw} * th * b;
    } else {
        if (sub & kBackground) t.size += b;
        if (sub & kForeground) t.size += b;
        if (sub & kAnySubrects) {
            if (in.size() <= t.size) return Err{ProtocolError::malformed("Hextile tile rows")};
            t.count = in[t.size];
            if (sub & kColoured) t.per += b;
            t.size += 1 + t.count * t.per;
        }
    }
    if (in.size() < t.size) return Err{ProtocolError::malformed("Hextile tile rows")};
    return t;
}

// Whole tile rows measured ahead for the sink.
struct MeasuredRows {
    std::uint32_t height = 0;  // pixel rows
    std::uint64_t in = 0, out = 0;
    std::uint64_t strips = 0;  // the steps painting them in place takes
    Colours end;
};

// Measures whole tile rows of `rect` from the tile row at `tile_y`, with
// the colours `start`, from the front of `in`, until they pass `max_bytes`
// (a first row may be longer) or the budget, or before a row that is not
// all there or holds a fault: that row is left to the in-place path, which
// paints what comes before the fault and answers for it as ever.
MeasuredRows measure_rows(const PixelConverter& px, ByteSpan in, const types::Rect& rect,
                          std::uint16_t tile_y, Colours start, std::size_t max_bytes,
                          const decoder::DecodeBudget& budget) {
    const std::size_t b = px.bytes();
    const std::uint64_t strips_a_row =
        (std::uint64_t{rect.width} + kTileSize * kStripTiles - 1) / (kTileSize * kStripTiles);
    MeasuredRows m;
    m.end = start;
    std::uint32_t y = tile_y;
    while (y < rect.height && m.in < max_bytes) {
        const std::uint16_t th =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(16, rect.height - y));
        Colours colours = m.end;
        std::uint64_t row_in = 0, row_out = 0;
        for (std::uint32_t x = 0; x < rect.width; x += 16) {
            const std::uint16_t tw =
                static_cast<std::uint16_t>(std::min<std::uint32_t>(16, rect.width - x));
            Tile t;
            const std::uint64_t at = m.in + row_in;
            auto measured = measure_tile(in.subspan(static_cast<std::size_t>(at)), tw, th, b, t);
            if (!measured || measured->kind != DecodeStep::Kind::Consumed) return m;
            carry_colours(px, in.data() + at, colours);
            row_in += t.size;
            row_out += t.out;
        }
        if (budget.steps - m.strips < strips_a_row || budget.input_bytes - m.in < row_in ||
            budget.output_bytes - m.out < row_out)
            return m;
        m.in += row_in;
        m.out += row_out;
        m.strips += strips_a_row;
        m.height += th;
        m.end = colours;
        y += th;
    }
    return m;
}

}  // namespace

Painter::Painter(const types::WirePixelFormat& format)
    : format_(format), pixel_(std::make_unique<PixelConverter>(format, format.bytes_per_pixel())) {}
Painter::~Painter() = default;
Painter::Painter(Painter&&) noexcept = default;
Painter& Painter::operator=(Painter&&) noexcept = default;

Result<Colours> Painter::paint(ByteSpan bytes, const TileRows& rows, Target target) const {
    const types::Rect& a = rows.area;
    if (a.width == 0 || a.height == 0) {
        if (!bytes.empty()) return Err{ProtocolError::malformed("Hextile tile rows")};
        return rows.start;
    }
    const std::uint64_t row_bytes = std::uint64_t{a.width} * 4;
    if (!target.data || target.stride < row_bytes ||
        target.length < std::uint64_t{target.stride} * (a.height - 1u) + row_bytes)
        return Err{ProtocolError::sink_rejected("Hextile target")};
    const PixelConverter& px = *pixel_;
    const std::size_t b = px.bytes();
    Colours colours = rows.start;
    std::size_t at = 0;
    for (std::uint32_t y = 0; y < a.height; y += 16) {
        const std::uint16_t th =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(16, a.height - y));
        std::uint8_t* line = target.data + std::size_t{y} * target.stride;
        for (std::uint32_t x = 0; x < a.width; x += 16) {
            const std::uint16_t tw =
                static_cast<std::uint16_t>(std::min<std::uint32_t>(16, a.width - x));
            VC_TRY_ASSIGN(const TileBytes t, tile_bytes(bytes.subspan(at), tw, th, b));
            if (!paint_tile<true>(px, colours, bytes.data() + at, t.count, t.per, tw, th,
                                  line + std::size_t{x} * 4, target.stride))
                return Err{ProtocolError::malformed("Hextile subrectangle")};
            at += t.size;
        }
    }
    if (at != bytes.size()) return Err{ProtocolError::malformed("Hextile tile rows")};
    return colours;
}

}  // namespace rfb_protocol::hextile

namespace rfb_protocol::decoder::detail {

using hextile::Colours;
using runtime::Err;

namespace {

// Hands the whole tile rows at the front of the input to a sink that paints
// them itself. Answers nullopt when it took none (the in-place path goes on).
std::optional<StepResult> defer_rows(Step& s, state::Hextile& h, std::size_t max_bytes) {
    const Rect r = h.rect;
    const Colours start{h.background, h.foreground};
    const auto m = hextile::measure_rows(s.pixel(), s.in, r, h.tile_y, start, max_bytes, s.budget);
    if (m.height == 0) return std::nullopt;
    const hextile::TileRows rows{{r.x, static_cast<std::uint16_t>(r.y + h.tile_y), r.width,
                                  static_cast<std::uint16_t>(m.height)},
                                 start};
    const auto in = static_cast<std::size_t>(m.in);
    auto taken = s.sink.defer_hextile(rows, s.in.first(in), s.format());
    if (!taken) return StepResult{Err{taken.error()}};
    if (!*taken) return std::nullopt;
    s.budget.steps -= m.strips;
    s.budget.input_bytes -= m.in;
    s.budget.output_bytes -= m.out;
    h.background = m.end.background;
    h.foreground = m.end.foreground;
    if (std::uint32_t{h.tile_y} + m.height >= r.height) return s.complete_rect(in, m.out);
    h.tile_y = static_cast<std::uint16_t>(h.tile_y + m.height);
    return StepResult{DecodeStep::consumed(in, m.out)};
}

}  // namespace

// Hextile: 16x16 tiles, each decoded only once all of its bytes are there.
// At the start of a tile row, whole rows go to a sink that paints them
// itself. Otherwise one step paints the whole tiles of the current tile row
// that the input and the budget hold, into one lent strip of rows.
StepResult step_state(Step& s, state::Hextile& h) {
    if (h.tile_x == 0) {
        if (const std::size_t max_bytes = s.sink.hextile_rows_bytes(); max_bytes != 0)
            if (auto deferred = defer_rows(s, h, max_bytes)) return std::move(*deferred);
    }
    const Rect r = h.rect;
    const std::uint16_t th = static_cast<std::uint16_t>(std::min(16, r.height - h.tile_y));
    const std::size_t b = s.pixel().bytes();

    // The tiles that fit, measured first (a wide row takes several steps).
    constexpr std::size_t kMaxTiles = hextile::kStripTiles;
    std::array<hextile::Tile, kMaxTiles> tiles;
    std::size_t n = 0;
    std::uint64_t in_total = 0, out_total = 0;
    std::uint32_t x = h.tile_x;
    while (x < r.width && n < kMaxTiles) {
        const std::uint16_t tw =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(16, r.width - x));
        hextile::Tile& t = tiles[n];
        auto measured =
            hextile::measure_tile(s.in.subspan(static_cast<std::size_t>(in_total)), tw, th, b, t);
        // What stops a later tile waits for the next step; the first tile's
        // answer is the step's.
        if (!measured) {
            if (n == 0) return measured;
            break;
        }
        if (measured->kind == DecodeStep::Kind::NeedBytes) {
            if (n == 0) return measured;
            break;
        }
        if (s.budget.steps == 0 || s.budget.input_bytes - in_total < t.size ||
            s.budget.output_bytes - out_total < t.out) {
            if (n == 0) return DecodeStep::budget_spent();
            break;
        }
        in_total += t.size;
        out_total += t.out;
        ++n;
        x += 16;
    }

    const std::uint16_t strip_w =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(x, r.width) - h.tile_x);
    const Rect strip{static_cast<std::uint16_t>(r.x + h.tile_x),
                     static_cast<std::uint16_t>(r.y + h.tile_y), strip_w, th};
    // The strip is painted in place when the sink lends its rows, else each
    // tile in the row buffer and written whole.
    VC_TRY_ASSIGN(const LentRows lent, s.sink.lend_rows(strip));
    Colours colours{h.background, h.foreground};
    const std::uint8_t* p = s.in.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t tx = static_cast<std::uint16_t>(h.tile_x + 16 * i);
        const std::uint16_t tw = static_cast<std::uint16_t>(std::min(16, r.width - tx));
        if (lent.data) {
            hextile::paint_tile<false>(s.pixel(), colours, p, tiles[i].count, tiles[i].per, tw, th,
                                       lent.data + std::size_t{16} * 4 * i, lent.stride);
        } else {
            const std::size_t stride = std::size_t{tw} * 4;
            hextile::paint_tile<false>(s.pixel(), colours, p, tiles[i].count, tiles[i].per, tw, th,
                                       s.scratch.row.data(), stride);
            const Rect tile{static_cast<std::uint16_t>(r.x + tx), strip.y, tw, th};
            if (auto w = s.sink.write_bgra(tile, s.scratch.row.data(), stride); !w) {
                h.background = colours.background;
                h.foreground = colours.foreground;
                return Err{w.error()};
            }
        }
        p += tiles[i].size;
    }
    h.background = colours.background;
    h.foreground = colours.foreground;
    s.budget.steps -= 1;
    s.budget.input_bytes -= in_total;
    s.budget.output_bytes -= out_total;
    const auto in = static_cast<std::size_t>(in_total);

    if (x < r.width) {
        h.tile_x = static_cast<std::uint16_t>(x);
    } else {
        if (std::uint32_t{h.tile_y} + 16 >= r.height) return s.complete_rect(in, out_total);
        h.tile_x = 0;
        h.tile_y = static_cast<std::uint16_t>(h.tile_y + 16);
    }
    return DecodeStep::consumed(in, out_total);
}

}  // namespace rfb_protocol::decoder::detail
