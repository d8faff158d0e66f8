// `StillImage`: an item that draws one QImage scaled into its own rectangle
// with smooth scaling, for images the application hands over as values
// (the remote pointer shape). An empty image draws nothing. It has no
// accessible role.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>

namespace vellicast_ui {

class StillImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant image READ image WRITE set_image NOTIFY imageChanged)

  public:
    explicit StillImage(QQuickItem* parent = nullptr);

    QVariant image() const { return QVariant::fromValue(image_); }
    // Anything but a QImage clears the picture.
    void set_image(const QVariant& image);

    void paint(QPainter* painter) override;

  signals:
    void imageChanged();

  private:
    QImage image_;
};

}  // namespace vellicast_ui
