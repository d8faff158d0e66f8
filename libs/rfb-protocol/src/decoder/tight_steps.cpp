// Tight (7) inside the decoder: the header phase reads the control byte and
// what follows it, then the rectangle is a fill, basic data (raw or over one
// of four persistent zlib streams) turned into pixels by its filter, or a
// JPEG image. Every output phase writes one run of at most one row per step.

#include <algorithm>
#include <new>

#include "decoder/inflate.hpp"
#include "decoder/steps.hpp"
#include "rfb_protocol/tight.hpp"

namespace rfb_protocol::decoder::detail {

using runtime::Err;
using Phase = state::Tight::Phase;

void JpegDelete::operator()(tight::JpegDecoder* p) const noexcept {
    delete p;
}

namespace {

StreamId tight_stream(unsigned n) {
    return static_cast<StreamId>(static_cast<unsigned>(StreamId::Tight0) + (n & 3u));
}

void reset_streams(Step& s, std::uint8_t bits) {
    for (unsigned n = 0; n < tight::kStreamCount; ++n)
        if (bits & (1u << n)) s.scratch.reset_stream(tight_stream(n));
}

// A reader's NeedMore becomes NeedBytes; everything else stays an error.
StepResult need_or_error(const ProtocolError& e) {
    if (e.kind == ProtocolErrorKind::NeedMore) return DecodeStep::need_bytes(e.missing);
    return Err{e};
}

// The budget of a header of `n` bytes that is already whole in the input.
bool header_budget(Step& s, std::size_t n) {
    if (s.budget.steps < 1 || s.budget.input_bytes < n) return false;
    s.budget.steps -= 1;
    s.budget.input_bytes -= n;
    return true;
}

BgraWord word_of(const types::Bgra& c) {
    return bgra_word(c[0], c[1], c[2], c[3]);
}

StepResult header(Step& s, state::Tight& t) {
    if (s.in.empty()) return DecodeStep::need_bytes(1);
    const tight::ByteSpan in(s.in.data(), s.in.size());
    auto control = tight::parse_control(in[0]);
    if (!control) return Err{control.error()};
    const tight::TPixelFormat tp(s.format());
    switch (control->kind) {
        case tight::Compression::Fill: {
            auto h = tight::parse_fill_header(in, tp);
            if (!h) return need_or_error(h.error());
            if (!header_budget(s, h->header_bytes)) return DecodeStep::budget_spent();
            reset_streams(s, h->reset_streams);
            t.colour = word_of(h->colour);
            t.pixels_done = 0;
            t.phase = Phase::Fill;
            return DecodeStep::consumed(h->header_bytes, 0);
        }
        case tight::Compression::Jpeg: {
            auto h = tight::parse_jpeg_header(in, s.limits().max_compressed_bytes);
            if (!h) return need_or_error(h.error());
            if (!header_budget(s, h->header_bytes)) return DecodeStep::budget_spent();
            reset_streams(s, h->reset_streams);
            try {
                s.scratch.tight_payload.clear();
                s.scratch.tight_payload.reserve(h->length);
            } catch (const std::bad_alloc&) {
                return Err{ProtocolError::limit("Tight payload scratch")};
            }
            t.jpeg_left = h->length;
            t.phase = Phase::JpegData;
            return DecodeStep::consumed(h->header_bytes, 0);
        }
        case tight::Compression::Basic:
            break;
    }
    const Rect r = t.rect;
    // Rows of basic data are at most 2048 pixels wide; a fill or a JPEG
    // image may be as wide as the screen (Xvnc sends both wider at 4K).
    if (r.width > 2048) return Err{ProtocolError::limit("Tight rectangle width")};
    auto h = tight::parse_basic_header(in, tp, r.width, r.height, s.limits().max_framebuffer_bytes,
                                       s.limits().max_compressed_bytes, s.scratch.tight_palette);
    if (!h) return need_or_error(h.error());
    if (!header_budget(s, h->header_bytes)) return DecodeStep::budget_spent();
    reset_streams(s, h->reset_streams);
    try {
        s.scratch.tight_decoded.assign(static_cast<std::size_t>(h->decoded_size), 0);
    } catch (const std::bad_alloc&) {
        return Err{ProtocolError::limit("Tight decode scratch")};
    }
    t.compressed = !h->raw;
    t.data_left = h->raw ? static_cast<std::uint32_t>(h->decoded_size) : h->compressed_length;
    t.decoded_done = 0;
    t.stream = h->stream;
    t.tpixel_size = static_cast<std::uint8_t>(tp.size());
    t.filter = static_cast<std::uint8_t>(h->filter);
    t.palette_size = h->palette_size;
    t.pixels_done = 0;
    t.phase = Phase::BasicData;
    return DecodeStep::consumed(h->header_bytes, 0);
}

StepResult basic_raw(Step& s, state::Tight& t) {
    if (s.in.empty()) return DecodeStep::need_bytes(1);
    const std::uint64_t n = std::min<std::uint64_t>(
        {s.in.size(), t.data_left, s.budget.input_bytes, s.budget.output_bytes});
    if (n == 0 || s.budget.steps == 0) return DecodeStep::budget_spent();
    std::copy_n(s.in.data(), n, s.scratch.tight_decoded.data() + t.decoded_done);
    s.budget.input_bytes -= n;
    s.budget.output_bytes -= n;
    s.budget.steps -= 1;
    t.decoded_done += n;
    t.data_left -= static_cast<std::uint32_t>(n);
    if (t.data_left == 0) t.phase = Phase::FilterOutput;
    return DecodeStep::consumed(static_cast<std::size_t>(n), n);
}

StepResult basic_compressed(Step& s, state::Tight& t) {
    std::vector<std::uint8_t>& decoded = s.scratch.tight_decoded;
    const std::uint64_t missing = decoded.size() - t.decoded_done;
    if (t.data_left > 0) {
        if (s.in.empty()) return DecodeStep::need_bytes(1);
        if (s.budget.input_bytes == 0) return DecodeStep::budget_spent();
    }
    if ((missing > 0 && s.budget.output_bytes == 0) || s.budget.steps == 0)
        return DecodeStep::budget_spent();
    const std::size_t in_n = static_cast<std::size_t>(
        std::min<std::uint64_t>({t.data_left, s.in.size(), s.budget.input_bytes}));
    // With the buffer full, a one-byte probe shows data beyond the size.
    std::uint8_t probe = 0;
    std::uint8_t* out = &probe;
    std::size_t out_n = 1;
    if (missing > 0) {
        out = decoded.data() + t.decoded_done;
        out_n = static_cast<std::size_t>(std::min<std::uint64_t>(missing, s.budget.output_bytes));
    }
    const auto p = s.scratch.stream(tight_stream(t.stream)).inflate(s.in.data(), in_n, out, out_n);
    if (p.error) return Err{ProtocolError::malformed("Tight zlib stream")};
    if (missing == 0 && p.produced > 0)
        return Err{ProtocolError::malformed("Tight expanded length")};
    if (p.consumed == 0 && p.produced == 0)
        return Err{ProtocolError::malformed("stalled Tight zlib stream")};
    s.budget.input_bytes -= p.consumed;
    s.budget.output_bytes -= p.produced;
    s.budget.steps -= 1;
    t.data_left -= static_cast<std::uint32_t>(p.consumed);
    t.decoded_done += p.produced;
    if (t.data_left == 0 && t.decoded_done == decoded.size()) {
        // The inflater may hold bits of the last bytes it took (ISA-L reads
        // ahead); whatever they still decode to lies beyond the size.
        std::uint8_t beyond = 0;
        const auto rest = s.scratch.stream(tight_stream(t.stream)).inflate(nullptr, 0, &beyond, 1);
        if (rest.error) return Err{ProtocolError::malformed("Tight zlib stream")};
        if (rest.produced > 0) return Err{ProtocolError::malformed("Tight expanded length")};
        t.phase = Phase::FilterOutput;
    }
    return DecodeStep::consumed(p.consumed, p.produced);
}

// The next run of an output phase: pixels of one row, within the budget.
struct Run {
    Rect rect;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

Result<std::optional<Run>> next_run(Step& s, const state::Tight& t) {
    const Rect r = t.rect;
    const std::uint32_t total = std::uint32_t{r.width} * r.height;
    if (t.pixels_done >= total) return Err{ProtocolError::malformed("Tight pixel cursor")};
    const std::uint32_t col = t.pixels_done % r.width;
    const std::uint32_t row = t.pixels_done / r.width;
    const std::uint64_t n =
        std::min<std::uint64_t>({std::uint64_t{r.width} - col, total - t.pixels_done,
                                 s.budget.output_bytes / 4, s.scratch.row.size() / 4});
    if (n == 0 || s.budget.steps == 0) return std::optional<Run>{};
    const std::uint32_t x = std::uint32_t{r.x} + col;
    const std::uint32_t y = std::uint32_t{r.y} + row;
    if (x > UINT16_MAX || y > UINT16_MAX)
        return Err{ProtocolError::of(ProtocolErrorKind::DimensionsOverflow)};
    Run run;
    run.rect = Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                    static_cast<std::uint16_t>(n), 1};
    run.first = t.pixels_done;
    run.count = static_cast<std::uint32_t>(n);
    return std::optional<Run>{run};
}

StepResult finish_run(Step& s, state::Tight& t, const Run& run) {
    const std::uint64_t out = std::uint64_t{run.count} * 4;
    s.budget.output_bytes -= out;
    s.budget.steps -= 1;
    t.pixels_done += run.count;
    if (t.pixels_done == std::uint32_t{t.rect.width} * t.rect.height)
        return s.complete_rect(0, out);
    return DecodeStep::consumed(0, out);
}

StepResult fill(Step& s, state::Tight& t) {
    VC_TRY_ASSIGN(const auto run, next_run(s, t));
    if (!run) return DecodeStep::budget_spent();
    VC_TRY(s.sink.fill_bgra(run->rect, t.colour));
    return finish_run(s, t, *run);
}

// Runs are produced in the framebuffer rows the sink lends, else in the row
// buffer and written.
StepResult filter_output(Step& s, state::Tight& t) {
    VC_TRY_ASSIGN(const auto run, next_run(s, t));
    if (!run) return DecodeStep::budget_spent();
    VC_TRY_ASSIGN(const LentRows lent, s.sink.lend_rows(run->rect));
    std::uint8_t* row = lent.data ? lent.data : s.scratch.row.data();
    const auto filter = static_cast<tight::Filter>(t.filter);
    std::vector<std::uint8_t>& decoded = s.scratch.tight_decoded;
    if (filter == tight::Filter::Copy && t.tpixel_size != 3) {
        // Whole wire pixels: the decoder's converter has decode_bgra's
        // arithmetic without its per-pixel checks.
        const std::size_t b = s.pixel().bytes();
        if (std::uint64_t{run->first + run->count} * b > decoded.size())
            return Err{ProtocolError::malformed("Tight pixel cursor")};
        s.pixel().run(decoded.data() + std::size_t{run->first} * b, run->count, row);
    } else {
        const tight::TPixelFormat tp(s.format());
        tight::FilterInput fi;
        fi.filter = filter;
        fi.tpixel = &tp;
        fi.palette = s.scratch.tight_palette;
        fi.palette_size = t.palette_size;
        fi.width = t.rect.width;
        fi.height = t.rect.height;
        VC_TRY(tight::filter_run(fi, decoded, run->first, run->count, row));
    }
    if (!lent.data) VC_TRY(s.sink.write_bgra(run->rect, row, std::size_t{run->count} * 4));
    return finish_run(s, t, *run);
}

// The image is decoded once its last byte is there, straight into the
// framebuffer rows the sink lends (or, when it lends none, into the scratch
// and written whole); the rectangle completes with that step.
StepResult jpeg_data(Step& s, state::Tight& t) {
    const std::uint64_t out = std::uint64_t{t.rect.width} * t.rect.height * 4;
    const bool last = s.in.size() >= t.jpeg_left && s.budget.input_bytes >= t.jpeg_left;
    if (last && s.budget.output_bytes < out) return DecodeStep::budget_spent();
    auto c = s.take_chunk(t.jpeg_left);
    if (c.stop) return *c.stop;
    DecodeScratch& sc = s.scratch;
    sc.tight_payload.insert(sc.tight_payload.end(), s.in.begin(),
                            s.in.begin() + static_cast<std::ptrdiff_t>(c.size));
    t.jpeg_left -= static_cast<std::uint32_t>(c.size);
    if (t.jpeg_left > 0) return DecodeStep::consumed(c.size, 0);
    {
        // What can fail without decoding fails here, in stream order, also
        // for an image the sink decodes later.
        const std::uint64_t limit = s.limits().max_framebuffer_bytes;
        VC_TRY(tight::precheck_jpeg(sc.tight_payload, t.rect.width, t.rect.height, limit));
        VC_TRY_ASSIGN(const bool deferred, s.sink.defer_jpeg(t.rect, sc.tight_payload, limit));
        if (deferred) {
            s.budget.output_bytes -= out;
            return s.complete_rect(c.size, out);
        }
    }
    if (!sc.jpeg) sc.jpeg.reset(new tight::JpegDecoder());
    VC_TRY_ASSIGN(const LentRows lent, s.sink.lend_rows(t.rect));
    tight::BgraTarget target{lent.data, lent.stride, lent.length};
    if (!lent.data) {
        try {
            sc.jpeg_output.resize(static_cast<std::size_t>(out));
        } catch (const std::bad_alloc&) {
            return Err{ProtocolError::limit("Tight payload scratch")};
        }
        target = {sc.jpeg_output.data(), std::size_t{t.rect.width} * 4, sc.jpeg_output.size()};
    }
    VC_TRY(sc.jpeg->decode(sc.tight_payload, t.rect.width, t.rect.height,
                           s.limits().max_framebuffer_bytes, target));
    if (!lent.data) VC_TRY(s.sink.write_bgra(t.rect, target.data, target.stride));
    s.budget.output_bytes -= out;
    return s.complete_rect(c.size, out);
}

}  // namespace

StepResult begin_tight(Step& s, Rect rect) {
    state::Tight t;
    t.rect = rect;
    s.set_state(t);
    return DecodeStep::consumed(12, 0);
}

StepResult step_state(Step& s, state::Tight& t) {
    switch (t.phase) {
        case Phase::Header:
            return header(s, t);
        case Phase::Fill:
            return fill(s, t);
        case Phase::BasicData:
            return t.compressed ? basic_compressed(s, t) : basic_raw(s, t);
        case Phase::FilterOutput:
            return filter_output(s, t);
        case Phase::JpegData:
            return jpeg_data(s, t);
    }
    return Err{ProtocolError::malformed("Tight pixel cursor")};
}

}  // namespace rfb_protocol::decoder::detail
