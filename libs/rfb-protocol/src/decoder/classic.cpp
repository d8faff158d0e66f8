// Raw and CopyRect: uncompressed rectangle encodings (Hextile has a file of
// its own).

#include <algorithm>
#include <array>
#include <cstring>

#include "decoder/steps.hpp"
#include "wire.hpp"

namespace rfb_protocol::decoder::detail {

using runtime::Err;

// Feeds the sink pixels that arrive without compression. A Raw rectangle keeps a count of finished
// pixels in its state and each step converts one run of input, so a rectangle may spread over many
// calls. Alternatively a caller asks raw_in_place where the next pixels belong and reports those
// it received there through took_raw_in_place, which advances the same count. CopyRect does its
// work in a single step. The rectangle header finishes empty rectangles before either state is
// entered, so the divisions by the width are defined.
StepResult begin_raw(Step& s, Rect rect) {
    s.set_state(state::Raw{rect, 0});
    // The 12 header bytes were charged to the budget by take_header; here they are just reported
    // as used.
    return DecodeStep::consumed(12, 0);
}

// Raw runs go straight into rows the sink lends: whole rows at once when
// the run starts a row, else the rest of the current row.
StepResult step_state(Step& s, state::Raw& raw) {
    const std::size_t b = s.pixel().bytes();
    // A split pixel stays in the input until its remaining bytes arrive.
    if (s.in.size() < b) return DecodeStep::need_bytes(b - s.in.size());
    const Rect r = raw.rect;
    // The count alone gives the position: at width 100, 250 finished pixels mean column 50 of row
    // 2.
    const std::uint32_t col = raw.done % r.width;
    const std::uint32_t row = raw.done / r.width;
    const std::uint64_t n = std::min<std::uint64_t>(
        {std::uint64_t{r.width} - col, s.in.size() / b, s.budget.input_bytes / b,
         s.budget.output_bytes / 4, s.scratch.row.size() / 4});
    if (s.budget.steps == 0 || n == 0) return DecodeStep::budget_spent();
    // Whole rows: as many as the input and the budget hold.
    std::uint64_t rows = 1;
    // Here n == width proves that input and budget each hold one full row, so the minimum below is
    // at least 1.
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
        // The scratch row was measured for n pixels, not for several rows, so this path falls back
        // to one row per step.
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
    // The product fits 32 bits even at 65535 x 65535, which is 4294836225.
    if (raw.done == std::uint32_t{r.width} * r.height) return s.complete_rect(in, 4 * pixels);
    return DecodeStep::consumed(in, 4 * pixels);
}

}  // namespace rfb_protocol::decoder::detail

namespace rfb_protocol::decoder {

using runtime::Err;

std::optional<Rect> ServerDecoder::raw_in_place(std::uint64_t max_bytes) const {
    const auto* raw = std::get_if<state::Raw>(&state_);
    // Pixels received in place get no conversion beyond make_opaque, so other pixel formats have
    // to go through step_state.
    if (!raw || !pixel_->direct() || pixel_->bytes() != 4) return std::nullopt;
    const Rect r = raw->rect;
    const std::uint32_t col = raw->done % r.width;
    const std::uint32_t row = raw->done / r.width;
    if (col != 0)
        return Rect{static_cast<std::uint16_t>(r.x + col), static_cast<std::uint16_t>(r.y + row),
                    static_cast<std::uint16_t>(r.width - col), 1};
    // At least one row is offered even if max_bytes is smaller than a row, so the caller may
    // receive part of it.
    const std::uint64_t rows =
        std::clamp<std::uint64_t>(max_bytes / (std::uint64_t{r.width} * 4), 1, r.height - row);
    return Rect{r.x, static_cast<std::uint16_t>(r.y + row), r.width,
                static_cast<std::uint16_t>(rows)};
}

StepResult ServerDecoder::took_raw_in_place(std::uint64_t pixels, DecodeSink& sink) {
    auto* raw = std::get_if<state::Raw>(&state_);
    // Recomputes the largest run that could have been offered; after a partial row that is just
    // the rest of the row, so a larger count is refused before anything is marked as done.
    const auto run = raw_in_place(UINT64_MAX);
    if (!raw || !run || pixels == 0 || pixels > std::uint64_t{run->width} * run->height)
        return Err{ProtocolError::sink_rejected("pixels received in place outside the Raw run")};
    const Rect r = raw->rect;
    for (std::uint64_t left = pixels; left != 0;) {
        const std::uint32_t col = raw->done % r.width;
        const std::uint32_t row = raw->done / r.width;
        // Whole rows first, then what came of the next one.
        Rect part{static_cast<std::uint16_t>(r.x + col), static_cast<std::uint16_t>(r.y + row), 0,
                  1};
        // At width 100, 250 pixels from column 0 become a part of 100 x 2, then one of 50 x 1.
        if (col == 0 && left >= r.width) {
            part.width = r.width;
            part.height = static_cast<std::uint16_t>(left / r.width);
        } else {
            part.width = static_cast<std::uint16_t>(std::min<std::uint64_t>(r.width - col, left));
        }
        VC_TRY_ASSIGN(const LentRows lent, sink.lend_rows(part));
        if (!lent.data) return Err{ProtocolError::sink_rejected("rows received in place")};
        pixel_->make_opaque(lent.data, part.width, part.height, lent.stride);
        const std::uint64_t n = std::uint64_t{part.width} * part.height;
        raw->done += static_cast<std::uint32_t>(n);
        left -= n;
    }
    // Input is 0 because these bytes did not pass through a step's input.
    if (raw->done == std::uint32_t{r.width} * r.height) return complete_rect(0, 4 * pixels);
    return DecodeStep::consumed(0, 4 * pixels);
}

}  // namespace rfb_protocol::decoder

namespace rfb_protocol::decoder::detail {

StepResult step_state(Step& s, state::CopyRect& c) {
    if (s.in.size() < 4) return DecodeStep::need_bytes(4 - s.in.size());
    // The copy is not split: a 100 x 50 rectangle needs 20000 bytes of output budget at once,
    // though just 4 bytes of input.
    const std::uint64_t out = std::uint64_t{c.rect.width} * c.rect.height * 4;
    if (s.budget.steps == 0 || s.budget.input_bytes < 4 || s.budget.output_bytes < out)
        return DecodeStep::budget_spent();
    VC_TRY(s.sink.copy_rect(c.rect, wire::be16(s.in.data()), wire::be16(s.in.data() + 2)));
    s.budget.steps -= 1;
    s.budget.input_bytes -= 4;
    s.budget.output_bytes -= out;
    return s.complete_rect(4, out);
}

}  // namespace rfb_protocol::decoder::detail
