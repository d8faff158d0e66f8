#include "picture/picture_tiles.hpp"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSGRenderNode>
#include <QSGRendererInterface>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vellicast::picture {

class PictureTile final : public QSGRenderNode {
  public:
    PictureTile(PictureTiles& grid, QRect source) : grid_(grid), source_(source) {}

    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering | OpaqueRendering; }
    QRectF rect() const override { return target_; }

    void set_target(const QRectF& target) { target_ = target; }
    const QRect& source() const { return source_; }

    void render(const RenderState* state) override;

  private:
    PictureTiles& grid_;
    QRect source_;
    QRectF target_;
};

namespace {

// Where one remote pixel column or row edge lands, in whole device pixels.
int edge(double origin, double scale, int at) {
    return static_cast<int>(std::lround(origin + scale * at));
}

}  // namespace

void PictureTile::render(const RenderState* state) {
    QQuickWindow* window = grid_.window_;
    auto* painter = static_cast<QPainter*>(
        window->rendererInterface()->getResource(window, QSGRendererInterface::PainterResource));
    if (painter == nullptr) return;
    ++*grid_.painted_;
    // The region to repaint is in window coordinates: set before any
    // transform of ours.
    if (const QRegion* clip = state->clipRegion(); clip != nullptr && !clip->isEmpty()) {
        painter->setClipRegion(*clip, Qt::ReplaceClip);
    }
    const qreal dpr = grid_.device_pixel_ratio_;
    // The item's place in the window, in device pixels (the item is only
    // ever translated and scaled).
    const QTransform item = matrix()->toTransform() * QTransform::fromScale(dpr, dpr);
    const QPointF origin = item.map(grid_.target_.topLeft());
    const gpu::Source& source = grid_.source_;
    const double scale_x =
        grid_.one_to_one_ ? 1.0 : item.m11() * grid_.target_.width() / source.width;
    const double scale_y =
        grid_.one_to_one_ ? 1.0 : item.m22() * grid_.target_.height() / source.height;
    // One to one the picture starts on a whole device pixel.
    const double ox = grid_.one_to_one_ ? std::round(origin.x()) : origin.x();
    const double oy = grid_.one_to_one_ ? std::round(origin.y()) : origin.y();
    const QRect device(QPoint(edge(ox, scale_x, source_.left()), edge(oy, scale_y, source_.top())),
                       QPoint(edge(ox, scale_x, source_.right() + 1) - 1,
                              edge(oy, scale_y, source_.bottom() + 1) - 1));
    // From here on, device pixels.
    painter->setTransform(QTransform::fromScale(1 / dpr, 1 / dpr));
    painter->setOpacity(inheritedOpacity());

    auto framebuffer = source.framebuffer->read();
    if (framebuffer->generation() != source.generation || framebuffer->width() != source.width ||
        framebuffer->height() != source.height) {
        // The engine resized it: the new display comes with the next frame.
        painter->fillRect(device, Qt::black);
        return;
    }
    // RGB32 is the framebuffer's byte order (B, G, R, x); the painter never
    // reads the fourth byte of an image without alpha.
    const QImage rows(framebuffer->pixels().data(), static_cast<int>(source.width),
                      static_cast<int>(source.height),
                      static_cast<qsizetype>(framebuffer->stride()), QImage::Format_RGB32);
    if (grid_.one_to_one_) {
        painter->drawImage(device.topLeft(), rows, source_);
        return;
    }
    // Scaled: read a pixel beyond each edge so that the filter blends across
    // tile borders as it does inside a tile, and paint only this tile's
    // device pixels.
    painter->setClipRect(device, Qt::IntersectClip);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    const QRect read = source_.adjusted(-1, -1, 1, 1).intersected(rows.rect());
    const QRectF onto(ox + scale_x * read.left(), oy + scale_y * read.top(), scale_x * read.width(),
                      scale_y * read.height());
    if (inheritedOpacity() < 1.0) {
        // Blended, the scaling path reads the fourth byte as alpha: it is
        // made opaque in a copy of what this tile reads.
        QImage opaque = rows.copy(read);
        for (int y = 0; y < opaque.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(opaque.scanLine(y));
            for (int x = 0; x < opaque.width(); ++x) line[x] |= 0xFF000000u;
        }
        painter->drawImage(onto, opaque);
        return;
    }
    painter->drawImage(onto, rows, QRectF(read));
}

PictureTiles::PictureTiles(QQuickWindow& window, std::shared_ptr<std::uint64_t> painted)
    : window_(&window), painted_(std::move(painted)) {}

PictureTiles::~PictureTiles() {
    removeAllChildNodes();
    for (PictureTile* tile : tiles_) delete tile;
}

void PictureTiles::show(const gpu::Source& source, bool full,
                        std::span<const framebuffer::Rect> rects) {
    const bool fresh = source.framebuffer != source_.framebuffer ||
                       source.generation != source_.generation || source.width != source_.width ||
                       source.height != source_.height;
    source_ = source;
    if (fresh) {
        rebuild();
        return;
    }
    if (full) {
        mark_all();
        return;
    }
    for (const framebuffer::Rect& r : rects) {
        const framebuffer::Rect c = gpu::clip(r, source_.width, source_.height);
        if (c.width == 0 || c.height == 0) continue;
        const int left = static_cast<int>(c.x) / kTileSize;
        const int right = static_cast<int>(c.x + c.width - 1) / kTileSize;
        const int top = static_cast<int>(c.y) / kTileSize;
        const int bottom = static_cast<int>(c.y + c.height - 1) / kTileSize;
        for (int row = top; row <= bottom; ++row) {
            for (int column = left; column <= right; ++column) {
                tiles_[static_cast<std::size_t>(row * columns_ + column)]->markDirty(
                    QSGNode::DirtyForceUpdate);
            }
        }
    }
}

void PictureTiles::place(const QRectF& rect, qreal device_pixel_ratio) {
    const bool one_to_one = std::abs(rect.width() * device_pixel_ratio - source_.width) < 0.5 &&
                            std::abs(rect.height() * device_pixel_ratio - source_.height) < 0.5;
    if (rect == target_ && device_pixel_ratio == device_pixel_ratio_ && one_to_one == one_to_one_) {
        return;
    }
    target_ = rect;
    device_pixel_ratio_ = device_pixel_ratio;
    one_to_one_ = one_to_one;
    const double sx = source_.width > 0 ? rect.width() / source_.width : 0.0;
    const double sy = source_.height > 0 ? rect.height() / source_.height : 0.0;
    for (PictureTile* tile : tiles_) {
        const QRect s = tile->source();
        tile->set_target(
            QRectF(rect.x() + sx * s.x(), rect.y() + sy * s.y(), sx * s.width(), sy * s.height()));
    }
    mark_all();
}

void PictureTiles::rebuild() {
    removeAllChildNodes();
    for (PictureTile* tile : tiles_) delete tile;
    tiles_.clear();
    const int width = static_cast<int>(source_.width);
    const int height = static_cast<int>(source_.height);
    columns_ = (width + kTileSize - 1) / kTileSize;
    rows_ = (height + kTileSize - 1) / kTileSize;
    tiles_.reserve(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_));
    for (int row = 0; row < rows_; ++row) {
        for (int column = 0; column < columns_; ++column) {
            const QRect source(column * kTileSize, row * kTileSize,
                               std::min(kTileSize, width - column * kTileSize),
                               std::min(kTileSize, height - row * kTileSize));
            auto* tile = new PictureTile(*this, source);
            tile->setFlag(QSGNode::OwnedByParent, false);
            tiles_.push_back(tile);
            appendChildNode(tile);
        }
    }
    // The tiles' places follow at the next `place`.
    target_ = QRectF();
}

void PictureTiles::mark_all() {
    for (PictureTile* tile : tiles_) tile->markDirty(QSGNode::DirtyForceUpdate);
}

}  // namespace vellicast::picture
