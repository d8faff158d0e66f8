#pragma once
// Where the remote picture sits inside the view, and which remote pixel lies
// under a view point.

#include <cstdint>

#include "viewer_core/input.hpp"

namespace viewer_core::viewport {

struct Viewport {
    // The rectangle inside the view where the remote picture is drawn.
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::uint32_t remote_width = 1;
    std::uint32_t remote_height = 1;

    // Fits the remote picture into the outer area, centred, keeping its
    // aspect and never enlarging it beyond one to one. Inputs below 1 count
    // as 1.
    static Viewport aspect_fit_within(double outer_width, double outer_height,
                                      std::uint32_t remote_width, std::uint32_t remote_height);

    // The remote pixel under a view point: whole numbers; points outside the
    // picture map to the nearest edge pixel.
    input::Point map_to_remote(double x, double y) const;

    bool operator==(const Viewport&) const = default;
};

}  // namespace viewer_core::viewport
