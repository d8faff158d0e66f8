// The presenter's side of decoded media: the canvas texture the remote
// picture's image node shows while a High Performance stream is on screen.
// Scenes handed over at the scene graph's sync are drawn into the canvas
// just before the window's frame is rendered (on the OpenGL QRhi), or
// converted on the CPU (software scene graph).
#pragma once

#include <QImage>
#include <QMetaObject>
#include <QSGTexture>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media_display.hpp"
#include "platform/picture.hpp"

class QQuickWindow;

namespace vellicast::media {

class MediaNode {
  public:
    MediaNode() = default;
    ~MediaNode();
    MediaNode(const MediaNode&) = delete;
    MediaNode& operator=(const MediaNode&) = delete;

    // Takes the copy of one sync; false when no canvas texture can be made
    // for it. The texture to show is `texture()` afterwards.
    bool present(QQuickWindow& window, const picture::MediaCopy& copy);
    QSGTexture* texture() const { return texture_.get(); }

  private:
    void draw(QQuickWindow& window);

    std::uint64_t canvas_ = 0;
    std::unique_ptr<MediaDisplay> display_;
    std::unique_ptr<QSGTexture> texture_;
    std::optional<media_linux::MediaScene> to_draw_;
    QMetaObject::Connection before_rendering_;
};

}  // namespace vellicast::media
