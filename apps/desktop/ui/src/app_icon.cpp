/*
 * Draws the embedded SVG into a square, transparent image with straight alpha, and wraps that
 * image as an icon.
 */
#include "vellicast_ui/app_icon.hpp"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace vellicast_ui {

QImage app_icon_image(int side) {
    QSvgRenderer drawing(QStringLiteral(":/vellicast/icons/vellicast.svg"));
    // A drawing that does not load, or a side of 0 or less, gives a null image, which app_icon()
    // passes on as an empty icon.
    if (!drawing.isValid() || side <= 0) return QImage();
    QImage image(side, side, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    drawing.render(&painter, QRectF(0, 0, side, side));
    painter.end();
    return image.convertToFormat(QImage::Format_RGBA8888);
}

QIcon app_icon() {
    const QImage image = app_icon_image();
    if (image.isNull()) return QIcon();
    return QIcon(QPixmap::fromImage(image));
}

}  // namespace vellicast_ui
