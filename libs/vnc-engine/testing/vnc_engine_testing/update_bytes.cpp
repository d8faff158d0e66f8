/*
 * Builds the bytes of RFB framebuffer updates and reads a framebuffer back as tightly packed rows
 * to compare with. A test starts from update_header() and appends rectangles to it; nothing here
 * counts them, so the number given to the header must match what follows.
 */
#include "vnc_engine_testing/update_bytes.hpp"

namespace vnc_test {

void be16(UpdateBytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void append(UpdateBytes& out, const UpdateBytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

UpdateBytes update_header(std::uint16_t rectangles) {
    // Message type 0, FramebufferUpdate, and a padding byte.
    UpdateBytes out = {0, 0};
    be16(out, rectangles);
    return out;
}

UpdateBytes rect_header(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                        std::uint8_t encoding) {
    UpdateBytes out;
    for (std::uint16_t v : {x, y, w, h}) be16(out, v);
    // Only the low byte of the encoding can be chosen, so negative pseudo-encodings do not fit;
    // desktop_size() writes its own header for that reason.
    out.insert(out.end(), {0, 0, 0, encoding});
    return out;
}

UpdateBytes raw_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                     std::uint8_t shade) {
    UpdateBytes out = rect_header(x, y, w, h, 0);
    // The index is cut to a byte: pixel 256 has green 0 again.
    for (int i = 0; i < w * h; ++i)
        out.insert(out.end(), {shade, static_cast<std::uint8_t>(i), 0x40, 0});
    return out;
}

UpdateBytes copy_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                      std::uint16_t sx, std::uint16_t sy) {
    UpdateBytes out = rect_header(x, y, w, h, 1);
    be16(out, sx);
    be16(out, sy);
    return out;
}

UpdateBytes desktop_size(std::uint16_t w, std::uint16_t h) {
    UpdateBytes out;
    // The new size travels in the width and height fields, with the position left at 0. The zeros
    // are typed because the list's elements must share one type.
    for (std::uint16_t v : {std::uint16_t{0}, std::uint16_t{0}, w, h}) be16(out, v);
    out.insert(out.end(), {0xFF, 0xFF, 0xFF, 0x21});  // -223
    return out;
}

UpdateBytes framebuffer_bytes(const framebuffer::SharedFramebuffer& shared) {
    auto r = shared.read();
    UpdateBytes out;
    for (std::uint32_t y = 0; y < r->height(); ++y) {
        // Rows start a stride apart, but only width * 4 bytes of each are picture.
        const auto* row = r->pixels().data() + y * r->stride();
        out.insert(out.end(), row, row + r->width() * 4);
    }
    return out;
}

}  // namespace vnc_test
