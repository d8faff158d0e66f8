// Raw, CopyRect and Hextile: uncompressed rectangle encodings.

#include <algorithm>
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

// A block of `w` x `h` pixels of one colour, rows `stride` bytes apart.
void fill_rows(std::uint8_t* out, std::size_t stride, unsigned w, unsigned h, BgraWord colour) {
    for (unsigned y = 0; y < h; ++y, out += stride)
        for (unsigned x = 0; x < w; ++x) std::memcpy(out + 4 * x, &colour, 4);
}

}  // namespace

// Hextile: 16x16 tiles, each decoded only once all of its bytes are there.
StepResult step_state(Step& s, state::Hextile& h) {
    enum : std::uint8_t {
        kRaw = 1,
        kBackground = 2,
        kForeground = 4,
        kAnySubrects = 8,
        kColoured = 16
    };
    if (s.in.empty()) return DecodeStep::need_bytes(1);
    const std::uint8_t sub = s.in[0];
    if (sub > 31) return Err{ProtocolError::malformed("Hextile")};
    const Rect r = h.rect;
    const std::uint16_t tw = static_cast<std::uint16_t>(std::min(16, r.width - h.tile_x));
    const std::uint16_t th = static_cast<std::uint16_t>(std::min(16, r.height - h.tile_y));
    const std::size_t b = s.pixel().bytes();
    const std::uint64_t tile_px = std::uint64_t{tw} * th;

    std::uint64_t size = 1;
    std::uint64_t out = tile_px * 4;
    std::size_t subrects_at = 0, count = 0, per = 2;
    if (sub & kRaw) {
        size += tile_px * b;
        if (s.in.size() < size) return DecodeStep::need_bytes(size - s.in.size());
    } else {
        if (sub & kBackground) size += b;
        if (sub & kForeground) size += b;
        if (sub & kAnySubrects) {
            if (s.in.size() < size + 1) return DecodeStep::need_bytes(size + 1 - s.in.size());
            count = s.in[size];
            subrects_at = size + 1;
            if (sub & kColoured) per += b;
            size += 1 + count * per;
        }
        if (s.in.size() < size) return DecodeStep::need_bytes(size - s.in.size());
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* q = &s.in[subrects_at + i * per + per - 2];
            const unsigned sx = q[0] >> 4, sy = q[0] & 15, sw = (q[1] >> 4) + 1u,
                           sh = (q[1] & 15) + 1u;
            if (sx + sw > tw || sy + sh > th)
                return Err{ProtocolError::malformed("Hextile subrectangle")};
            out += std::uint64_t{sw} * sh * 4;
        }
    }
    if (s.budget.steps == 0 || s.budget.input_bytes < size || s.budget.output_bytes < out)
        return DecodeStep::budget_spent();

    const Rect tile{static_cast<std::uint16_t>(r.x + h.tile_x),
                    static_cast<std::uint16_t>(r.y + h.tile_y), tw, th};
    // The tile is painted in place when the sink lends its rows, else in
    // the row buffer and written whole.
    VC_TRY_ASSIGN(const LentRows lent, s.sink.lend_rows(tile));
    std::uint8_t* dst = lent.data ? lent.data : s.scratch.row.data();
    const std::size_t stride = lent.data ? lent.stride : std::size_t{tw} * 4;
    const std::uint8_t* p = s.in.data() + 1;
    if (sub & kRaw) {
        s.pixel().rows(p, std::size_t{tw} * b, tw, th, dst, stride);
    } else {
        if (sub & kBackground) {
            h.background = s.pixel().word(p);
            p += b;
        }
        if (sub & kForeground) {
            h.foreground = s.pixel().word(p);
            p += b;
        }
        fill_rows(dst, stride, tw, th, h.background);
        if (count) p += 1;
        for (std::size_t i = 0; i < count; ++i, p += per) {
            BgraWord colour = h.foreground;
            const std::uint8_t* q = p;
            if (sub & kColoured) {
                colour = s.pixel().word(p);
                q += b;
            }
            fill_rows(dst + (q[0] & 15u) * stride + (q[0] >> 4) * 4u, stride, (q[1] >> 4) + 1u,
                      (q[1] & 15u) + 1u, colour);
        }
    }
    if (!lent.data) VC_TRY(s.sink.write_bgra(tile, dst, stride));
    s.budget.steps -= 1;
    s.budget.input_bytes -= size;
    s.budget.output_bytes -= out;
    const auto in = static_cast<std::size_t>(size);

    if (std::uint32_t{h.tile_x} + 16 < r.width) {
        h.tile_x = static_cast<std::uint16_t>(h.tile_x + 16);
    } else {
        if (std::uint32_t{h.tile_y} + 16 >= r.height) return s.complete_rect(in, out);
        h.tile_x = 0;
        h.tile_y = static_cast<std::uint16_t>(h.tile_y + 16);
    }
    return DecodeStep::consumed(in, out);
}

}  // namespace rfb_protocol::decoder::detail
