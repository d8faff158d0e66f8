// MultiVariant decoding of a 1920x1080 intra update, the way the
// server-message decoder drives it: full cells render straight into the
// framebuffer rows, partial ones through the tile scratch, copies move
// framebuffer pixels.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "rfb_protocol/mvs.hpp"
#include "rfb_protocol_testing/mvs_encoder.hpp"

namespace {

using namespace rfb_protocol::mvs;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// A screen-like mix: text and flat areas (white, two-level, colour cells,
// copies) among photographic DCT cells; `dct_share` of the cells are DCT.
std::vector<std::uint8_t> make_frame(int dct_share) {
    // The constant seed makes the payload identical from run to run, so timings can be compared.
    // Adding or removing an rng() call changes all cells after it.
    std::mt19937 rng(1234);
    const std::uint32_t per_row = kWidth / 8, rows = kHeight / 8;
    std::vector<mvs_test::IntraCell> cells;
    cells.reserve(per_row * rows);
    for (std::uint32_t i = 0; i < per_row * rows; ++i) {
        mvs_test::IntraCell c;
        const int pick = static_cast<int>(rng() % 100);
        // pick is 0 to 99, so a share of 100 takes this branch for every cell. That also keeps the
        // division by 100 - dct_share below from dividing by zero.
        if (pick < dct_share) {
            c.kind = 5;
            c.dct.d_y = static_cast<int>(rng() % 21) - 10;
            c.dct.keep_chroma = rng() % 2 == 0;
            c.dct.d_cb = static_cast<int>(rng() % 5) - 2;
            c.dct.d_cr = static_cast<int>(rng() % 5) - 2;
            // last is 6 to 45, and about a third of the positions up to it get a level from -4 to
            // 4. Position 0 is left alone here.
            const unsigned last = 6 + rng() % 40;
            for (unsigned k = 1; k <= last; ++k)
                if (rng() % 3 == 0) c.dct.levels[k] = static_cast<int>(rng() % 9) - 4;
        } else {
            // Rescales the remaining picks to 0 to 99 so that the thresholds below hold for any
            // share under 100. With a share of 40, pick 55 gives 15 * 100 / 60 = 25, which is kind
            // 0.
            const int rest = (pick - dct_share) * 100 / (100 - dct_share);
            if (rest < 35) {
                c.kind = 0;
            } else if (rest < 55) {
                c.kind = 3;
                for (auto& r : c.rows) r = static_cast<std::uint8_t>(rng());
            } else if (rest < 75) {
                c.kind = 4;
                c.two_colours = rng() % 2 == 0;
                c.reuse = rng() % 3 != 0;
                c.first = {static_cast<std::uint8_t>(rng()), 20, 40};
                c.second = {static_cast<std::uint8_t>(rng()), 30, 10};
                for (auto& r : c.rows) r = static_cast<std::uint8_t>(rng());
            } else if (rest < 90 || i < per_row) {
                // The first 240 cells, which have no row above them, land here instead of in kind
                // 2.
                c.kind = 1;
            } else {
                c.kind = 2;
            }
        }
        cells.push_back(c);
    }
    return mvs_test::encode_intra(cells, {10, 20});
}

void decode_frame(benchmark::State& state, int dct_share) {
    const auto payload = make_frame(dct_share);
    std::vector<std::uint8_t> fb(std::size_t{kWidth} * kHeight * 4);
    const std::size_t stride = std::size_t{kWidth} * 4;
    // The decoder and the framebuffer outlive the iterations, so only the first one pays for
    // setting them up.
    MvsDecoder dec;
    alignas(16) std::array<std::uint8_t, kTileScratchBytes> scratch{};
    const MvsRect rect{0, 0, kWidth, kHeight};
    for (auto _ : state) {
        // The payload goes in whole before begin(): announce its size, append it, then step until
        // End.
        if (!dec.prepare_payload(payload.size())) state.SkipWithError("prepare");
        dec.append_payload(payload);
        auto st = dec.begin(rect, kWidth, kHeight);
        if (!st) {
            state.SkipWithError("begin");
            break;
        }
        for (;;) {
            auto op = dec.step(*st, scratch);
            if (!op) {
                state.SkipWithError("step");
                break;
            }
            const MvsRect& r = op->rect;
            std::uint8_t* dst = fb.data() + r.y * stride + r.x * 4u;
            if (op->kind == MvsTileOp::Kind::End) break;
            switch (op->kind) {
                case MvsTileOp::Kind::Write:
                    // Scratch rows are 32 bytes apart, 8 pixels of 4 bytes, whatever the width of
                    // the tile. Only r.width pixels are copied, so a narrower tile does not spill
                    // into its neighbour.
                    for (unsigned y = 0; y < r.height; ++y)
                        std::memcpy(dst + y * stride, scratch.data() + y * 32, r.width * 4u);
                    break;
                case MvsTileOp::Kind::Copy: {
                    // Source and destination lie in the same framebuffer and may overlap within a
                    // row, hence memmove below.
                    const std::uint8_t* src = fb.data() + op->src_y * stride + op->src_x * 4u;
                    for (unsigned y = 0; y < r.height; ++y)
                        std::memmove(dst + y * stride, src + y * stride, r.width * 4u);
                    break;
                }
                case MvsTileOp::Kind::Render:
                    // The length runs from the cell's first byte to the end of its eighth row: 7 *
                    // 7680 + 32 = 53792. Eight full strides would pass the end of the framebuffer
                    // for cells in the bottom row, while this ends exactly on it for the last
                    // cell.
                    dec.render(dst, 7 * stride + 32, stride);
                    break;
                default:
                    break;
            }
        }
        benchmark::DoNotOptimize(fb.data());
        benchmark::ClobberMemory();
    }
    const double pixels = double{kWidth} * kHeight;
    // kIsRate divides by the elapsed time, so the value handed over must be the total over all
    // iterations, at 2.0736 Mpixel per frame.
    state.counters["Mpixel/s"] = benchmark::Counter(
        pixels * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["payload_KiB"] = static_cast<double>(payload.size()) / 1024.0;
}

void BM_MvsIntraScreen(benchmark::State& state) {
    decode_frame(state, 40);
}
void BM_MvsIntraAllDct(benchmark::State& state) {
    decode_frame(state, 100);
}

BENCHMARK(BM_MvsIntraScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MvsIntraAllDct)->Unit(benchmark::kMillisecond);

}  // namespace
