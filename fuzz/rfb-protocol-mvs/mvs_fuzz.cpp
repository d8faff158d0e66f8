// Drives the MultiVariant decoder (prepare_payload, append_payload, begin,
// step) over a series of updates on one framebuffer, so that inter updates
// and cache references meet the records and cache of earlier ones.
//
// Input: two bytes of framebuffer size, then per update a control byte
// (bit 0: resize the framebuffer from the next two bytes; bit 1: copy the
// decoder and state between cells), four bytes placing the rectangle inside
// the framebuffer, a 16-bit length and the payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rfb_protocol/mvs.hpp"
#include "rfb_protocol_testing/mvs_harness.hpp"

using namespace rfb_protocol::mvs;

namespace {

struct Input {
    const std::uint8_t* p;
    std::size_t n;
    bool take(std::size_t k) const { return n >= k; }
    std::uint8_t u8() {
        const std::uint8_t v = *p;
        ++p;
        --n;
        return v;
    }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    if (!in.take(2)) return 0;
    std::uint32_t fb_w = 1 + in.u8() % 96;
    std::uint32_t fb_h = 1 + in.u8() % 96;
    auto fb = std::make_unique<mvs_test::Framebuffer>(fb_w, fb_h);
    MvsDecoder decoder;
    while (in.take(7)) {
        const std::uint8_t control = in.u8();
        if ((control & 1) != 0 && in.take(9)) {
            fb_w = 1 + in.u8() % 96;
            fb_h = 1 + in.u8() % 96;
            fb = std::make_unique<mvs_test::Framebuffer>(fb_w, fb_h);
        }
        MvsRect rect;
        rect.x = static_cast<std::uint16_t>(in.u8() % fb_w);
        rect.y = static_cast<std::uint16_t>(in.u8() % fb_h);
        rect.width = static_cast<std::uint16_t>(in.u8() % (fb_w - rect.x + 1));
        rect.height = static_cast<std::uint16_t>(in.u8() % (fb_h - rect.y + 1));
        std::size_t len = std::size_t{in.u8()} << 8;
        len |= in.u8();
        if (len > in.n) len = in.n;
        const std::vector<std::uint8_t> payload(in.p, in.p + len);
        in.p += len;
        in.n -= len;

        std::unique_ptr<MvsDecoder> hopped;
        mvs_test::Between hop;
        int hops = 0;
        if ((control & 2) != 0) {
            // The state moves at every boundary; the decoder only at the first
            // few and while it has no cache (megabytes to copy).
            hop = [&](MvsDecoder*& dec, MvsTileState& st) {
                const MvsTileState copy = st;
                st = copy;
                if (++hops > 3 || dec->has_cache()) return;
                auto next = std::make_unique<MvsDecoder>(*dec);
                dec = next.get();
                hopped = std::move(next);
            };
        }
        const std::size_t cells = ((rect.width + 7u) / 8u) * ((rect.height + 7u) / 8u);
        // Chunked appends as the framing delivers them.
        const auto run =
            mvs_test::decode(decoder, *fb, rect, payload, hop, 1 + control % 64, cells + 2);
        // No op may reach outside the rectangle, and every cell is visited
        // at most once before the end.
        check(run.ops.size() <= cells + 1);
        for (const MvsTileOp& op : run.ops) {
            if (op.kind == MvsTileOp::Kind::End) continue;
            check(op.rect.x >= rect.x && op.rect.y >= rect.y);
            check(op.rect.x + op.rect.width <= rect.x + rect.width);
            check(op.rect.y + op.rect.height <= rect.y + rect.height);
            check(op.rect.width >= 1 && op.rect.width <= 8 && op.rect.height >= 1 &&
                  op.rect.height <= 8);
        }
        if (run.error) {
            // An error ends the connection; start over like a new one.
            decoder = MvsDecoder();
        }
    }
    return 0;
}
