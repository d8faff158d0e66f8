#pragma once
// FramebufferSink: the decoder's output for one connection. A decoding pass
// holds the framebuffer's write lock, writes pixels straight into it and
// collects the damage; at the end of the pass the damage (or the resize) is
// published through the mailbox for the UI thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "framebuffer/framebuffer.hpp"
#include "rfb_protocol/decoder.hpp"

namespace vnc_engine::session::sink {

using rfb_protocol::decoder::DecodeSink;
using rfb_protocol::decoder::VoidResult;

class FramebufferSink final : public DecodeSink {
  public:
    FramebufferSink(std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox)
        : framebuffer_(std::move(framebuffer)), mailbox_(std::move(mailbox)) {}

    // Takes the write lock for a decoding pass.
    void begin_pass();
    // Publishes the pass's resize or damage and releases the lock. Answers
    // whether any pixel changed.
    bool end_pass();

    VoidResult set_cursor(const std::optional<rfb_protocol::decoder::CursorImage>& cursor) override;
    VoidResult write_bgra(rfb_protocol::types::Rect rect, const std::uint8_t* bgra,
                          std::size_t stride) override;
    VoidResult fill_bgra(rfb_protocol::types::Rect rect,
                         rfb_protocol::decoder::BgraWord pixel) override;
    VoidResult copy_rect(rfb_protocol::types::Rect dest, std::uint16_t src_x,
                         std::uint16_t src_y) override;
    rfb_protocol::decoder::Result<rfb_protocol::decoder::LentRows> lend_rows(
        rfb_protocol::types::Rect rect) override;
    VoidResult resize(std::uint32_t width, std::uint32_t height) override;
    VoidResult set_displays(const rfb_protocol::decoder::DisplayLayout& layout) override;
    VoidResult set_remote_user(const rfb_protocol::decoder::RemoteUserUpdate& user) override;

    // The latest display layout, taken once (the outbox's geometry follows it).
    std::optional<rfb_protocol::decoder::DisplayLayout> take_layout() {
        auto l = std::move(layout_);
        layout_.reset();
        return l;
    }
    // The cursor the host set last (none: hidden or never set).
    const std::optional<rfb_protocol::decoder::CursorImage>& cursor() const { return cursor_; }

  private:
    framebuffer::Framebuffer& fb();
    VoidResult damaged(rfb_protocol::types::Rect rect);

    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
    std::optional<framebuffer::SharedFramebuffer::WriteGuard> guard_;
    framebuffer::DamageAccumulator damage_;
    bool changed_ = false;
    bool resized_ = false;
    std::optional<rfb_protocol::decoder::DisplayLayout> layout_;
    std::optional<rfb_protocol::decoder::CursorImage> cursor_;
};

}  // namespace vnc_engine::session::sink
