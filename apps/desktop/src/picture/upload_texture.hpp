// A scene-graph texture over a QRhi texture that the UI thread keeps up to
// date with rectangles of a session framebuffer.
//
// Two ways in, picked when the texture is made:
//   Direct  (OpenGL) the rectangles go to the driver straight from the
//           framebuffer's rows, under its read lock, at `write`: the driver
//           has copied them before the lock is let go, so nothing handed to
//           the GPU points into memory a resize can free. The fourth byte
//           stays as the host left it; the picture's node
//           (opaque_image_node.hpp) draws the texture as opaque.
//   Copied  (any other device) each rectangle is copied under the read lock
//           into bytes of its own, made opaque and in the texture's byte
//           order, and queued; the copies reach the GPU when the scene graph
//           next prepares a frame that draws the texture.
#pragma once

#include <QSGTexture>
#include <QSize>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "picture/framebuffer_copy.hpp"
#include "picture/pixels.hpp"

class QRhi;
class QRhiTexture;
class QRhiResourceUpdateBatch;

namespace vellicast::gpu {

class UploadTexture final : public QSGTexture {
  public:
    enum class Path : std::uint8_t {
        Best,    // Direct where the device allows it, else Copied
        Copied,  // always through copies of the rectangles
    };

    // Null when the device does not make a texture of this size. `label`
    // names the texture's role in GPU debuggers ("display", ...).
    static std::unique_ptr<UploadTexture> create(QRhi& rhi, QSize size, const char* label,
                                                 Path path = Path::Best);
    // The GPU texture is released once no frame in flight uses it.
    ~UploadTexture() override;
    UploadTexture(const UploadTexture&) = delete;
    UploadTexture& operator=(const UploadTexture&) = delete;

    // True when rectangles go to the driver at `write` (nothing is queued).
    bool direct() const { return direct_; }

    // Brings the rectangles (clipped to the texture; empty ones skipped) of
    // the framebuffer into the texture; `whole` says they replace everything
    // written before. False, writing nothing, when the framebuffer has moved
    // on to another generation or size than the source was bound to (its
    // resize is still on its way through the mailbox).
    bool write(const Source& source, std::span<const framebuffer::Rect> rects, bool whole);

    // The byte order queued copies must be in.
    PixelOrder order() const { return order_; }
    // Queues copies; later ones land over earlier ones.
    void queue(std::vector<Upload> uploads);
    // Drops what has not reached the GPU yet (a full upload replaces it).
    void clear_queue();
    std::uint64_t queued_bytes() const { return queued_bytes_; }

    qint64 comparisonKey() const override;
    QRhiTexture* rhiTexture() const override { return texture_; }
    QSize textureSize() const override { return size_; }
    bool hasAlphaChannel() const override { return false; }
    bool hasMipmaps() const override { return false; }
    // Hands the queued copies to the frame's resource batch.
    void commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* batch) override;

  private:
    UploadTexture(QRhi& rhi, QRhiTexture* texture, QSize size, PixelOrder order, bool direct)
        : rhi_(&rhi), texture_(texture), size_(size), order_(order), direct_(direct) {}

    bool write_direct(const Source& source, std::span<const framebuffer::Rect> rects);
    bool write_copied(const Source& source, std::span<const framebuffer::Rect> rects, bool whole);

    QRhi* rhi_;
    QRhiTexture* texture_;
    QSize size_;
    PixelOrder order_;
    bool direct_;
    UploadPool pool_;
    std::vector<Upload> queued_;
    std::uint64_t queued_bytes_ = 0;
};

}  // namespace vellicast::gpu
