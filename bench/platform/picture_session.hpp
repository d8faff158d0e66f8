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

    // A decoding pass: new pixels in the damaged rectangles, published.
    void decode(const std::vector<framebuffer::Rect>& rects, std::uint32_t seed) {
        auto fb = framebuffer->write();
        for (const framebuffer::Rect& r : rects)
            (void)fb->fill_bgra(r, 0x00102030u * (seed % 7 + 1));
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
