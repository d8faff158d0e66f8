#include "session/sink.hpp"

namespace vnc_engine::session::sink {

namespace {

using rfb_protocol::ProtocolError;
namespace dec = rfb_protocol::decoder;

framebuffer::Rect to_fb(rfb_protocol::types::Rect r) {
    return {r.x, r.y, r.width, r.height};
}

VoidResult rejected() {
    return runtime::Err{ProtocolError::sink_rejected("framebuffer write outside its bounds")};
}

}  // namespace

void FramebufferSink::begin_pass() {
    if (!guard_) guard_.emplace(framebuffer_->write());
}

framebuffer::Framebuffer& FramebufferSink::fb() {
    begin_pass();
    return **guard_;
}

bool FramebufferSink::end_pass() {
    const bool changed = changed_;
    if (guard_) {
        auto& f = **guard_;
        if (resized_) {
            mailbox_->publish_resize(f.generation(), f.width(), f.height());
        } else if (damage_.count() != 0) {
            mailbox_->publish_damage(f.generation(), damage_.rects());
        }
        guard_.reset();
    }
    damage_.clear();
    changed_ = false;
    resized_ = false;
    return changed;
}

VoidResult FramebufferSink::damaged(rfb_protocol::types::Rect rect) {
    changed_ = true;
    if (auto r = damage_.push(to_fb(rect)); !r) return rejected();
    return {};
}

VoidResult FramebufferSink::set_cursor(const std::optional<dec::CursorImage>& cursor) {
    cursor_ = cursor;
    return {};
}

VoidResult FramebufferSink::write_bgra(rfb_protocol::types::Rect rect, const std::uint8_t* bgra,
                                       std::size_t stride) {
    if (rect.width == 0 || rect.height == 0) return {};
    const std::size_t length = stride * (rect.height - 1u) + std::size_t{rect.width} * 4;
    if (auto r = fb().write_bgra(to_fb(rect), std::span(bgra, length), stride); !r)
        return rejected();
    return damaged(rect);
}

VoidResult FramebufferSink::fill_bgra(rfb_protocol::types::Rect rect, dec::BgraWord pixel) {
    if (rect.width == 0 || rect.height == 0) return {};
    if (auto r = fb().fill_bgra(to_fb(rect), pixel); !r) return rejected();
    return damaged(rect);
}

VoidResult FramebufferSink::copy_rect(rfb_protocol::types::Rect dest, std::uint16_t src_x,
                                      std::uint16_t src_y) {
    if (dest.width == 0 || dest.height == 0) return {};
    if (auto r = fb().copy_rect(to_fb(dest), src_x, src_y); !r) return rejected();
    return damaged(dest);
}

dec::Result<dec::LentRows> FramebufferSink::lend_rows(rfb_protocol::types::Rect rect) {
    auto rows = fb().rows_mut(to_fb(rect));
    if (!rows)
        return runtime::Err{ProtocolError::sink_rejected("framebuffer write outside its bounds")};
    if (auto d = damaged(rect); !d) return runtime::Err{d.error()};
    return dec::LentRows{rows->bytes.data(), rows->bytes.size(),
                         static_cast<std::size_t>(rows->stride)};
}

VoidResult FramebufferSink::resize(std::uint32_t width, std::uint32_t height) {
    if (auto r = fb().resize(width, height); !r)
        return runtime::Err{ProtocolError::sink_rejected("framebuffer resize refused")};
    resized_ = true;
    changed_ = true;
    damage_.clear();
    return {};
}

VoidResult FramebufferSink::set_displays(const dec::DisplayLayout& layout) {
    layout_ = layout;
    return {};
}

VoidResult FramebufferSink::set_remote_user(const dec::RemoteUserUpdate&) {
    return {};
}

}  // namespace vnc_engine::session::sink
