// The application icon: the program's own drawing (apps/desktop/data/
// vellicast.svg, carried in the resources), as the window shows it.
#pragma once

#include <QIcon>
#include <QImage>

namespace vellicast_ui {

// The side of the window icon's image.
inline constexpr int kAppIconSide = 128;

// The drawing rendered into a square RGBA image of `side` pixels; a null
// image if the drawing cannot be read.
QImage app_icon_image(int side = kAppIconSide);

// The window icon: the 128 x 128 image.
QIcon app_icon();

}  // namespace vellicast_ui
