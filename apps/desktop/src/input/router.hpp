// The state of the window's input router that the application keeps up to
// date: where the selected tab's picture lies, the selected session's input
// connection and whether it takes input, and the rectangles lying over the
// picture. The routing of window events to the session builds on it.
// UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "viewer_core/input.hpp"
#include "viewer_core/viewport.hpp"

namespace vellicast::input {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// The picture of the selected tab: the session area's origin in window
// physical pixels and the fitted picture within it.
struct Geometry {
    double x = 0;
    double y = 0;
    viewer_core::viewport::Viewport viewport;
    bool operator==(const Geometry&) const = default;
};

// Toolbar, revealed tab strip, transfer card, sheet, popup.
inline constexpr std::size_t kCoverCount = 5;
using Covers = std::array<std::optional<Rect>, kCoverCount>;

class Router {
  public:
    std::optional<Geometry> geometry;
    std::optional<viewer_core::input::InputSender> connection;
    // The selected session is view only: it gets no input at all.
    bool view_only = false;
    Covers covers{};
    double scale = 1.0;
    // The pointer is inside the window, at this position (physical pixels).
    bool inside = false;
    double pointer_x = 0;
    double pointer_y = 0;
    bool over_picture = false;
    // Mouse buttons pressed inside the picture and sent to the session.
    std::uint8_t session_buttons = 0;

    // A new selected session (or none): the keyboard is given up, the
    // pointer is no longer over a picture, and without a session there is
    // no geometry.
    void set_session(std::optional<viewer_core::input::InputSender> session, bool view_only);
    // Releases what the session holds of this client's input.
    void give_up_keyboard();
    // The window point lies in a present cover (half-open bounds).
    bool covered(double x, double y) const;
    // Whether input may go to the session at all.
    bool takes_input() const { return connection.has_value() && !view_only; }
};

}  // namespace vellicast::input
