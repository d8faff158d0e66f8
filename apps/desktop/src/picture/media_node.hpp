// The presenter's side of decoded media in the remote picture. On the
// OpenGL QRhi the node draws the media canvas itself, in the window's pass:
// scenes handed over at the scene graph's sync are uploaded, and bands that
// stayed as they were drawn into the canvas, just before that pass. On the
// software scene graph of a picture that has no converted canvas of its
// own (media_canvas.hpp, the software renderer's program), the scene is
// converted on the CPU into a texture that an image node shows.
#pragma once

#include <QImage>
#include <QMatrix4x4>
#include <QRectF>
#include <QSGRenderNode>
#include <QSGTexture>

#include <cstdint>
#include <memory>
#include <optional>

#include "picture/media_display.hpp"
#include "picture/picture.hpp"

class QQuickWindow;

namespace vellicast::media {

class MediaNode final : public QSGRenderNode {
  public:
    MediaNode() = default;
    ~MediaNode() override;
    MediaNode(const MediaNode&) = delete;
    MediaNode& operator=(const MediaNode&) = delete;

    // Takes the copy of one sync; false when no canvas can be made for it.
    bool present(QQuickWindow& window, const picture::MediaCopy& copy);
    // The software scene graph's texture for an image node; null where this
    // node draws the canvas itself.
    QSGTexture* texture() const { return texture_.get(); }
    QSize canvas_size() const { return size_; }
    // Where the canvas is shown, in the item's coordinates, and whether that
    // is one canvas pixel per device pixel.
    void place(const QRectF& rect, bool one_to_one);

    void prepare() override;
    void render(const RenderState* state) override;
    void releaseResources() override;
    StateFlags changedStates() const override;
    RenderingFlags flags() const override;
    QRectF rect() const override { return rect_; }

  private:
    QQuickWindow* window_ = nullptr;
    std::uint64_t canvas_ = 0;
    QSize size_;
    std::unique_ptr<MediaDisplay> display_;
    std::unique_ptr<QSGTexture> texture_;
    std::optional<media_linux::MediaScene> to_draw_;
    // The last scene taken, for a canvas made again.
    std::optional<media_linux::MediaScene> shown_;
    QRectF rect_;
    bool one_to_one_ = false;
    View view_;
    // The scene to the target's normalised device coordinates, and whether
    // those have y up.
    QMatrix4x4 projection_;
    bool y_up_ndc_ = true;
    bool prepared_ = false;
};

}  // namespace vellicast::media
