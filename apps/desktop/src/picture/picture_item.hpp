// `RemotePicture`: the Qt Quick item that shows a session's `Picture`.
//
//     import Vellicast.Platform
//     RemotePicture {
//         anchors.fill: parent
//         picture: <the selected tab's Picture, or null>
//         viewport: Qt.rect(x, y, width, height)   // optional
//     }
//
// The module is a static QML plugin: a program that loads it imports it with
// Q_IMPORT_QML_PLUGIN(VellicastPlatformPlugin) and has "qrc:/qt/qml" on its
// engine's import path (the application does both).
//
// The picture is drawn scaled into `viewport` (item coordinates); while the
// viewport is empty it is fitted into the item, centred, keeping its aspect
// and never enlarged beyond one remote pixel per item pixel. The item draws
// nothing around it, so the session view's background shows there.
//
// At each frame the item brings what the picture's renders left into its
// display texture, read under the framebuffer's read lock (on OpenGL
// straight from its rows into the driver, elsewhere through copies of its
// own; see upload_texture.hpp); a new display (after a resize) gets a new
// texture, and the old one is released once no frame in flight uses it.
// With the software scene graph it keeps an image instead of a texture.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>

#include <cstdint>
#include <memory>

#include "picture/picture.hpp"

namespace vellicast::picture {

class PictureItem : public QQuickItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(RemotePicture)
    Q_PROPERTY(
        vellicast::picture::Picture* picture READ picture WRITE set_picture NOTIFY pictureChanged)
    Q_PROPERTY(QRectF viewport READ viewport WRITE set_viewport NOTIFY viewportChanged)

  public:
    explicit PictureItem(QQuickItem* parent = nullptr);

    Picture* picture() const { return picture_; }
    void set_picture(Picture* picture);
    QRectF viewport() const { return viewport_; }
    void set_viewport(const QRectF& viewport);

    // Where the picture is drawn for a remote picture of this size, in item
    // coordinates.
    QRectF display_rect(QSize remote) const;

    // Picture tiles painted so far (software scene graph), for tests.
    std::uint64_t tiles_painted() const { return *tiles_painted_; }

  signals:
    void pictureChanged();
    void viewportChanged();

  protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

  private:
    QPointer<Picture> picture_;
    QRectF viewport_;
    // Touched only while the scene graph syncs.
    std::uint64_t refused_display_ = 0;
    QMetaObject::Connection frame_connection_;
    QMetaObject::Connection display_connection_;
    // Shared with the node, which the scene graph may delete after the item.
    std::shared_ptr<std::uint64_t> tiles_painted_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace vellicast::picture
