#pragma once
// A screen as X shows it (`xwd`), and its comparison with a framebuffer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framebuffer/framebuffer.hpp"

namespace test_support {

// A screen picture, four bytes per pixel in the framebuffer's order
// (blue, green, red, unused).
struct ScreenImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgrx;
};

// Reads an X window dump (the header, the colour table, then ZPixmap rows
// of 16, 24 or 32 bits per pixel, either byte order). None when it is
// malformed or in another layout.
std::optional<ScreenImage> parse_xwd(std::span<const std::uint8_t> dump);
// `xwd -root -silent` of a display, parsed.
std::optional<ScreenImage> capture_root(const std::string& display);

// None when the framebuffer holds exactly the image; else where it differs.
std::optional<std::string> difference(const framebuffer::SharedFramebuffer& shared,
                                      const ScreenImage& image);

}  // namespace test_support
