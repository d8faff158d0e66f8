// Raw, CopyRect and Hextile: uncompressed rectangle encodings.

#include <algorithm>
#include <array>
#include <cstring>

#include "decoder/steps.hpp"
#include "wire.hpp"

namespace rfb_protocol::decoder::detail {

using runtime::Err;

StepResult begin_raw(Step& s, Rect rect) {
    s.set_state(state::Raw{rect, 0});
    return DecodeStep::consumed(12, 0);
}

// Raw runs go straight into rows the sink lends: whole rows at once when
// the run starts a row, else the rest of the current row.
StepResult step_state(Step& s, state::Raw& raw) {
    const std::size_t b = s.pixel().bytes();
    if (s.in.size() < b) return DecodeStep::need_bytes(b - s.in.size());
    const Rect r = raw.rect;
    const std::uint32_t col = raw.done % r.width;
    const std::uint32_t row = raw.done / r.width;
    const std::uint64_t n = std::min<std::uint64_t>(
        {std::uint64_t{r.width} - col, s.in.size() / b, s.budget.input_bytes / b,
         s.budget.output_bytes / 4, s.scratch.row.size() / 4});
    if (s.budget.steps == 0 || n == 0) return DecodeStep::budget_spent();
    // Whole rows: as many as the input and the budget hold.
    std::uint64_t rows = 1;
    if (col == 0 && n == r.width) {
        const std::uint64_t row_in = std::uint64_t{r.width} * b;
        const std::uint64_t row_out = std::uint64_t{r.width} * 4;
        rows = std::min<std::uint64_t>({std::uint64_t{r.height} - row, s.in.size() / row_in,
                                        s.budget.input_bytes / row_in,
                                        s.budget.output_bytes / row_out});
    }
    Rect run{static_cast<std::uint16_t>(r.x + col), static_cast<std::uint16_t>(r.y + row),
             static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(rows)};
    VC_TRY_ASSIGN(const LentRows lent, s.sink.lend_rows(run));
    if (lent.data) {
        s.pixel().rows(s.in.data(), n * b, n, rows, lent.data, lent.stride);
    } else {
        run.height = 1;
        rows = 1;
        s.pixel().run(s.in.data(), n, s.scratch.row.data());
        VC_TRY(s.sink.write_bgra(run, s.scratch.row.data(), n * 4));
    }
    const std::uint64_t pixels = n * rows;
    const std::size_t in = static_cast<std::size_t>(pixels * b);
    s.budget.input_bytes -= in;
    s.budget.output_bytes -= 4 * pixels;
    s.budget.steps -= 1;
    raw.done += static_cast<std::uint32_t>(pixels);
    if (raw.done == std::uint32_t{r.width} * r.height) return s.complete_rect(in, 4 * pixels);
    return DecodeStep::consumed(in, 4 * pixels);
}

StepResult step_state(Step& s, state::CopyRect& c) {
    if (s.in.size() < 4) return DecodeStep::need_bytes(4 - s.in.size());
    const std::uint64_t out = std::uint64_t{c.rect.width} * c.rect.height * 4;
    if (s.budget.steps == 0 || s.budget.input_bytes < 4 || s.budget.output_bytes < out)
        return DecodeStep::budget_spent();
    VC_TRY(s.sink.copy_rect(c.rect, wire::be16(s.in.data()), wire::be16(s.in.data() + 2)));
    s.budget.steps -= 1;
    s.budget.input_bytes -= 4;
    s.budget.output_bytes -= out;
    return s.complete_rect(4, out);
}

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
    kHextileRaw = 1,
    kHextileBackground = 2,
    kHextileForeground = 4,
    kHextileAnySubrects = 8,
    kHextileColoured = 16
};

// Where one tile's bytes lie and how much it writes, checked before any
// pixel of it is painted.
struct HextileTile {
    std::uint64_t size = 1;  // input bytes, the subencoding byte included
    std::uint64_t out = 0;   // output bytes
    std::size_t count = 0;   // subrectangles
    std::size_t per = 2;     // bytes per subrectangle
};

// Measures the tile of `tw` x `th` pixels at the front of `in` into `t`:
// Consumed(0, 0) once the whole tile is there, else the bytes still
// missing (NeedBytes) or the fault.
StepResult measure_tile(Bytes in, std::uint16_t tw, std::uint16_t th, std::size_t b,
                        HextileTile& t) {
    if (in.empty()) return DecodeStep::need_bytes(1);
    const std::uint8_t sub = in[0];
    if (sub > 31) return Err{ProtocolError::malformed("Hextile")};
    const std::uint64_t tile_px = std::uint64_t{tw} * th;
    t = HextileTile{};
    t.out = tile_px * 4;
    if (sub & kHextileRaw) {
        t.size += tile_px * b;
        if (in.size() < t.size) return DecodeStep::need_bytes(t.size - in.size());
        return DecodeStep::consumed(0, 0);
    }
    if (sub & kHextileBackground) t.size += b;
    if (sub & kHextileForeground) t.size += b;
    std::size_t subrects_at = 0;
    if (sub & kHextileAnySubrects) {
        if (in.size() < t.size + 1) return DecodeStep::need_bytes(t.size + 1 - in.size());
        t.count = in[t.size];
        subrects_at = t.size + 1;
        if (sub & kHextileColoured) t.per += b;
        t.size += 1 + t.count * t.per;
    }
    if (in.size() < t.size) return DecodeStep::need_bytes(t.size - in.size());
    for (std::size_t i = 0; i < t.count; ++i) {
        const std::uint8_t* q = &in[subrects_at + i * t.per + t.per - 2];
        const unsigned sx = q[0] >> 4, sy = q[0] & 15, sw = (q[1] >> 4) + 1u,
                       sh = (q[1] & 15) + 1u;
        if (sx + sw > tw || sy + sh > th)
            return Err{ProtocolError::malformed("Hextile subrectangle")};
        t.out += std::uint64_t{sw} * sh * 4;
    }
    return DecodeStep::consumed(0, 0);
}

// Paints a measured tile at `dst` (rows `stride` bytes apart); the
// background and foreground carry over to the next tile.
void paint_tile(const PixelConverter& px, state::Hextile& h, const std::uint8_t* p,
                const HextileTile& t, std::uint16_t tw, std::uint16_t th, std::uint8_t* dst,
                std::size_t stride) {
    const std::uint8_t sub = *p++;
    const std::size_t b = px.bytes();
    if (sub & kHextileRaw) {
        px.rows(p, std::size_t{tw} * b, tw, th, dst, stride);
        return;
    }
    BgraWord background = h.background, foreground = h.foreground;
    if (sub & kHextileBackground) {
        background = px.word(p);
        p += b;
    }
    if (sub & kHextileForeground) {
        foreground = px.word(p);
        p += b;
    }
    h.background = background;
    h.foreground = foreground;
    fill_rows(dst, stride, tw, th, background);
    const std::size_t count = t.count, per = t.per;
    if (count == 0) return;
    p += 1;
    if (sub & kHextileColoured) {
        const bool direct = px.direct();
        for (std::size_t i = 0; i < count; ++i, p += per) {
            const BgraWord colour =
                direct ? (BgraWord{p[0]} | BgraWord{p[1]} << 8 | BgraWord{p[2]} << 16 | 0xFF000000u)
                       : px.word(p);
            const std::uint8_t* q = p + b;
            fill_rows(dst + (q[0] & 15u) * stride + (q[0] >> 4) * 4u, stride, (q[1] >> 4) + 1u,
                      (q[1] & 15u) + 1u, colour);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i, p += per)
        fill_rows(dst + (p[0] & 15u) * stride + (p[0] >> 4) * 4u, stride, (p[1] >> 4) + 1u,
                  (p[1] & 15u) + 1u, foreground);
}

}  // namespace

// Hextile: 16x16 tiles, each decoded only once all of its bytes are there.
// One step paints the whole tiles of the current tile row that the input
// and the budget hold, into one lent strip of rows.
StepResult step_state(Step& s, state::Hextile& h) {
    const Rect r = h.rect;
    const std::uint16_t th = static_cast<std::uint16_t>(std::min(16, r.height - h.tile_y));
    const std::size_t b = s.pixel().bytes();

    // The tiles that fit, measured first (a wide row takes several steps).
    constexpr std::size_t kMaxTiles = 128;
    std::array<HextileTile, kMaxTiles> tiles;
    std::size_t n = 0;
    std::uint64_t in_total = 0, out_total = 0;
    std::uint32_t x = h.tile_x;
    while (x < r.width && n < kMaxTiles) {
        const std::uint16_t tw = static_cast<std::uint16_t>(std::min<std::uint32_t>(16, r.width - x));
        HextileTile& t = tiles[n];
        auto measured = measure_tile(s.in.subspan(static_cast<std::size_t>(in_total)), tw, th, b, t);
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
    const std::uint8_t* p = s.in.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t tx = static_cast<std::uint16_t>(h.tile_x + 16 * i);
        const std::uint16_t tw = static_cast<std::uint16_t>(std::min(16, r.width - tx));
        if (lent.data) {
            paint_tile(s.pixel(), h, p, tiles[i], tw, th, lent.data + std::size_t{16} * 4 * i, lent.stride);
        } else {
            const std::size_t stride = std::size_t{tw} * 4;
            paint_tile(s.pixel(), h, p, tiles[i], tw, th, s.scratch.row.data(), stride);
            const Rect tile{static_cast<std::uint16_t>(r.x + tx), strip.y, tw, th};
            VC_TRY(s.sink.write_bgra(tile, s.scratch.row.data(), stride));
        }
        p += tiles[i].size;
    }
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
