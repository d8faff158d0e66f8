// A scene-graph texture over a QRhi texture that the UI thread fills with
// uploads of owned bytes; the uploads reach the GPU when the scene graph
// next prepares a frame that draws the texture.
#pragma once

#include <QSGTexture>
#include <QSize>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/framebuffer_copy.hpp"
#include "platform/pixels.hpp"

class QRhi;
class QRhiTexture;
class QRhiResourceUpdateBatch;

namespace vellicast::gpu {

class UploadTexture final : public QSGTexture {
  public:
    // Null when the device does not make a texture of this size. `label`
    // names the texture's role in GPU debuggers ("display", ...).
    static std::unique_ptr<UploadTexture> create(QRhi& rhi, QSize size, const char* label);
    // The GPU texture is released once no frame in flight uses it.
    ~UploadTexture() override;
    UploadTexture(const UploadTexture&) = delete;
    UploadTexture& operator=(const UploadTexture&) = delete;

    // The byte order the uploads must be in.
    PixelOrder order() const { return order_; }
    // Queues uploads; later ones land over earlier ones.
    void queue(std::vector<Upload> uploads);
    // Drops what has not reached the GPU yet (a full upload replaces it).
    void clear_queue();
    std::uint64_t queued_bytes() const { return queued_bytes_; }

    qint64 comparisonKey() const override;
    QRhiTexture* rhiTexture() const override { return texture_; }
    QSize textureSize() const override { return size_; }
    bool hasAlphaChannel() const override { return false; }
    bool hasMipmaps() const override { return false; }
    // Hands the queued uploads to the frame's resource batch.
    void commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* batch) override;

  private:
    UploadTexture(QRhiTexture* texture, QSize size, PixelOrder order)
        : texture_(texture), size_(size), order_(order) {}

    QRhiTexture* texture_;
    QSize size_;
    PixelOrder order_;
    std::vector<Upload> queued_;
    std::uint64_t queued_bytes_ = 0;
};

}  // namespace vellicast::gpu
