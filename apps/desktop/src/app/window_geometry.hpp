// The main window as the parts measure it: its scale factor, the session
// area's rectangle and size in pixels, read from the toolkit window and the
// window's state; and whether the caller is on the thread that made it.
#pragma once

#include <QPointer>
#include <QQuickWindow>

#include <cstdint>
#include <thread>

#include "input/router.hpp"
#include "vellicast_ui/window_state.hpp"

namespace vellicast::app {

// The session area in physical pixels and the window's scale in percent.
struct AreaInPixels {
    bool known = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t scale_percent = 100;
    bool operator==(const AreaInPixels&) const = default;
};

class WindowGeometry {
  public:
    // Either may be absent (tests); the calling thread counts as the UI thread.
    WindowGeometry(QQuickWindow* window, vellicast_ui::WindowState* state);

    QQuickWindow* window() const { return window_.data(); }
    vellicast_ui::WindowState* state() const { return state_.data(); }
    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

    // The window's scale factor (1 when not a positive finite number).
    double window_scale() const;
    // The session area's rectangle in logical pixels.
    input::Rect area_rect() const;
    // The session area in physical pixels; unknown off the UI thread.
    AreaInPixels area_in_pixels() const;

  private:
    QPointer<QQuickWindow> window_;
    QPointer<vellicast_ui::WindowState> state_;
    std::thread::id ui_thread_;
};

}  // namespace vellicast::app
