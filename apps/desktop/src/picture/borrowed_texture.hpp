#pragma once
// A texture the scene graph samples but does not own: its owner (the media
// display's canvas, the compositor's output) keeps it alive while a node
// shows it.

#include <QSGTexture>
#include <QSize>

class QRhiTexture;

namespace vellicast::gpu {

class BorrowedTexture final : public QSGTexture {
  public:
    BorrowedTexture(QRhiTexture* texture, QSize size) : texture_(texture), size_(size) {}
    qint64 comparisonKey() const override { return qint64(reinterpret_cast<quintptr>(texture_)); }
    QRhiTexture* rhiTexture() const override { return texture_; }
    QSize textureSize() const override { return size_; }
    bool hasAlphaChannel() const override { return false; }
    bool hasMipmaps() const override { return false; }

  private:
    QRhiTexture* texture_;
    QSize size_;
};

}  // namespace vellicast::gpu
