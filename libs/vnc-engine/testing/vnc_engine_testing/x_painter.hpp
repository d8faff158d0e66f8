#pragma once
// Draws prepared full-screen pictures on the root window of an X display.
// Xlib stays in x_painter.cpp: its macros (None, Status, ...) clash with
// the engine's headers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vnc_test {

class XPainter {
  public:
    // Colour of picture `frame` at a pixel, 0x00RRGGBB.
    using Colour = std::function<std::uint32_t(int frame, std::uint32_t x, std::uint32_t y)>;

    // Prepares `frames` pictures (0 to frames - 1) of width x height in
    // pixmaps.
    XPainter(const std::string& display, std::uint32_t width, std::uint32_t height,
             const Colour& colour, int frames = 2);
    ~XPainter();
    XPainter(const XPainter&) = delete;
    XPainter& operator=(const XPainter&) = delete;

    bool ok() const;
    // Copies picture frame % frames onto the root window and waits until
    // the server has done it: one CopyArea request per frame.
    void show(int frame);
    // The same for one rectangle of the picture, at its place.
    void show_area(int frame, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vnc_test
