// High Performance tiles for a window that draws in software: each decoded
// tile is converted, on the decoder's thread that made it, into a
// framebuffer of the canvas's size at its band's place, and the band is
// published as damage. The picture's tiles then repaint from that
// framebuffer only where a band changed, as they do for a session's own
// framebuffer: a window frame converts nothing, and a frame with no new
// tile costs nothing.
//
// The canvas follows its store as the store's sink. A change of the bands'
// layout (a new canvas size, a tile height measured, a band that grew,
// shrank or went) has the whole framebuffer drawn again, black where no
// band is, as the reference conversion draws a scene.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "framebuffer/framebuffer.hpp"
#include "media_linux/frame_store.hpp"
#include "picture/media_display.hpp"

namespace vellicast::media {

class MediaCanvas final : public media_linux::TileSink {
  public:
    // A canvas wider or taller than `largest` is not drawn (the picture
    // does not show it either). None when no framebuffer can be had.
    static std::shared_ptr<MediaCanvas> create(
        std::shared_ptr<framebuffer::PixelAllocator> allocator, std::uint32_t largest);

    // The converted pixels, and their damage and resizes. The mailbox has
    // no wake: the store's wake follows every tile converted.
    const std::shared_ptr<framebuffer::SharedFramebuffer>& framebuffer() const {
        return framebuffer_;
    }
    const std::shared_ptr<framebuffer::SurfaceMailbox>& mailbox() const { return mailbox_; }

    // UI thread. `start`: converts from now on, beginning with every band
    // the store holds (drawn here). `stop`: tiles are only noted until the
    // next start.
    void start();
    void stop();

    // The store's side (any thread).
    void hold(const std::optional<media_linux::MediaScene>& scene) override;
    void presented(std::uint8_t tile) override;

  private:
    MediaCanvas(std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer, std::uint32_t largest)
        : framebuffer_(std::move(framebuffer)),
          mailbox_(std::make_shared<framebuffer::SurfaceMailbox>()),
          largest_(largest) {}

    // The whole framebuffer, under its exclusive lock.
    void redraw();
    // One band, beside the other decoders' bands.
    void draw(std::uint8_t tile);

    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
    std::uint32_t largest_;

    // Taken inside the framebuffer's lock and the store's, never around
    // either.
    std::mutex mutex_;
    std::optional<media_linux::MediaScene> held_;
    StripLayout layout_;
    bool active_ = false;
    // The layout changed since the framebuffer was last drawn whole.
    bool stale_ = true;
    bool refused_ = false;
};

}  // namespace vellicast::media
