// MultiVariant (1011) framing: the payload length, the payload, then the
// codec's cells, each handed to the sink as it comes out.

#include "decoder/steps.hpp"
#include "rfb_protocol/mvs.hpp"
#include "wire.hpp"

namespace rfb_protocol::decoder::detail {

using runtime::Err;

namespace {

// The decoder is built on first use and stays in the scratch, so later calls and later rectangles
// get the same object back with whatever state it holds.
mvs::MvsDecoder& codec(DecodeScratch& scratch) {
    if (!scratch.mvs) scratch.mvs.reset(new mvs::MvsDecoder());
    return *scratch.mvs;
}

Rect to_rect(const mvs::MvsRect& r) {
    return Rect{r.x, r.y, r.width, r.height};
}

}  // namespace

StepResult begin_multi_variant(Step& s, Rect rect) {
    state::MultiVariant m;
    m.rect = rect;
    s.set_state(std::move(m));
    // These 12 bytes are the RFB rectangle header: four 16-bit fields and the 32-bit encoding
    // number.
    return DecodeStep::consumed(12, 0);
}

// Each call handles one phase, and m carries the position between calls. Length and Payload
// consume input and return; Tiles consumes none and may take several calls to drain the codec.
StepResult step_state(Step& s, state::MultiVariant& m) {
    using Phase = state::MultiVariant::Phase;
    mvs::MvsDecoder& dec = codec(s.scratch);
    switch (m.phase) {
        case Phase::Length: {
            if (auto stop = s.take_header(4)) return *stop;
            const std::uint32_t n = wire::be32(s.in.data());
            // Checked before the codec prepares for n bytes, so the wire cannot ask for more than
            // the limit. Refusing zero also means Payload starts with at least one byte to wait
            // for.
            if (n == 0 || n > s.limits().max_compressed_bytes)
                return Err{ProtocolError::limit("MultiVariant payload")};
            VC_TRY(dec.prepare_payload(n));
            m.payload_left = n;
            m.phase = Phase::Payload;
            return DecodeStep::consumed(4, 0);
        }
        case Phase::Payload: {
            auto c = s.take_chunk(m.payload_left);
            if (c.stop) return *c.stop;
            dec.append_payload(s.in.first(c.size));
            m.payload_left -= static_cast<std::uint32_t>(c.size);
            // The codec begins only once the whole payload is appended. The last chunk is still
            // reported as consumed here, so the first cell comes out in a later call.
            if (m.payload_left == 0) {
                const mvs::MvsRect r{m.rect.x, m.rect.y, m.rect.width, m.rect.height};
                VC_TRY_ASSIGN(m.tiles, dec.begin(r, s.fb_width(), s.fb_height()));
                m.phase = Phase::Tiles;
            }
            return DecodeStep::consumed(c.size, 0);
        }
        case Phase::Tiles:
            break;
    }

    // Cells, while the output budget can take a whole one (at most 256 bytes).
    if (s.budget.steps == 0 || s.budget.output_bytes <= 255) return DecodeStep::budget_spent();
    // One step is charged per call, however many cells the loop hands over.
    s.budget.steps -= 1;
    std::uint8_t* tile = s.scratch.mvs_tile.data();
    const mvs::TileScratch scratch(tile, mvs::kTileScratchBytes);
    std::uint64_t produced = 0;
    for (;;) {
        VC_TRY_ASSIGN(const mvs::MvsTileOp op, dec.step(m.tiles, scratch));
        const Rect cell = to_rect(op.rect);
        const std::uint64_t bytes = std::uint64_t{cell.width} * cell.height * 4;
        switch (op.kind) {
            case mvs::MvsTileOp::Kind::Write:
                VC_TRY(s.sink.write_bgra(cell, tile, mvs::kTileScratchStride));
                break;
            case mvs::MvsTileOp::Kind::Copy:
                VC_TRY(s.sink.copy_rect(cell, op.src_x, op.src_y));
                break;
            case mvs::MvsTileOp::Kind::Render: {
                bool in_place = false;
                // render is given a stride but no cell size, so only full 8x8 cells go straight
                // into the sink's rows. Smaller ones are rendered to the scratch tile, and
                // write_bgra is told their size.
                if (cell.width == 8 && cell.height == 8) {
                    VC_TRY_ASSIGN(const LentRows rows, s.sink.lend_rows(cell));
                    // Null data means no rows were lent, which is no error: the scratch path below
                    // takes over.
                    if (rows.data != nullptr) {
                        dec.render(rows.data, rows.length, rows.stride);
                        in_place = true;
                    }
                }
                if (!in_place) {
                    dec.render(tile, mvs::kTileScratchBytes, mvs::kTileScratchStride);
                    VC_TRY(s.sink.write_bgra(cell, tile, mvs::kTileScratchStride));
                }
                break;
            }
            case mvs::MvsTileOp::Kind::Unchanged:
                break;
            case mvs::MvsTileOp::Kind::End:
                // Input is 0 because the Payload phase already reported every byte; produced
                // counts this call's cells only.
                return s.complete_rect(0, produced);
        }
        // Copied cells are charged like drawn ones, unchanged cells not at all.
        if (op.kind != mvs::MvsTileOp::Kind::Unchanged) {
            produced += bytes;
            s.budget.output_bytes -= bytes;
        }
        // At least 256 bytes remain before each cell, so the subtraction cannot wrap. With a
        // budget of 600, two full cells leave 344, then 88, and the call returns with 512
        // produced.
        if (s.budget.output_bytes <= 255) return DecodeStep::consumed(0, produced);
    }
}

}  // namespace rfb_protocol::decoder::detail
