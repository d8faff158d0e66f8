// Raw, CopyRect and Hextile: uncompressed rectangle encodings.

#include <algorithm>

#include "decoder/steps.hpp"
#include "wire.hpp"

namespace rfb_protocol::decoder::detail {

using runtime::Err;

StepResult begin_raw(Step& s, Rect rect) {
    s.set_state(state::Raw{rect, 0});
    return DecodeStep::consumed(12, 0);
}

StepResult step_state(Step& s, state::Raw& raw) {
    const std::size_t b = s.pixel().bytes();
    if (s.in.size() < b) return DecodeStep::need_bytes(b - s.in.size());
    const Rect r = raw.rect;
    const std::uint32_t col = raw.done % r.width;
    const std::uint64_t n = std::min<std::uint64_t>(
        {std::uint64_t{r.width} - col, s.in.size() / b, s.budget.input_bytes / b,
         s.budget.output_bytes / 4, s.scratch.row.size() / 4});
    if (s.budget.steps == 0 || n == 0) return DecodeStep::budget_spent();
    const Rect run{static_cast<std::uint16_t>(r.x + col),
                   static_cast<std::uint16_t>(r.y + raw.done / r.width),
                   static_cast<std::uint16_t>(n), 1};
    s.pixel().run(s.in.data(), n, s.scratch.row.data());
    VC_TRY(s.sink.write_bgra(run, s.scratch.row.data(), n * 4));
    const std::size_t in = n * b;
    s.budget.input_bytes -= in;
    s.budget.output_bytes -= 4 * n;
    s.budget.steps -= 1;
    raw.done += static_cast<std::uint32_t>(n);
    if (raw.done == std::uint32_t{r.width} * r.height) return s.complete_rect(in, 4 * n);
    return DecodeStep::consumed(in, 4 * n);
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
    const std::uint8_t* p = s.in.data() + 1;
    if (sub & kRaw) {
        s.pixel().run(p, tile_px, s.scratch.row.data());
        VC_TRY(s.sink.write_bgra(tile, s.scratch.row.data(), std::size_t{tw} * 4));
    } else {
        if (sub & kBackground) {
            h.background = s.pixel().word(p);
            p += b;
        }
        if (sub & kForeground) {
            h.foreground = s.pixel().word(p);
            p += b;
        }
        VC_TRY(s.sink.fill_bgra(tile, h.background));
        if (count) p += 1;
        for (std::size_t i = 0; i < count; ++i, p += per) {
            BgraWord colour = h.foreground;
            const std::uint8_t* q = p;
            if (sub & kColoured) {
                colour = s.pixel().word(p);
                q += b;
            }
            const Rect sr{static_cast<std::uint16_t>(tile.x + (q[0] >> 4)),
                          static_cast<std::uint16_t>(tile.y + (q[0] & 15)),
                          static_cast<std::uint16_t>((q[1] >> 4) + 1),
                          static_cast<std::uint16_t>((q[1] & 15) + 1)};
            VC_TRY(s.sink.fill_bgra(sr, colour));
        }
    }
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
