/*
 * Places a remote picture inside a view and converts view points back to remote pixels.
 * `aspect_fit_within` stores the drawn rectangle and the remote size, both of which
 * `map_to_remote` then uses for each axis separately.
 */
#include "viewer_core/viewport.hpp"

#include <algorithm>
#include <cmath>

namespace viewer_core::viewport {

namespace {

// Below 1 (or not a number) counts as 1.
double at_least_one(double v) {
    return v >= 1 ? v : 1;
}

double map_axis(double point, double origin, double size, std::uint32_t remote) {
    double t = (point - origin) / size;
    // A degenerate viewport (zero size, not-a-number) maps to the first pixel.
    if (!(t > 0)) t = 0;
    if (t > 1) t = 1;
    const double last = static_cast<double>(remote) - 1;
    // At the far edge t is 1, so a remote size of 1920 would give 1920; the limit brings it back
    // to 1919.
    return std::min(std::floor(t * static_cast<double>(remote)), std::max(last, 0.0));
}

}  // namespace

Viewport Viewport::aspect_fit_within(double outer_width, double outer_height,
                                     std::uint32_t remote_width, std::uint32_t remote_height) {
    const double ow = at_least_one(outer_width);
    const double oh = at_least_one(outer_height);
    const std::uint32_t rw = std::max<std::uint32_t>(remote_width, 1);
    const std::uint32_t rh = std::max<std::uint32_t>(remote_height, 1);
    // The tighter axis decides: 2000x1000 in 1000x600 gives min(0.5, 0.6), so 1000x500 at (0, 50).
    const double scale = std::min(ow / rw, oh / rh);
    double width = rw * scale;
    double height = rh * scale;
    if (width > rw) {
        width = rw;
        height = rh;
    }
    return Viewport{(ow - width) / 2, (oh - height) / 2, width, height, rw, rh};
}

input::Point Viewport::map_to_remote(double px, double py) const {
    return input::Point{map_axis(px, x, width, remote_width),
                        map_axis(py, y, height, remote_height)};
}

}  // namespace viewer_core::viewport
