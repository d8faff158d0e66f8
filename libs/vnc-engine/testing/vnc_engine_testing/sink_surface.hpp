#pragma once
// A framebuffer with its mailbox and the sink that decodes into it, for the
// tests of the sink's decoding threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "session/sink.hpp"
#include "vnc_engine_testing/update_bytes.hpp"

namespace vnc_test {

struct SinkSurface {
    // `threads` decoding threads (0: in place), which take every image,
    // however small; `finished` counts the times they said they had done
    // all they were given.
    SinkSurface(std::uint32_t width, std::uint32_t height, unsigned threads,
                std::size_t max_in_flight) {
        auto fb = framebuffer::Framebuffer::with_allocator(
            std::make_shared<framebuffer::HeapPixelAllocator>(), width, height);
        shared = std::make_shared<framebuffer::SharedFramebuffer>(std::move(*fb));
        mailbox = std::make_shared<framebuffer::SurfaceMailbox>();
        sink.emplace(shared, mailbox);
        sink->decode_on_threads(
            threads, [this] { ++finished; }, max_in_flight);
        sink->hand_off_images_from(0);
    }
    UpdateBytes pixels() const { return framebuffer_bytes(*shared); }

    std::shared_ptr<framebuffer::SharedFramebuffer> shared;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox;
    std::atomic<int> finished{0};
    std::optional<vnc_engine::session::sink::FramebufferSink> sink;
};

}  // namespace vnc_test
