/*
 * Reads the window's scale and session area from the toolkit, then turns them into physical pixels
 * for the rest of the app. area_in_pixels multiplies the logical rectangle of area_rect by
 * window_scale. Window and state are held through QPointer, which turns null when the object is
 * destroyed, so each read tests it and falls back.
 */
#include "app/window_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace vellicast::app {

namespace {

// The title bar above the session area, in logical pixels.
constexpr double kTitleBarHeight = 34.0;

}  // namespace

WindowGeometry::WindowGeometry(QQuickWindow* window, vellicast_ui::WindowState* state)
    : window_(window), state_(state), ui_thread_(std::this_thread::get_id()) {}

double WindowGeometry::window_scale() const {
    QQuickWindow* window = window_.data();
    if (window == nullptr) return 1.0;
    const double scale = window->effectiveDevicePixelRatio();
    return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

input::Rect WindowGeometry::area_rect() const {
    if (const vellicast_ui::WindowState* state = state_.data()) {
        return {state->area_x(), state->area_y(), state->area_width(), state->area_height()};
    }
    // Without the window's component (tests): the window below its title bar.
    if (QQuickWindow* window = window_.data()) {
        return {0, kTitleBarHeight, static_cast<double>(window->width()),
                std::max(0.0, window->height() - kTitleBarHeight)};
    }
    return {};
}

AreaInPixels WindowGeometry::area_in_pixels() const {
    AreaInPixels area;
    // The default result has known false, so a caller on another thread gets no size and no
    // toolkit object is read there.
    if (window_.isNull() || !on_ui_thread()) return area;
    const double scale = window_scale();
    const input::Rect rect = area_rect();
    // At scale 1.25 a width of 1280 becomes 1600. NaN, infinite and negative sizes become 0, and
    // the cap keeps the cast within range.
    auto pixels = [&](double logical) -> std::uint32_t {
        const double px = std::round(logical * scale);
        if (!std::isfinite(px) || px <= 0) return 0;
        return static_cast<std::uint32_t>(std::min(px, 1'000'000.0));
    };
    area.width = pixels(rect.width);
    area.height = pixels(rect.height);
    area.known = area.width != 0 && area.height != 0;
    // Only the reported percentage is clamped: a scale of 0.75 reports 100, while the sizes above
    // still use 0.75.
    area.scale_percent =
        static_cast<std::uint16_t>(std::clamp(std::round(scale * 100.0), 100.0, 500.0));
    return area;
}

}  // namespace vellicast::app
