// The remote picture on Qt Quick's software scene graph: a grid of tiles,
// each an opaque render node bounded by its rectangle, that paints its part
// of the picture with the window's QPainter straight from the framebuffer's
// rows (a QImage over them, under the read lock: no copy).
//
// The software renderer repaints and flushes only the dirty parts of the
// window, and a tile is dirty only when a damaged rectangle touched it (or
// the picture moved, or something above it changed), so a small change of
// the remote screen costs a few tiles, not the picture. One to one, each
// remote pixel lands on one whole device pixel, unfiltered; scaled, the
// picture is filtered smoothly and the tiles meet without seams (each tile
// reads a pixel beyond its edges and is clipped to whole device pixels that
// its neighbours do not paint).
#pragma once

#include <QRect>
#include <QRectF>
#include <QSGNode>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "picture/framebuffer_copy.hpp"

class QQuickWindow;

namespace vellicast::picture {

// The side of a tile, in remote pixels: small enough that typing or a
// moving pointer repaints little, large enough that a whole-screen change
// is not dominated by per-tile work (measured at 1920x1080 on Xvfb: 64 px
// cost 30 % less than 128 px for a small change, up to 30 % more for a
// full-screen one, and still a third of OpenGL over llvmpipe).
inline constexpr int kTileSize = 64;

class PictureTile;

// A transform node (that never moves): the software renderer updates a
// dirty tile from the state it recorded for the tile's parent, which it
// records only for transform, clip and opacity nodes.
class PictureTiles final : public QSGTransformNode {
  public:
    // `painted` counts the tiles painted (for tests and the trace); it may
    // outlive the node.
    PictureTiles(QQuickWindow& window, std::shared_ptr<std::uint64_t> painted);
    ~PictureTiles() override;
    PictureTiles(const PictureTiles&) = delete;
    PictureTiles& operator=(const PictureTiles&) = delete;

    // Shows `source`: with `full` (or a source of another display or size)
    // every tile is repainted, else only the tiles the rectangles touch.
    void show(const gpu::Source& source, bool full, std::span<const framebuffer::Rect> rects);
    // Where the picture is drawn, in item coordinates; every tile repaints
    // when that changes.
    void place(const QRectF& rect, qreal device_pixel_ratio);

    int tile_count() const { return static_cast<int>(tiles_.size()); }

  private:
    friend class PictureTile;
    void rebuild();
    void mark_all();

    QQuickWindow* window_;
    gpu::Source source_;
    QRectF target_;
    qreal device_pixel_ratio_ = 1.0;
    bool one_to_one_ = false;
    int columns_ = 0;
    int rows_ = 0;
    std::vector<PictureTile*> tiles_;
    std::shared_ptr<std::uint64_t> painted_;
};

}  // namespace vellicast::picture
