#include "logging/log.hpp"

#include "picture/picture_item.hpp"

#include <QQuickWindow>
#include <QSGImageNode>

#include <cmath>
#include <span>
#include <utility>

#include "picture/borrowed_texture.hpp"
#include "picture/gpu.hpp"
#include "picture/media_node.hpp"
#include "picture/opaque_image_node.hpp"
#include "picture/picture_tiles.hpp"
#include "picture/upload_texture.hpp"
#include "viewer_core/viewport.hpp"

namespace vellicast::picture {

namespace {

constexpr std::string_view kTarget = "vellicast::gpu";

using framebuffer::Rect;

// The item's scene-graph subtree: one image node over the display texture,
// which this node owns (on the software scene graph, the tiles instead, or
// the image of the media canvas). An identity transform node: the software
// renderer places a node added later from the state it recorded for the
// node's parent, which it records only for transform, clip and opacity
// nodes.
class PictureNode final : public QSGTransformNode {
  public:
    PictureNode(QQuickWindow& window, std::shared_ptr<std::uint64_t> tiles_painted)
        : tiles_painted_(std::move(tiles_painted)),
          image_(gpu::window_rhi(window) != nullptr ? new OpaqueImageNode
                                                    : window.createImageNode()) {
        image_->setOwnsTexture(false);
        appendChildNode(image_);
    }
    ~PictureNode() override {
        // The image node is the tree's to delete only while it is in it.
        if (image_->parent() == nullptr) delete image_;
        if (tiles_ && tiles_->parent() != nullptr) removeChildNode(tiles_.get());
    }
    PictureNode(const PictureNode&) = delete;
    PictureNode& operator=(const PictureNode&) = delete;

    // Shows the media canvas instead of the display; false when no canvas
    // texture can be made.
    bool present_media(QQuickWindow& window, const MediaCopy& copy) {
        if (copy.pixels && gpu::window_rhi(window) == nullptr) {
            // The software scene graph with the tiles converted as they were
            // decoded: the picture's tiles over the canvas's framebuffer,
            // repainted where bands changed.
            media_.reset();
            if (image_->parent() != nullptr) removeChildNode(image_);
            show_tiles(window, *copy.pixels, copy.full || !shows_canvas_, copy.rects);
            shows_canvas_ = true;
            return true;
        }
        shows_canvas_ = false;
        if (!media_) {
            media_ = std::make_unique<media::MediaNode>();
            media_->setFlag(QSGNode::OwnedByParent, false);
        }
        if (!media_->present(window, copy)) return false;
        if (tiles_ && tiles_->parent() != nullptr) removeChildNode(tiles_.get());
        if (QSGTexture* software = media_->texture()) {
            // The texture first: the renderer reads it once the node is in.
            image_->setTexture(software);
            if (image_->parent() == nullptr) appendChildNode(image_);
            image_->markDirty(QSGNode::DirtyMaterial);
        } else if (media_->parent() == nullptr) {
            // On the GPU the media node draws the canvas in the image's place.
            if (image_->parent() != nullptr) removeChildNode(image_);
            appendChildNode(media_.get());
        }
        return true;
    }

    // Brings the texture up to date with `frame`; false when no texture can
    // be made for it.
    bool present(QQuickWindow& window, const FrameCopy& frame) {
        const bool software = gpu::window_rhi(window) == nullptr;
        // Back from the converted canvas: the tiles show the framebuffer in
        // full again.
        bool back_from_media = std::exchange(shows_canvas_, false);
        if (media_) {
            // Back from media: the display shows again before the canvas
            // goes (on the software scene graph, the tiles in full).
            if (software) {
                if (image_->parent() != nullptr) removeChildNode(image_);
                back_from_media = true;
            } else {
                if (texture_) image_->setTexture(texture_.get());
                if (image_->parent() == nullptr) appendChildNode(image_);
            }
            media_.reset();
        }
        const QSize size(static_cast<int>(frame.source.width),
                         static_cast<int>(frame.source.height));
        const bool fresh = (software ? !tiles_ : !texture_) || frame.display != display_;
        const Rect whole{0, 0, frame.source.width, frame.source.height};
        const bool full = fresh || frame.full || back_from_media;
        std::span<const Rect> rects(frame.rects);
        if (full) rects = std::span<const Rect>(&whole, 1);
        if (!full && rects.empty()) return true;

        if (QRhi* rhi = gpu::window_rhi(window)) {
            if (fresh) {
                auto texture = gpu::UploadTexture::create(*rhi, size, "display");
                if (!texture) return false;
                upload_ = texture.get();
                replace_texture(std::move(texture));
                display_ = frame.display;
            }
            (void)upload_->write(frame.source, rects, full);
            // The texture's contents change under the same material.
            image_->markDirty(QSGNode::DirtyMaterial);
            return true;
        }

        // The software scene graph: tiles that paint from the framebuffer
        // itself, each repainted only when damage touches it.
        if (image_->parent() != nullptr) removeChildNode(image_);
        show_tiles(window, frame.source, full, rects);
        display_ = frame.display;
        return true;
    }

    // The tiles, while they show the framebuffer (software scene graph).
    const PictureTiles* tiles() const {
        return tiles_ && tiles_->parent() != nullptr ? tiles_.get() : nullptr;
    }

    // Shows the compositor's current output. The node keeps the output and
    // its texture alive while it draws them.
    void present_gfx(std::shared_ptr<ComposedOutput> output, ComposedOutput::Current current) {
        if (current.owner != gfx_texture_) {
            replace_texture(std::make_unique<gpu::BorrowedTexture>(
                current.texture,
                QSize(static_cast<int>(current.width), static_cast<int>(current.height))));
            upload_ = nullptr;
            display_ = 0;
            gfx_texture_ = std::move(current.owner);
            gfx_ = std::move(output);
        }
        image_->markDirty(QSGNode::DirtyMaterial);
    }
    bool shows_gfx() const { return gfx_texture_ != nullptr; }

    // `origin` is the item's top-left in the window.
    void place(const QRectF& rect, QPointF origin, qreal device_pixel_ratio) {
        if (tiles_ && tiles_->parent() != nullptr) {
            tiles_->place(rect, device_pixel_ratio);
            return;
        }
        const bool media = media_ && media_->texture() == nullptr;
        const QSize size = media ? media_->canvas_size() : image_->texture()->textureSize();
        // One texel per device pixel stays sharp; anything scaled is filtered.
        const bool one_to_one = std::abs(rect.width() * device_pixel_ratio - size.width()) < 0.5 &&
                                std::abs(rect.height() * device_pixel_ratio - size.height()) < 0.5;
        if (media) {
            media_->place(rect, one_to_one);
            return;
        }
        QRectF placed = rect;
        if (one_to_one) {
            // Each texel on one whole device pixel: sampled at the pixels'
            // centres, no column is read twice or skipped.
            const QPointF at = (origin + rect.topLeft()) * device_pixel_ratio;
            placed.moveTopLeft(
                QPointF(std::round(at.x()), std::round(at.y())) / device_pixel_ratio - origin);
        }
        image_->setRect(placed);
        image_->setSourceRect(QRectF(QPointF(0, 0), QSizeF(size)));
        image_->setFiltering(one_to_one ? QSGTexture::Nearest : QSGTexture::Linear);
    }

  private:
    void show_tiles(QQuickWindow& window, const gpu::Source& source, bool full,
                    std::span<const Rect> rects) {
        if (!tiles_) {
            tiles_ = std::make_unique<PictureTiles>(window, tiles_painted_);
            tiles_->setFlag(QSGNode::OwnedByParent, false);
        }
        if (tiles_->parent() == nullptr) appendChildNode(tiles_.get());
        tiles_->show(source, full, rects);
    }

    void replace_texture(std::unique_ptr<QSGTexture> texture) {
        image_->setTexture(texture.get());
        // The old texture goes only now that the image node no longer
        // points at it.
        texture_ = std::move(texture);
    }

    std::shared_ptr<std::uint64_t> tiles_painted_;
    QSGImageNode* image_;
    std::unique_ptr<PictureTiles> tiles_;
    std::unique_ptr<QSGTexture> texture_;
    std::unique_ptr<media::MediaNode> media_;
    std::shared_ptr<ComposedOutput> gfx_;
    std::shared_ptr<const void> gfx_texture_;
    gpu::UploadTexture* upload_ = nullptr;
    std::uint64_t display_ = 0;
    // The tiles show the converted media canvas.
    bool shows_canvas_ = false;
};

}  // namespace

PictureItem::PictureItem(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
}

void PictureItem::set_picture(Picture* picture) {
    if (picture_ == picture) return;
    if (picture_) {
        disconnect(frame_connection_);
        disconnect(display_connection_);
    }
    picture_ = picture;
    if (picture_) {
        frame_connection_ = connect(picture_, &Picture::frame_ready, this, &QQuickItem::update);
        display_connection_ =
            connect(picture_, &Picture::display_changed, this, &QQuickItem::update);
    }
    update();
    emit pictureChanged();
}

void PictureItem::set_viewport(const QRectF& viewport) {
    if (viewport_ == viewport) return;
    viewport_ = viewport;
    update();
    emit viewportChanged();
}

QRectF PictureItem::display_rect(QSize remote) const {
    if (!viewport_.isEmpty()) return viewport_;
    const auto fit = viewer_core::viewport::Viewport::aspect_fit_within(
        width(), height(), static_cast<std::uint32_t>(std::max(remote.width(), 0)),
        static_cast<std::uint32_t>(std::max(remote.height(), 0)));
    QRectF rect(fit.x, fit.y, fit.width, fit.height);
    // Drawn one to one, the picture starts on a whole pixel to stay sharp.
    if (fit.width == remote.width() && fit.height == remote.height()) {
        rect.moveTopLeft(QPointF(std::floor(fit.x), std::floor(fit.y)));
    }
    return rect;
}

void PictureItem::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickItem::geometryChange(new_geometry, old_geometry);
    if (new_geometry.size() != old_geometry.size()) update();
}

QSGNode* PictureItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<PictureNode*>(old);
    QQuickWindow* win = window();
    // The Graphics Pipeline's output, once the compositor has one on this
    // device, replaces the framebuffer.
    if (picture_ && picture_->visible() && picture_->gfx() && win != nullptr) {
        const std::shared_ptr<ComposedOutput>& output = picture_->gfx();
        if (auto current = output->current(); current && current->texture != nullptr) {
            (void)picture_->take_frame();
            if (node != nullptr && !node->shows_gfx()) {
                delete node;
                node = nullptr;
            }
            if (node == nullptr) node = new PictureNode(*win, tiles_painted_);
            const QSize remote(static_cast<int>(current->width), static_cast<int>(current->height));
            node->present_gfx(output, std::move(*current));
            node->place(display_rect(remote), mapToScene(QPointF(0, 0)),
                        win->effectiveDevicePixelRatio());
            return node;
        }
    }
    if (node != nullptr && node->shows_gfx()) {
        delete node;
        node = nullptr;
    }
    std::optional<FrameCopy> frame;
    if (picture_) frame = picture_->take_frame();
    if (frame && frame->media && win != nullptr) {
        const MediaCopy& media = *frame->media;
        if (node == nullptr) node = new PictureNode(*win, tiles_painted_);
        if (!node->present_media(*win, media)) {
            delete node;
            picture_->refuse_canvas(media.canvas);
            return nullptr;
        }
        const QSize canvas(static_cast<int>(media.width), static_cast<int>(media.height));
        node->place(display_rect(canvas), mapToScene(QPointF(0, 0)),
                    win->effectiveDevicePixelRatio());
        return node;
    }
    if (!frame || frame->source.width == 0 || frame->source.height == 0 || win == nullptr) {
        delete node;
        return nullptr;
    }
    // A display the device refused is not tried again at every frame.
    if (frame->display == refused_display_) {
        delete node;
        return nullptr;
    }
    if (node == nullptr) node = new PictureNode(*win, tiles_painted_);
    if (!node->present(*win, *frame)) {
        refused_display_ = frame->display;
        logging::warn(kTarget, "the display texture could not be made",
                      logging::field("width", frame->source.width),
                      logging::field("height", frame->source.height));
        delete node;
        return nullptr;
    }
    const QSize remote(static_cast<int>(frame->source.width),
                       static_cast<int>(frame->source.height));
    node->place(display_rect(remote), mapToScene(QPointF(0, 0)), win->effectiveDevicePixelRatio());
    return node;
}

}  // namespace vellicast::picture
