/*
 * Draws one textured rectangle through two materials, one blended and one not, which share a
 * texture pointer and a filtering value. The setters keep the pair in step and rebuild a
 * four-vertex strip when the rectangle, source rectangle, texture or coordinate transform changes;
 * no geometry is built before a texture is set. When drawing, the scene graph asks the chosen
 * material for a shader, which writes the matrix and opacity to the uniform buffer and hands over
 * the texture at binding 1.
 */
#include "picture/opaque_image_node.hpp"

#include <QSGMaterial>
#include <QSGMaterialShader>
#include <QSGTexture>

#include <cstring>

namespace vellicast::picture {

namespace {

class PictureMaterial final : public QSGMaterial {
  public:
    explicit PictureMaterial(bool translucent) : translucent_(translucent) {
        if (translucent) setFlag(Blending);
    }

    // Each blending mode has its own static type, so that the scene graph never mixes their
    // shaders or batches. It compares only materials of the same type, which makes the cast in
    // compare() valid.
    QSGMaterialType* type() const override {
        static QSGMaterialType opaque;
        static QSGMaterialType translucent;
        return translucent_ ? &translucent : &opaque;
    }
    QSGMaterialShader* createShader(QSGRendererInterface::RenderMode) const override;
    // Zero means that both can share a batch. The keys have 64 bits, so they are compared, not
    // subtracted into an int that could lose the difference; a missing texture counts as key 0.
    int compare(const QSGMaterial* other) const override {
        const auto* o = static_cast<const PictureMaterial*>(other);
        const qint64 a = texture ? texture->comparisonKey() : 0;
        const qint64 b = o->texture ? o->texture->comparisonKey() : 0;
        if (a != b) return a < b ? -1 : 1;
        return int(filtering) - int(o->filtering);
    }

    QSGTexture* texture = nullptr;
    QSGTexture::Filtering filtering = QSGTexture::Linear;

  private:
    bool translucent_;
};

class PictureShader final : public QSGMaterialShader {
  public:
    PictureShader() {
        setShaderFileName(VertexStage, QStringLiteral(":/vellicast/shaders/picture.vert.qsb"));
        setShaderFileName(FragmentStage, QStringLiteral(":/vellicast/shaders/picture.frag.qsb"));
    }

    // Bytes 0 to 63 hold the matrix (16 floats of 4 bytes) and bytes 64 to 67 the opacity, hence
    // the check for 68. The shaders' uniform block must keep this layout.
    bool updateUniformData(RenderState& state, QSGMaterial*, QSGMaterial*) override {
        QByteArray* buffer = state.uniformData();
        bool changed = false;
        if (state.isMatrixDirty()) {
            const QMatrix4x4 m = state.combinedMatrix();
            std::memcpy(buffer->data(), m.constData(), 64);
            changed = true;
        }
        if (state.isOpacityDirty() && buffer->size() >= 68) {
            const float opacity = state.opacity();
            std::memcpy(buffer->data() + 64, &opacity, 4);
            changed = true;
        }
        return changed;
    }

    void updateSampledImage(RenderState& state, int binding, QSGTexture** texture,
                            QSGMaterial* material, QSGMaterial*) override {
        if (binding != 1) return;
        auto* m = static_cast<PictureMaterial*>(material);
        if (m->texture == nullptr) return;
        m->texture->setFiltering(m->filtering);
        // Queued uploads reach the texture with this frame.
        m->texture->commitTextureOperations(state.rhi(), state.resourceUpdateBatch());
        *texture = m->texture;
    }
};

QSGMaterialShader* PictureMaterial::createShader(QSGRendererInterface::RenderMode) const {
    return new PictureShader;
}

}  // namespace

// The scene graph draws `opaque` while the node's inherited opacity is one,
// `translucent` otherwise.
struct OpaqueImageNode::Materials {
    PictureMaterial opaque{false};
    PictureMaterial translucent{true};
};

OpaqueImageNode::OpaqueImageNode()
    : materials_(std::make_unique<Materials>()),
      geometry_(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4) {
    geometry_.setDrawingMode(QSGGeometry::DrawTriangleStrip);
    // The geometry and materials are members passed by plain pointer, with no ownership flags set,
    // so they go with this object and the base class does not delete them.
    setGeometry(&geometry_);
    setMaterial(&materials_->translucent);
    setOpaqueMaterial(&materials_->opaque);
}

OpaqueImageNode::~OpaqueImageNode() {
    // Both materials hold the same pointer, so it is deleted through one of them only.
    if (owns_) delete materials_->opaque.texture;
}

void OpaqueImageNode::setRect(const QRectF& rect) {
    if (rect == rect_) return;
    rect_ = rect;
    rebuild();
}

void OpaqueImageNode::setSourceRect(const QRectF& rect) {
    if (rect == source_) return;
    source_ = rect;
    rebuild();
}

void OpaqueImageNode::setTexture(QSGTexture* texture) {
    QSGTexture* old = materials_->opaque.texture;
    // Returning before the delete keeps a texture alive when it is set a second time.
    if (texture == old) return;
    if (owns_) delete old;
    materials_->opaque.texture = texture;
    materials_->translucent.texture = texture;
    markDirty(DirtyMaterial);
    rebuild();
}

QSGTexture* OpaqueImageNode::texture() const {
    return materials_->opaque.texture;
}

void OpaqueImageNode::setFiltering(QSGTexture::Filtering filtering) {
    if (materials_->opaque.filtering == filtering) return;
    materials_->opaque.filtering = filtering;
    materials_->translucent.filtering = filtering;
    markDirty(DirtyMaterial);
}

QSGTexture::Filtering OpaqueImageNode::filtering() const {
    return materials_->opaque.filtering;
}

void OpaqueImageNode::setTextureCoordinatesTransform(TextureCoordinatesTransformMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    rebuild();
}

void OpaqueImageNode::rebuild() {
    // The texture's size is needed to work out the coordinates. Until there is one the setters
    // only store their values, and setTexture() comes back here.
    if (materials_->opaque.texture == nullptr) return;
    rebuildGeometry(&geometry_, materials_->opaque.texture, rect_, source_, mode_);
    markDirty(DirtyGeometry);
}

}  // namespace vellicast::picture
