/*
 * Paints one image stretched over the whole item, without keeping its proportions. A value that
 * cannot become a QImage clears the picture.
 */
#include "vellicast_ui/still_image.hpp"

#include <QPainter>

namespace vellicast_ui {

StillImage::StillImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void StillImage::set_image(const QVariant& image) {
    QImage next = image.canConvert<QImage>() ? image.value<QImage>() : QImage();
    // Only empty after empty is skipped; other images are announced and repainted without
    // comparing pixels.
    if (next.isNull() && image_.isNull()) return;
    image_ = std::move(next);
    emit imageChanged();
    update();
}

void StillImage::paint(QPainter* painter) {
    if (image_.isNull() || width() <= 0 || height() <= 0) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawImage(QRectF(0, 0, width(), height()), image_);
}

}  // namespace vellicast_ui
