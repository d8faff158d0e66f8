// An image node for pictures that are opaque whatever their texture's
// fourth byte says: the remote picture and the compositor's output. It
// draws the texture's colours with alpha one (times the item's opacity,
// blended only while that is below one), so that an undefined alpha byte
// never reaches the blend and the texture needs no swizzle, which would keep
// a software rasterizer on its slowest path. QRhi scene graphs only; the
// software scene graph keeps its own image node.
#pragma once

#include <QSGImageNode>

#include <memory>

namespace vellicast::picture {

class OpaqueImageNode final : public QSGImageNode {
  public:
    OpaqueImageNode();
    ~OpaqueImageNode() override;
    OpaqueImageNode(const OpaqueImageNode&) = delete;
    OpaqueImageNode& operator=(const OpaqueImageNode&) = delete;

    void setRect(const QRectF& rect) override;
    QRectF rect() const override { return rect_; }
    void setSourceRect(const QRectF& rect) override;
    QRectF sourceRect() const override { return source_; }
    void setTexture(QSGTexture* texture) override;
    QSGTexture* texture() const override;
    void setFiltering(QSGTexture::Filtering filtering) override;
    QSGTexture::Filtering filtering() const override;
    void setMipmapFiltering(QSGTexture::Filtering) override {}
    QSGTexture::Filtering mipmapFiltering() const override { return QSGTexture::None; }
    void setAnisotropyLevel(QSGTexture::AnisotropyLevel) override {}
    QSGTexture::AnisotropyLevel anisotropyLevel() const override {
        return QSGTexture::AnisotropyNone;
    }
    void setTextureCoordinatesTransform(TextureCoordinatesTransformMode mode) override;
    TextureCoordinatesTransformMode textureCoordinatesTransform() const override { return mode_; }
    void setOwnsTexture(bool owns) override { owns_ = owns; }
    bool ownsTexture() const override { return owns_; }

  private:
    void rebuild();

    struct Materials;
    std::unique_ptr<Materials> materials_;
    QSGGeometry geometry_;
    QRectF rect_;
    QRectF source_;
    TextureCoordinatesTransformMode mode_ = NoTransform;
    bool owns_ = false;
};

}  // namespace vellicast::picture
