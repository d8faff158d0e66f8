// Moving damaged rectangles out of a session framebuffer towards the GPU.
//
// The engine may resize (and so free) the framebuffer's memory at any time
// after the UI thread let go of the read lock, so nothing the GPU reads
// later ever points into it: a rectangle is either copied by the driver
// before the lock is let go, or copied here, under the lock, into bytes the
// upload owns.
#pragma once

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "picture/pixels.hpp"

namespace vellicast::gpu {

// A framebuffer as a display texture was made for it: the generation and
// size seen under the read lock when it was bound.
struct Source {
    std::shared_ptr<const framebuffer::SharedFramebuffer> framebuffer;
    std::uint64_t generation = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Notes the framebuffer's current generation and size.
Source bind_framebuffer(std::shared_ptr<const framebuffer::SharedFramebuffer> framebuffer);

// The rectangle clipped to a width × height area; empty when nothing is
// left of it.
framebuffer::Rect clip(framebuffer::Rect rect, std::uint32_t width, std::uint32_t height);

// One rectangle's pixels: rows of width × 4 bytes, packed, opaque, in the
// texture's pixel order.
struct Upload {
    framebuffer::Rect rect;
    QByteArray bytes;
};

// Byte arrays for uploads, reused once the GPU side has let go of them.
class UploadPool {
  public:
    // An array of exactly `size` bytes that no one else holds, so writing
    // into it copies nothing.
    QByteArray take(qsizetype size);
    // Remembers a written array; it comes back from `take` once every other
    // holder (the upload, the GPU's batch) has dropped it.
    void keep(const QByteArray& array);

  private:
    std::vector<QByteArray> arrays_;
};

// Copies each rectangle (clipped to the source's size; empty ones skipped)
// under the framebuffer's read lock and appends the uploads to `out`. When
// the framebuffer has moved on to another generation, nothing is copied and
// the answer is false: its damage belongs to a size the mailbox is still
// announcing.
bool copy_out(const Source& source, std::span<const framebuffer::Rect> rects, PixelOrder order,
              UploadPool& pool, std::vector<Upload>& out);

// The same into an RGB32 image of the source's size (the software scene
// graph's path).
bool copy_into(const Source& source, std::span<const framebuffer::Rect> rects, QImage& image);

}  // namespace vellicast::gpu
