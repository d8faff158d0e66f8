// The remote computer's pointer shape, made ready for the window: RGBA
// pixels at the size the window shows them, the hot spot, the cursor the
// window uses over the picture, and where the shape is drawn inside the
// picture while the local pointer is elsewhere.
#pragma once

#include <QCursor>
#include <QImage>

#include <cstdint>
#include <optional>
#include <vector>

#include "session_core/session.hpp"

namespace vellicast::cursor {

struct PointerShape {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
    // The shape follows the window's scale factor.
    bool scaled = false;

    struct Rect {
        float x = 0;
        float y = 0;
        float width = 0;
        float height = 0;
        bool operator==(const Rect&) const = default;
    };
    // Where the shape is drawn: `picture` is the placed picture in logical
    // pixels, the pointer position in remote pixels. `image_scale`: the
    // remote pixels one pixel of a shape that does not follow the window's
    // scale spans (other than 1 when the picture is a media canvas of
    // another size than the framebuffer the shape came with). None for a
    // remote width of 0.
    std::optional<Rect> drawn_at(double picture_x, double picture_y, double picture_width,
                                 std::uint32_t remote_width, std::uint32_t pointer_x,
                                 std::uint32_t pointer_y, double image_scale = 1.0) const;
};

// RGBA pixels of one size with their hot spot.
struct Pixels {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t hot_x = 0;
    std::uint32_t hot_y = 0;
};

// The cursor's pixels as RGBA at the scale the window shows them: unchanged
// unless the shape is scaled and the scale is not 1; whole scales by nearest
// neighbour, others bilinear. None for an empty or short cursor.
std::optional<Pixels> native_pixels(const session_core::session::RemoteCursor& cursor,
                                    double scale);

struct PointerImage {
    // The cursor's own pixels as RGBA, for drawing inside the picture.
    QImage image;
    // The window's cursor over the picture.
    QCursor cursor;
    session_core::session::SharedCursor source;
    float scale = 1;
    PointerShape shape;

    // None for an empty or short cursor.
    static std::optional<PointerImage> make(session_core::session::SharedCursor cursor,
                                            double scale);
};

}  // namespace vellicast::cursor
