#pragma once
// Drives an MvsDecoder over a payload and applies its ops to a plain BGRA
// framebuffer the way the server-message decoder and the engine's sink do:
// writes from the tile scratch, copies within the framebuffer (refused when
// the source block is not inside), renders into lent rows for full cells and
// through the scratch for partial ones.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "rfb_protocol/mvs.hpp"

namespace mvs_test {

using rfb_protocol::ProtocolError;
using rfb_protocol::mvs::MvsDecoder;
using rfb_protocol::mvs::MvsRect;
using rfb_protocol::mvs::MvsTileOp;
using rfb_protocol::mvs::MvsTileState;

struct Framebuffer {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // BGRA, stride width * 4

    Framebuffer(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0x11)
        : width(w), height(h), pixels(std::size_t{w} * h * 4, fill) {}
    std::size_t stride() const { return std::size_t{width} * 4; }
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return pixels.data() + std::size_t{y} * stride() + std::size_t{x} * 4;
    }
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return pixels.data() + std::size_t{y} * stride() + std::size_t{x} * 4;
    }
    bool inside(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const {
        return x <= width && w <= width - x && y <= height && h <= height - y;
    }
    // The 32-byte-stride block of a cell, for comparisons.
    std::array<std::uint8_t, 256> cell(std::uint32_t x, std::uint32_t y) const {
        std::array<std::uint8_t, 256> out{};
        for (std::uint32_t r = 0; r < 8 && y + r < height; ++r)
            for (std::uint32_t c = 0; c < 8 && x + c < width; ++c)
                std::memcpy(&out[r * 32 + c * 4], at(x + c, y + r), 4);
        return out;
    }

    // Applies one op; false when it touches pixels outside the framebuffer.
    bool apply(const MvsTileOp& op, const MvsDecoder& dec, const std::uint8_t* scratch) {
        const MvsRect& r = op.rect;
        switch (op.kind) {
            case MvsTileOp::Kind::Write:
                return write(r, scratch, 32);
            case MvsTileOp::Kind::Copy: {
                if (!inside(r.x, r.y, r.width, r.height) ||
                    !inside(op.src_x, op.src_y, r.width, r.height))
                    return false;
                std::vector<std::uint8_t> tmp(std::size_t{r.width} * r.height * 4);
                for (std::uint32_t y = 0; y < r.height; ++y)
                    std::memcpy(&tmp[y * r.width * 4u], at(op.src_x, op.src_y + y), r.width * 4u);
                return write(r, tmp.data(), r.width * 4u);
            }
            case MvsTileOp::Kind::Render: {
                if (!inside(r.x, r.y, r.width, r.height)) return false;
                if (r.width == 8 && r.height == 8) {
                    // Lent rows: exactly the cell's bytes in the framebuffer.
                    const std::size_t length = 7 * stride() + 32;
                    dec.render(at(r.x, r.y), length, stride());
                    return true;
                }
                std::array<std::uint8_t, 256> tmp{};
                dec.render(tmp, 32);
                return write(r, tmp.data(), 32);
            }
            case MvsTileOp::Kind::Unchanged:
            case MvsTileOp::Kind::End:
                return true;
        }
        return false;
    }

    bool write(const MvsRect& r, const std::uint8_t* src, std::size_t src_stride) {
        if (!inside(r.x, r.y, r.width, r.height)) return false;
        for (std::uint32_t y = 0; y < r.height; ++y)
            std::memcpy(at(r.x, r.y + y), src + y * src_stride, r.width * 4u);
        return true;
    }
};

struct DecodeRun {
    std::vector<MvsTileOp> ops;  // every op up to End or the error
    std::optional<ProtocolError> error;
    bool outside = false;  // an op reached outside the framebuffer
    bool ok() const {
        return !error && !outside && !ops.empty() && ops.back().kind == MvsTileOp::Kind::End;
    }
};

// Between two steps `between` may replace the decoder and the state (to
// check that nothing but their values carries over).
using Between = std::function<void(MvsDecoder*&, MvsTileState&)>;

inline DecodeRun decode(MvsDecoder& decoder, Framebuffer& fb, MvsRect rect,
                        const std::vector<std::uint8_t>& payload, const Between& between = {},
                        std::size_t chunk = 0, std::size_t max_steps = 10'000'000) {
    DecodeRun run;
    MvsDecoder* dec = &decoder;
    if (auto r = dec->prepare_payload(payload.size()); !r) {
        run.error = r.error();
        return run;
    }
    if (chunk == 0) chunk = payload.size() + 1;
    for (std::size_t i = 0; i < payload.size(); i += chunk)
        dec->append_payload(std::span(payload).subspan(i, std::min(chunk, payload.size() - i)));
    auto st = dec->begin(rect, fb.width, fb.height);
    if (!st) {
        run.error = st.error();
        return run;
    }
    MvsTileState state = *st;
    alignas(16) std::array<std::uint8_t, 256> scratch{};
    for (std::size_t n = 0; n < max_steps; ++n) {
        auto op = dec->step(state, scratch);
        if (!op) {
            run.error = op.error();
            break;
        }
        run.ops.push_back(*op);
        if (!fb.apply(*op, *dec, scratch.data())) run.outside = true;
        if (op->kind == MvsTileOp::Kind::End) break;
        if (between) between(dec, state);
    }
    // The last copy replaces the original (its owner drops it next).
    if (dec != &decoder) decoder = std::move(*dec);
    return run;
}

}  // namespace mvs_test
