/*
 * Shows prepared frames on the root window of an X display. The constructor computes every frame
 * through the colour callback and uploads it to a pixmap on the server, so that showing one later
 * is only a copy inside the server. Callers must check ok() before show() or show_area(): without
 * a display there are no pixmaps to choose from.
 */
#include "vnc_engine_testing/x_painter.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace vnc_test {

struct XPainter::Impl {
    Display* dpy = nullptr;
    Window root = 0;
    GC gc = nullptr;
    std::vector<Pixmap> pixmaps;
    std::uint32_t width = 0, height = 0;
};

XPainter::XPainter(const std::string& display, std::uint32_t width, std::uint32_t height,
                   const Colour& colour, int frames)
    : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    m.dpy = XOpenDisplay(display.c_str());
    if (!m.dpy) return;
    m.width = width;
    m.height = height;
    const int screen = DefaultScreen(m.dpy);
    m.root = RootWindow(m.dpy, screen);
    m.gc = XCreateGC(m.dpy, m.root, 0, nullptr);
    Visual* visual = DefaultVisual(m.dpy, screen);
    const auto depth = static_cast<unsigned>(DefaultDepth(m.dpy, screen));
    std::vector<std::uint32_t> pixels(std::size_t{width} * height);
    // At least one frame, even for a count of 0 or less, so that the modulo in show() has a
    // divisor.
    m.pixmaps.resize(static_cast<std::size_t>(frames < 1 ? 1 : frames));
    // One pixel buffer serves all frames in turn; XPutImage has copied its contents by the time
    // the next frame overwrites them.
    for (std::size_t k = 0; k < m.pixmaps.size(); ++k) {
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                pixels[std::size_t{y} * width + x] = colour(static_cast<int>(k), x, y);
        XImage* image =
            XCreateImage(m.dpy, visual, depth, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                         width, height, 32, static_cast<int>(width * 4));
        m.pixmaps[k] = XCreatePixmap(m.dpy, m.root, width, height, depth);
        XPutImage(m.dpy, m.pixmaps[k], m.gc, image, 0, 0, 0, 0, width, height);
        image->data = nullptr;  // the vector owns the pixels
        XDestroyImage(image);
    }
    // Waits until the server has handled the uploads, so that their cost does not fall on the
    // first show().
    XSync(m.dpy, False);
}

XPainter::~XPainter() {
    auto& m = *impl_;
    // When the display did not open, nothing else was created. Otherwise the server's objects are
    // freed first, as that needs the connection.
    if (!m.dpy) return;
    for (auto p : m.pixmaps)
        if (p) XFreePixmap(m.dpy, p);
    XFreeGC(m.dpy, m.gc);
    XCloseDisplay(m.dpy);
}

bool XPainter::ok() const {
    return impl_->dpy != nullptr;
}

void XPainter::show(int frame) {
    auto& m = *impl_;
    const auto n = static_cast<int>(m.pixmaps.size());
    // Frame numbers wrap: with 3 pixmaps, frame 7 shows pixmap 1. They must not be negative, since
    // the remainder would be negative too.
    XCopyArea(m.dpy, m.pixmaps[static_cast<std::size_t>(frame % n)], m.root, m.gc, 0, 0, m.width,
              m.height, 0, 0);
    // Returns only after the server has processed the copy, not merely queued it.
    XSync(m.dpy, False);
}

void XPainter::show_area(int frame, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                         std::uint32_t height) {
    auto& m = *impl_;
    const auto n = static_cast<int>(m.pixmaps.size());
    const auto ix = static_cast<int>(x), iy = static_cast<int>(y);
    // Source and destination share the same offset, so the area shows its own part of the frame
    // while the rest of the screen keeps what it had.
    XCopyArea(m.dpy, m.pixmaps[static_cast<std::size_t>(frame % n)], m.root, m.gc, ix, iy, width,
              height, ix, iy);
    XSync(m.dpy, False);
}

}  // namespace vnc_test
