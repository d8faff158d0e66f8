#include "logging/log.hpp"

#include "picture/media_node.hpp"

#include <QtGui/private/qrhi_p.h>
#include <QtQuick/private/qquickwindow_p.h>
#include <QtQuick/private/qsgrenderer_p.h>
#include <QtQuick/private/qsgrendernode_p.h>
#include <QQuickWindow>
#include <QSGClipNode>

#include <algorithm>

#include "picture/gpu.hpp"

namespace vellicast::media {

namespace {

constexpr std::string_view kTarget = "vellicast::gpu";

}  // namespace

MediaNode::~MediaNode() = default;

bool MediaNode::present(QQuickWindow& window, const picture::MediaCopy& copy) {
    window_ = &window;
    const QSize size(static_cast<int>(copy.width), static_cast<int>(copy.height));
    QRhi* rhi = gpu::window_rhi(window);
    if (rhi == nullptr) {
        // The software scene graph: the scene converted into an image.
        if (!copy.scene && texture_ && copy.canvas == canvas_) return true;
        QImage image = copy.scene ? convert(*copy.scene) : QImage();
        if (image.isNull()) {
            image = QImage(size, QImage::Format_RGB32);
            image.fill(Qt::black);
        }
        std::unique_ptr<QSGTexture> texture(window.createTextureFromImage(image));
        if (!texture) return false;
        texture_ = std::move(texture);
        canvas_ = copy.canvas;
        size_ = size;
        return true;
    }
    if (!display_ || copy.canvas != canvas_) {
        display_.reset();
        auto made = MediaDisplay::create(*rhi, copy.width, copy.height);
        if (!made) {
            logging::warn(kTarget, "the media canvas could not be made",
                          logging::field("error", made.error()));
            return false;
        }
        display_ = std::move(*made);
        canvas_ = copy.canvas;
        size_ = size;
        // A canvas made again for the same size shows what the last one did.
        if (!shown_ || shown_->canvas_width != copy.width || shown_->canvas_height != copy.height)
            shown_.reset();
        to_draw_ = shown_;
    }
    if (copy.scene) {
        to_draw_ = copy.scene;
        shown_ = copy.scene;
    }
    markDirty(QSGNode::DirtyMaterial);
    return true;
}

void MediaNode::place(const QRectF& rect, bool one_to_one) {
    if (rect == rect_ && one_to_one == one_to_one_) return;
    rect_ = rect;
    one_to_one_ = one_to_one;
    markDirty(QSGNode::DirtyGeometry);
}

void MediaNode::prepare() {
    prepared_ = false;
    if (!display_ || window_ == nullptr) return;
    QRhi* rhi = gpu::window_rhi(*window_);
    // The tiles' uniforms and uploads are recorded here, before the pass
    // begins, and Qt 6.4 gives prepare() neither the projection nor the
    // render target and command buffer in public (the RenderState reaches
    // only render(), inside the pass; QQuickWindow::renderTarget() is a
    // target the application set, not this node's): they come from the
    // node's and the window's private parts. Later Qt versions have
    // QSGRenderNode::projectionMatrix(), renderTarget() and commandBuffer().
    const QSGRenderTarget& target = QSGRenderNodePrivate::get(this)->m_rt;
    QSGRenderer* renderer = QQuickWindowPrivate::get(window_)->renderer;
    if (rhi == nullptr || target.cb == nullptr || target.rt == nullptr ||
        target.rpDesc == nullptr || renderer == nullptr || matrix() == nullptr)
        return;
    // Canvas space onto the item's rectangle, then as the scene graph places
    // the item in the target.
    projection_ = renderer->projectionMatrixWithNativeNDC();
    y_up_ndc_ = rhi->isYUpInNDC();
    QMatrix4x4 place = projection_ * *matrix();
    place.translate(static_cast<float>(rect_.x()), static_cast<float>(rect_.y()));
    place.scale(static_cast<float>(rect_.width()), static_cast<float>(rect_.height()));
    view_.transform = place;
    view_.one_to_one = one_to_one_;
    view_.target = target.rt->pixelSize();
    const media_linux::MediaScene* scene = to_draw_ ? &*to_draw_ : nullptr;
    prepared_ = display_->prepare(*rhi, *target.cb, scene, *target.rpDesc, view_);
    if (!prepared_) logging::warn(kTarget, "a media tile could not be drawn");
    to_draw_.reset();
}

void MediaNode::render(const RenderState*) {
    if (!prepared_ || !display_) return;
    const QSGRenderTarget& target = QSGRenderNodePrivate::get(this)->m_rt;
    if (target.cb == nullptr) return;
    // The rectangular clips above the item, as the target's scissor (the
    // render state's own scissor rectangle cannot be relied on here).
    view_.scissor.reset();
    std::optional<QRectF> clip;
    for (const QSGClipNode* c = clipList(); c != nullptr; c = c->clipList()) {
        QRectF r = c->clipRect();
        if (const QMatrix4x4* m = c->matrix()) r = m->mapRect(r);
        clip = clip ? clip->intersected(r) : r;
    }
    if (clip) {
        const QRectF ndc = projection_.mapRect(*clip);
        const QSize size = view_.target;
        auto x = [&](qreal v) { return qRound((v + 1) * size.width() / 2); };
        // Scissors count rows from the bottom of the target.
        auto y = [&](qreal v) {
            const qreal up = y_up_ndc_ ? v : -v;
            return qRound((up + 1) * size.height() / 2);
        };
        const int x0 = std::clamp(x(ndc.left()), 0, size.width());
        const int x1 = std::clamp(x(ndc.right()), 0, size.width());
        const int y0 = std::clamp(std::min(y(ndc.top()), y(ndc.bottom())), 0, size.height());
        const int y1 = std::clamp(std::max(y(ndc.top()), y(ndc.bottom())), 0, size.height());
        view_.scissor = std::array<int, 4>{x0, y0, x1 - x0, y1 - y0};
    }
    display_->draw(*target.cb, view_);
}

void MediaNode::releaseResources() {
    // The window let its graphics resources go: the canvas is made again,
    // from the next scene, when the window shows once more.
    display_.reset();
    canvas_ = 0;
    prepared_ = false;
}

QSGRenderNode::StateFlags MediaNode::changedStates() const {
    return ViewportState | ScissorState;
}

// Drawn with the QRhi alone, opaque, within its rectangle.
QSGRenderNode::RenderingFlags MediaNode::flags() const {
    return BoundedRectRendering | OpaqueRendering | NoExternalRendering;
}

}  // namespace vellicast::media
