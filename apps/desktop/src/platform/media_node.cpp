// The logging facade before any Qt header: Qt defines `emit` as a macro.
#include "logging/log.hpp"

#include "platform/media_node.hpp"

#include <QtGui/private/qrhi_p.h>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "platform/borrowed_texture.hpp"
#include "platform/gpu.hpp"

namespace vellicast::media {

namespace {

constexpr std::string_view kTarget = "vellicast::gpu";

// Null when there is no renderer interface or no swapchain; draw() then returns early and keeps
// its queued scene.
QRhiCommandBuffer* frame_commands(QQuickWindow& window) {
    QSGRendererInterface* ri = window.rendererInterface();
    if (ri == nullptr) return nullptr;
    auto* swapchain =
        static_cast<QRhiSwapChain*>(ri->getResource(&window, QSGRendererInterface::RhiSwapchainResource));
    return swapchain ? swapchain->currentFrameCommandBuffer() : nullptr;
}

}  // namespace

// The connected lambda holds a raw `this` and its context object is the window, so without this a
// window that outlives the node would call draw() on a destroyed object.
MediaNode::~MediaNode() { QObject::disconnect(before_rendering_); }

bool MediaNode::present(QQuickWindow& window, const picture::MediaCopy& copy) {
    const QSize size(static_cast<int>(copy.width), static_cast<int>(copy.height));
    QRhi* rhi = gpu::window_rhi(window);
    if (rhi == nullptr) {
        // The software scene graph: the scene converted into an image.
        if (!copy.scene && texture_ && copy.canvas == canvas_) return true;
        // No scene, or an empty canvas, gives a null image; black at the copy's size stands in so
        // that there is still a texture to show.
        QImage image = copy.scene ? convert(*copy.scene) : QImage();
        if (image.isNull()) {
            image = QImage(size, QImage::Format_RGB32);
            image.fill(Qt::black);
        }
        std::unique_ptr<QSGTexture> texture(window.createTextureFromImage(image));
        if (!texture) return false;
        texture_ = std::move(texture);
        canvas_ = copy.canvas;
        return true;
    }
    // The texture goes before the display whose canvas it wraps. canvas_ is set only once the new
    // display exists, so after a failure display_ stays null and the next call tries again.
    if (!display_ || copy.canvas != canvas_) {
        texture_.reset();
        display_.reset();
        auto made = MediaDisplay::create(*rhi, copy.width, copy.height);
        if (!made) {
            logging::warn(kTarget, "the media canvas could not be made", logging::field("error", made.error()));
            return false;
        }
        display_ = std::move(*made);
        texture_ = std::make_unique<gpu::BorrowedTexture>(display_->texture(), size);
        canvas_ = copy.canvas;
        // A scene still queued for the previous canvas must not be drawn into the new one.
        to_draw_.reset();
    }
    if (copy.scene) {
        to_draw_ = copy.scene;
        // Connected once, on the first scene, and bound to that window. A newer scene simply
        // replaces one that has not been drawn yet.
        if (!before_rendering_) {
            QQuickWindow* w = &window;
            // With the basic render loop this runs on the UI thread, after
            // the sync and outside the window's render pass.
            before_rendering_ = QObject::connect(
                w, &QQuickWindow::beforeRendering, w, [this, w] { draw(*w); }, Qt::DirectConnection);
        }
    }
    return true;
}

void MediaNode::draw(QQuickWindow& window) {
    if (!to_draw_ || !display_) return;
    QRhi* rhi = gpu::window_rhi(window);
    QRhiCommandBuffer* cb = frame_commands(window);
    if (rhi == nullptr || cb == nullptr) return;
    if (!display_->encode(*rhi, *cb, *to_draw_))
        logging::warn(kTarget, "a media tile could not be drawn");
    // Cleared even when encode fails, so a failing scene is tried and logged once, not on every
    // frame. The early returns above leave it queued for the next frame.
    to_draw_.reset();
}

}  // namespace vellicast::media
