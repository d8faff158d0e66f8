// What both picture benchmarks draw from: a 1920x1080 session's framebuffer
// and mailbox as the engine fills them, the kinds of damage a frame gets,
// and the process's CPU clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "picture/gpu.hpp"

namespace picture_bench {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

enum class Damage { Full, Tiles, None };

inline double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A session's framebuffer and mailbox, as the engine fills them.
struct Session {
    explicit Session(const vellicast::gpu::Gpu& gpu)
        : framebuffer(std::make_shared<framebuffer::SharedFramebuffer>(
              framebuffer::Framebuffer::with_allocator(gpu.pixel_allocator(), kWidth, kHeight)
                  .value())),
          mailbox(std::make_shared<framebuffer::SurfaceMailbox>()) {}

    // The picture before any decoding pass: four quarters of their own
    // colours (0x00RRGGBB, as the framebuffer stores them), none black and
    // each with red unlike blue, so that a read-back tells a missing
    // picture, a flipped one and swapped channels apart.
    static constexpr std::uint32_t kQuarters[2][2] = {{0x00C04010u, 0x0030B060u},
                                                      {0x002050D0u, 0x00A0A040u}};
    static std::uint32_t quarter_at(std::uint32_t x, std::uint32_t y) {
        return kQuarters[y < kHeight / 2 ? 0 : 1][x < kWidth / 2 ? 0 : 1];
    }
    void paint_quarters() {
        auto fb = framebuffer->write();
        for (std::uint32_t row = 0; row < 2; ++row) {
            for (std::uint32_t column = 0; column < 2; ++column) {
                (void)fb->fill_bgra(framebuffer::Rect{column * kWidth / 2, row * kHeight / 2,
                                                      kWidth / 2, kHeight / 2},
                                    kQuarters[row][column]);
            }
        }
        const std::vector<framebuffer::Rect> whole = {framebuffer::Rect{0, 0, kWidth, kHeight}};
        mailbox->publish_damage(fb->generation(), whole);
    }

    // The colour a decoding pass of `seed` writes.
    static std::uint32_t colour_of(std::uint32_t seed) { return 0x00102030u * (seed % 7 + 1); }

    // A decoding pass: new pixels in the damaged rectangles, published.
    void decode(const std::vector<framebuffer::Rect>& rects, std::uint32_t seed) {
        auto fb = framebuffer->write();
        for (const framebuffer::Rect& r : rects) (void)fb->fill_bgra(r, colour_of(seed));
        mailbox->publish_damage(fb->generation(), rects);
    }

    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox;
};

class NoWake final : public framebuffer::SurfaceWake {
  public:
    void wake() override {}
};

}  // namespace picture_bench
