#include "picture/framebuffer_copy.hpp"

#include <algorithm>
#include <utility>

namespace vellicast::gpu {

using framebuffer::Rect;

Source bind_framebuffer(std::shared_ptr<const framebuffer::SharedFramebuffer> framebuffer) {
    Source source;
    {
        const auto fb = framebuffer->read();
        source.generation = fb->generation();
        source.width = fb->width();
        source.height = fb->height();
    }
    source.framebuffer = std::move(framebuffer);
    return source;
}

Rect clip(Rect rect, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t x = std::min(rect.x, width);
    const std::uint32_t y = std::min(rect.y, height);
    return Rect{x, y, std::min(rect.width, width - x), std::min(rect.height, height - y)};
}

QByteArray UploadPool::take(qsizetype size) {
    for (auto it = arrays_.begin(); it != arrays_.end(); ++it) {
        // Detached: the batch that carried it to the GPU has been released.
        if (it->isDetached() && it->capacity() >= size) {
            QByteArray array = std::move(*it);
            arrays_.erase(it);
            array.resize(size);
            return array;
        }
    }
    return QByteArray(size, Qt::Uninitialized);
}

void UploadPool::keep(const QByteArray& array) {
    // A frame carries at most one array per damage rectangle, and the GPU
    // holds at most a frame or two; more than that is not worth keeping.
    constexpr std::size_t kKept = 2 * framebuffer::kMaxDamageRects;
    if (arrays_.size() < kKept) arrays_.push_back(array);
}

namespace {

// Runs `copy(fb, rect)` for each clipped, non-empty rectangle under the read
// lock, unless the framebuffer is no longer the bound generation and size.
template <class Copy>
bool for_each_rect(const Source& source, std::span<const Rect> rects, Copy copy) {
    if (!source.framebuffer) return false;
    const auto fb = source.framebuffer->read();
    if (fb->generation() != source.generation || fb->width() != source.width ||
        fb->height() != source.height) {
        return false;
    }
    for (const Rect& r : rects) {
        const Rect c = clip(r, source.width, source.height);
        if (!c.is_empty()) copy(*fb, c);
    }
    return true;
}

}  // namespace

bool copy_out(const Source& source, std::span<const Rect> rects, PixelOrder order, UploadPool& pool,
              std::vector<Upload>& out) {
    return for_each_rect(source, rects, [&](const framebuffer::Framebuffer& fb, const Rect& r) {
        const std::size_t row = std::size_t{r.width} * 4;
        QByteArray bytes = pool.take(static_cast<qsizetype>(row * r.height));
        const std::uint8_t* pixels = fb.pixels().data();
        auto* dst = reinterpret_cast<std::uint8_t*>(bytes.data());
        for (std::uint32_t y = 0; y < r.height; ++y) {
            const std::uint8_t* src =
                pixels + (std::uint64_t{r.y} + y) * fb.stride() + std::uint64_t{r.x} * 4;
            copy_row_opaque(src, dst + y * row, r.width, order);
        }
        pool.keep(bytes);
        out.push_back(Upload{r, std::move(bytes)});
    });
}

bool copy_into(const Source& source, std::span<const Rect> rects, QImage& image) {
    if (image.width() != static_cast<int>(source.width) ||
        image.height() != static_cast<int>(source.height) ||
        image.format() != QImage::Format_RGB32) {
        return false;
    }
    return for_each_rect(source, rects, [&](const framebuffer::Framebuffer& fb, const Rect& r) {
        const std::uint8_t* pixels = fb.pixels().data();
        for (std::uint32_t y = 0; y < r.height; ++y) {
            const std::uint8_t* src =
                pixels + (std::uint64_t{r.y} + y) * fb.stride() + std::uint64_t{r.x} * 4;
            std::uint8_t* dst = image.scanLine(static_cast<int>(r.y + y)) + std::size_t{r.x} * 4;
            // RGB32 is 0xFFRRGGBB in memory order B, G, R, A: the framebuffer's.
            copy_row_opaque(src, dst, r.width, PixelOrder::Bgra);
        }
    });
}

}  // namespace vellicast::gpu
